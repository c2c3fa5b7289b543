/*
 * Tests the public header's decoders of callback arguments, the UpdateHost that answers and draws
 * a run, and ServerFilesNotInstalled. A Fixture builds a host over a capturing console and a clock
 * read from its `now` field, then plays callbacks the way the library sends them: integers packed
 * into the pointer arguments, records as arrays of 32-bit integers. Each test checks what came
 * back: the answers, the buffers the host filled, the captured standard output and error text, and
 * the exit status. The manifest test writes real manifest files into a temporary directory.
 */
#include "tools/patchwell/update_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "manifest/ver_file.h"
#include "support/md5.h"
#include "tests/support/capture_console.h"
#include "tests/support/temp_dir.h"
#include "tools/patchwell/system.h"

namespace pw::tool {
namespace {

using test::CaptureConsole;

// Packs an integer into a pointer-sized char*, the way the library passes the 201 total, the 301
// detail and the 102 buffer size through its char* parameters; pw_integer_arg reads it back.
char* Int(long long v) { return reinterpret_cast<char*>(static_cast<intptr_t>(v)); }

struct Fixture {
  explicit Fixture(bool terminal, bool json = false) : console(terminal, 120) {
    UpdateHostOptions o;
    o.gameDir = "/games/demo";
    o.baseUrl = "http://127.0.0.1:8080/demo/";
    o.mode = PW_MODE_SOCKET;
    o.json = json;
    // The clock lambda reads `now` on each call, so a test moves time by assigning `now`.
    host = std::make_unique<UpdateHost>(o, &console, [this] { return now; });
    // The interrupt flag is process-wide, so each fixture clears it; otherwise a Ctrl-C set by an
    // earlier test would make this host answer nonzero.
    SetInterruptFlag(false);
  }
  int Settings() {
    // Filling both buffers with 'x' lets a test see that the host zero-fills the whole buffer, not
    // just the bytes up to a terminator.
    std::memset(a, 'x', sizeof a);
    std::memset(b, 'x', sizeof b);
    return host->OnCallback(PW_CODE_GET_SETTINGS, a, b);
  }
  int Progress(const char* file, int32_t size, int32_t recv, int32_t doneHalf, int32_t speed) {
    // The order is the one pw_download_progress reads: fileSize, received, doneHalf,
    // bytesPerSecond. doneHalf is half the overall bytes done, so 500 means 1000 bytes.
    int32_t rec[4] = {size, recv, doneHalf, speed};
    return host->OnCallback(PW_CODE_DOWNLOAD_PROGRESS, const_cast<char*>(file), reinterpret_cast<char*>(rec));
  }
  int Message(int detail, const char* text) { return host->OnCallback(PW_CODE_MESSAGE, Int(detail), const_cast<char*>(text)); }
  int Code(int code) { return host->OnCallback(code, nullptr, nullptr); }
  // A whole successful run with one 2000-byte file.
  void SuccessfulRun() {
    Settings();
    // Update.txt is fetched before 201 arrives, so it is not counted among the files of the
    // download.
    Progress("Update.txt", 33, 33, 0, 100);
    // 1000 is half the total, so the run downloads 2000 bytes; a.bin alone fills it.
    host->OnCallback(PW_CODE_TOTAL_SIZE, Int(1000), nullptr);
    now = 1;
    Progress("a.bin", 2000, 1000, 500, 1000);
    now = 2;
    Progress("a.bin", 2000, 2000, 1000, 1000);
    Code(PW_CODE_FILES_DONE);
    Code(PW_CODE_TIDY_BEGIN);
    // The tidy record holds current and total, read by pw_tidy_progress.
    int32_t pct[2] = {100, 100};
    host->OnCallback(PW_CODE_TIDY_PACKAGE, const_cast<char*>("bld.dat"), reinterpret_cast<char*>(pct));
    Code(PW_CODE_TIDY_END);
    Code(PW_CODE_UP_TO_DATE);
    host->Finish();
  }

  CaptureConsole console;
  std::unique_ptr<UpdateHost> host;
  double now = 0;
  // 255 bytes, like the library's settings buffers: 254 characters and the NUL.
  char a[255];
  char b[255];
};

// The public header's decoders of the callback arguments.
TEST(HeaderDecodersTest, ReadIntegersAndRecordsAsTheLibrarySendsThem) {
  EXPECT_EQ(202, pw_integer_arg(Int(202)));
  EXPECT_EQ(0u, pw_total_bytes(nullptr));
  // pw_total_bytes doubles the half, so 1 gives 2.
  EXPECT_EQ(2u, pw_total_bytes(Int(1)));  // a 1-byte total, halved and rounded up
  // The largest half a 32-bit total gives: no overflow in the doubling.
  EXPECT_EQ(UINT64_C(0x100000000), pw_total_bytes(reinterpret_cast<char*>(static_cast<uintptr_t>(0x80000000u))));

  int32_t progress[4] = {1000, 250, 125, 5000};
  const PwDownloadProgress p = pw_download_progress(reinterpret_cast<char*>(progress));
  EXPECT_EQ(1000, p.fileSize);
  EXPECT_EQ(250, p.received);
  EXPECT_EQ(125, p.doneHalf);
  EXPECT_EQ(5000, p.bytesPerSecond);
  int32_t tidy[2] = {100, 100};
  EXPECT_EQ(100, pw_tidy_progress(reinterpret_cast<char*>(tidy)).total);
  // The scan counts are unsigned, so a total of 0xFFFFFFFF reads as that count and not as -1.
  uint32_t scan[2] = {3, 0xFFFFFFFFu};
  EXPECT_EQ(0xFFFFFFFFu, pw_scan_progress(reinterpret_cast<char*>(scan)).total);
  // A null record reads as zeros.
  EXPECT_EQ(0, pw_download_progress(nullptr).fileSize);
  EXPECT_EQ(0u, pw_scan_progress(nullptr).hashed);
  EXPECT_EQ(0, pw_tidy_progress(nullptr).current);
  static_assert(sizeof(PwDownloadProgress) == 16 && sizeof(PwTidyProgress) == 8 && sizeof(PwScanProgress) == 8,
                "the records are the library's arrays of 32-bit integers");
}

// pw_put_trusted_keys: the keys whole, or a text the library refuses; never an empty
// buffer (an unsigned run) when keys were meant.
TEST(HeaderDecodersTest, PutTrustedKeysFillsTheBufferOrFailsClosed) {
  // With a size of 4 or less, or no text, the buffer gets "?" rather than being left empty or cut
  // short. A too-small buffer therefore gets a text the library refuses, which cannot be mistaken
  // for an empty, unsigned run. A zero or negative size leaves the buffer untouched.
  const struct {
    const char* what;
    const char* pem;
    long long size;
    int result;
    std::string buffer;  // the buffer's first bytes afterwards ('.': untouched)
  } cases[] = {
      {"fits with its terminator", "KEYS", 5, 1, std::string("KEYS\0", 5)},
      {"no room for the terminator", "KEYS", 4, 0, std::string("?\0..", 4)},
      {"a one-byte buffer", "KEYS", 1, 0, "?..."},
      {"no buffer size", "KEYS", 0, 0, "...."},
      {"a negative size", "KEYS", -1, 0, "...."},
      {"no text", nullptr, 5, 0, std::string("?\0..", 4)},
      {"an empty text: the unsigned run", "", 5, 1, std::string("\0...", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    // The size goes in as a packed integer, as the library sends it with code 102.
    EXPECT_EQ(c.result, pw_put_trusted_keys(buffer, Int(c.size), c.pem));
    EXPECT_EQ(c.buffer, std::string(buffer, c.buffer.size()));
  }
  EXPECT_EQ(0, pw_put_trusted_keys(nullptr, Int(PW_TRUSTED_KEYS_SIZE), "KEYS"));
}

TEST(UpdateHostTest, AnswersTheSettingsRequestWithZeroTerminatedTexts) {
  Fixture f(false);
  EXPECT_EQ(0, f.Settings());
  EXPECT_STREQ("/games/demo", f.a);
  EXPECT_STREQ("http://127.0.0.1:8080/demo/", f.b);
  // The rest of the buffers is zero, as a zero-filled buffer would be.
  for (size_t i = std::strlen(f.a); i < sizeof f.a; ++i) ASSERT_EQ(0, f.a[i]) << i;
}

TEST(UpdateHostTest, ExitStatusFollowsTheFinalCode) {
  Fixture ok(false);
  ok.SuccessfulRun();
  EXPECT_EQ(0, ok.host->ExitStatus());
  EXPECT_NE(std::string::npos, ok.console.out.find("Up to date."));

  Fixture failed(false);
  failed.Settings();
  // A message answers 0: the run goes on, and the failure comes only with the later code.
  EXPECT_EQ(0, failed.Message(PW_DETAIL_CANNOT_CONNECT, "Can't connect to Server : http://x/Update.txt.\n"));
  failed.Code(PW_CODE_DOWNLOAD_FAILED);
  failed.host->Finish();
  EXPECT_EQ(1, failed.host->ExitStatus());
  EXPECT_EQ(1, failed.host->errorCount());
  // The error line drops the library's trailing newline and appends the detail number.
  EXPECT_NE(std::string::npos,
            failed.console.err.find("error: Can't connect to Server : http://x/Update.txt. (detail 101)\n"));
  EXPECT_NE(std::string::npos, failed.console.err.find("Update failed"));
}

TEST(UpdateHostTest, TidyFailureIsAWarning) {
  Fixture f(false);
  // A tidy failure is printed as a warning at the very start of standard error and is not counted
  // in errorCount.
  f.Message(PW_DETAIL_TIDY_FAILED, "2026-01-01 00:00:00 Tidy Packet : bld Error\n");
  EXPECT_EQ(0, f.host->errorCount());
  EXPECT_EQ(0u, f.console.err.find("warning: "));
}

TEST(UpdateHostTest, PlainOutputHasNoControlCharacters) {
  Fixture f(false);
  f.SuccessfulRun();
  // Without a terminal there must be no '\r' redraws or escape sequences: only printable ASCII and
  // newlines.
  for (char c : f.console.out + f.console.err) {
    ASSERT_TRUE(c == '\n' || (c >= 32 && c < 127)) << static_cast<int>(c);
  }
  // 2000 bytes is 2000/1024 = 1.953 KiB, printed as 1.95 KiB.
  EXPECT_NE(std::string::npos, f.console.out.find("Downloading a.bin (1.95 KiB)\n"));
  EXPECT_NE(std::string::npos, f.console.out.find("Compacting bld.dat\n"));
  // One line per file, not per progress report.
  size_t first = f.console.out.find("Downloading a.bin");
  EXPECT_EQ(std::string::npos, f.console.out.find("Downloading a.bin", first + 1));
}

TEST(UpdateHostTest, TerminalShowsBarsWithOverallProgressSpeedAndEta) {
  Fixture f(true);
  f.Settings();
  f.host->OnCallback(PW_CODE_TOTAL_SIZE, Int(1000), nullptr);  // 2000 bytes in all
  f.now = 2;
  // doneHalf 250 means 500 of 2000 bytes, which is 25%. Those 500 bytes came in the 2 s since 201
  // arrived at time 0, so 250 B/s, and the remaining 1500 bytes take 6 s, shown as ETA 0:06.
  f.Progress("a.bin", 2000, 500, 250, 250);  // a quarter done after 2 s: 6 s left
  std::string screen = f.console.out;
  // The latest redraw of the bar follows the last carriage return.
  size_t bar = screen.rfind('\r');
  ASSERT_NE(std::string::npos, bar);
  std::string line = screen.substr(bar + 1);
  EXPECT_NE(std::string::npos, line.find(" 25% [")) << line;
  EXPECT_NE(std::string::npos, line.find("500 B/1.95 KiB")) << line;
  EXPECT_NE(std::string::npos, line.find("250 B/s")) << line;
  EXPECT_NE(std::string::npos, line.find("ETA 0:06")) << line;
  EXPECT_NE(std::string::npos, line.find("a.bin 25%")) << line;
  // The bar line stays below the 120 passed to the console.
  EXPECT_LE(line.size(), 119u);
  // Messages appear on their own line, and the bar comes back after them.
  f.console.out.clear();
  f.Message(PW_DETAIL_SOCKET, "Recv Data Timeout.");
  // The message output starts by returning to the line start to clear the bar, and the bar (with
  // its ETA) is drawn again after the message.
  EXPECT_EQ(0u, f.console.out.find('\r'));
  EXPECT_NE(std::string::npos, f.console.out.find("ETA"));
}

TEST(UpdateHostTest, ScanProgressIsABar) {
  Fixture f(true);
  f.Code(PW_CODE_SCAN_BEGIN);
  // 3 of 12 files hashed gives 25%; an empty name is passed as the file argument.
  uint32_t counts[2] = {3, 12};
  f.host->OnCallback(PW_CODE_SCAN_PROGRESS, const_cast<char*>(""), reinterpret_cast<char*>(counts));
  EXPECT_NE(std::string::npos, f.console.out.find("Scanning  25% [")) << f.console.out;
  EXPECT_NE(std::string::npos, f.console.out.find("3/12 files"));
}

TEST(UpdateHostTest, InterruptAnswersTheNextCallbackWithNonzero) {
  Fixture f(false);
  f.Settings();
  EXPECT_EQ(0, f.Progress("a.bin", 100, 10, 5, 1));
  SetInterruptFlag(true);
  // Once the flag is set, every later callback answers 1, the message included, so the library
  // stops at its next check.
  EXPECT_EQ(1, f.Progress("a.bin", 100, 20, 10, 1));
  EXPECT_EQ(1, f.Message(PW_DETAIL_DIGEST_MISMATCH, "File : a ,Dest MD5 : x and Calc MD5 : y Diff!!!\n"));
  f.host->Finish();
  SetInterruptFlag(false);
  EXPECT_TRUE(f.host->interrupted());
  // The flag is cleared only after Finish, yet interrupted() stays true: the host keeps the state
  // itself.
  EXPECT_EQ(kExitInterrupted, f.host->ExitStatus());
  EXPECT_NE(std::string::npos, f.console.err.find("Run the same command again to resume"));
}

// Code 201 carries half the total, rounded up by the library: a small or zero total is
// never read as "nothing to download", and whether files came is said once they did.
TEST(UpdateHostTest, SmallAndZeroTotalsAreNotNothingToDownload) {
  struct Case {
    long long half;        // what 201 carries
    int32_t fileSize;      // the one file that follows
    const char* announced; // the line 201 prints, "" for none
  } cases[] = {
      {1, 1, "Downloading under 1 KiB of new and changed files\n"},
      {0, 0, ""},  // an empty file: no bytes, still a download
      {600, 1200, "Downloading 1.17 KiB of new and changed files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.half);
    Fixture f(false);
    f.Settings();
    f.host->OnCallback(PW_CODE_TOTAL_SIZE, Int(c.half), nullptr);
    // doneHalf is set to the 201 half, so the overall bytes done match the announced total.
    f.Progress("one.txt", c.fileSize, c.fileSize, static_cast<int32_t>(c.half), 10);
    f.Code(PW_CODE_FILES_DONE);
    f.Code(PW_CODE_TIDY_BEGIN);
    f.Code(PW_CODE_TIDY_END);
    f.Code(PW_CODE_UP_TO_DATE);
    f.host->Finish();
    EXPECT_EQ(std::string::npos, f.console.out.find("No file")) << f.console.out;
    if (*c.announced) {
      EXPECT_NE(std::string::npos, f.console.out.find(c.announced)) << f.console.out;
    } else {
      EXPECT_EQ(std::string::npos, f.console.out.find("Downloading under")) << f.console.out;
    }
    // The summary follows the doubled half. 1 gives 2 bytes and 0 gives 0 bytes, both under 1 KiB;
    // 600 gives 1200 bytes, 1.17 KiB. Any half below 512 stays under 1024 bytes.
    EXPECT_NE(std::string::npos, f.console.out.find(c.half < 512 ? "Applied 1 file, under 1 KiB\n" : "Applied 1 file, 1.17 KiB\n"))
        << f.console.out;
    EXPECT_NE(std::string::npos, f.console.out.find("\nUp to date.\n")) << f.console.out;
  }
}

TEST(UpdateHostTest, QuietShowsMessagesAndFailuresOnly) {
  auto quiet = [](bool terminal) {
    // The fixture is heap-allocated so the console address the host keeps stays valid when it is
    // returned. Its host is then replaced with one built with quiet options.
    auto f = std::make_unique<Fixture>(terminal);
    UpdateHostOptions o;
    o.gameDir = "/games/demo";
    o.baseUrl = "http://127.0.0.1:8080/demo/";
    o.verbosity = Verbosity::kQuiet;
    f->host = std::make_unique<UpdateHost>(o, &f->console, [] { return 0.0; });
    return f;
  };
  auto ok = quiet(true);
  ok->SuccessfulRun();
  // A quiet success writes nothing at all, not even "Up to date.", yet still exits with 0.
  EXPECT_EQ("", ok->console.out);
  EXPECT_EQ("", ok->console.err);
  EXPECT_EQ(0, ok->host->ExitStatus());

  auto failed = quiet(false);
  failed->Settings();
  failed->Message(PW_DETAIL_NOT_FOUND, "Can't find file : /a.txt on Server.\n");
  failed->Code(PW_CODE_DOWNLOAD_FAILED);
  failed->host->Finish();
  EXPECT_EQ("", failed->console.out);
  EXPECT_NE(std::string::npos, failed->console.err.find("error: Can't find file : /a.txt on Server. (detail 102)\n"));
  EXPECT_NE(std::string::npos, failed->console.err.find("Update failed"));
  EXPECT_EQ(1, failed->host->ExitStatus());
}

TEST(UpdateHostTest, VerboseListsEveryFileOnATerminalToo) {
  Fixture f(true);
  UpdateHostOptions o;
  o.verbosity = Verbosity::kVerbose;
  // The replacement host has empty settings texts; only verbosity matters here, and the clock
  // still reads the fixture's `now`.
  f.host = std::make_unique<UpdateHost>(o, &f.console, [&f] { return f.now; });
  f.SuccessfulRun();
  EXPECT_NE(std::string::npos, f.console.out.find("Downloading a.bin (1.95 KiB)\n")) << f.console.out;
  // A name with control bytes cannot break the line.
  f.Progress("bad\nname", 10, 10, 0, 1);
  EXPECT_NE(std::string::npos, f.console.out.find("Downloading bad\\x0Aname (10 B)\n")) << f.console.out;
}

TEST(UpdateHostTest, JsonIsOneObjectPerCallback) {
  Fixture f(true, true);  // no bars in JSON mode, even on a terminal
  f.SuccessfulRun();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = f.console.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(f.console.out.substr(start, nl - start));
  }
  // Output ends with a newline: no partial object is left behind.
  EXPECT_EQ(start, f.console.out.size());
  // SuccessfulRun makes ten callbacks, and Finish adds no object in JSON mode.
  ASSERT_EQ(10u, lines.size()) << f.console.out;
  for (const auto& l : lines) {
    EXPECT_EQ('{', l.front());
    EXPECT_EQ('}', l.back());
  }
  // PW_MODE_SOCKET appears as its number, and the settings are reported as they were written.
  EXPECT_EQ(
      "{\"code\":101,\"event\":\"settings\",\"gameDir\":\"/games/demo\",\"baseUrl\":\"http://127.0.0.1:8080/demo/\","
      "\"mode\":1,\"answer\":0}",
      lines[0]);
  // totalBytes is the doubled half: 1000 becomes 2000.
  EXPECT_EQ("{\"code\":201,\"event\":\"total\",\"totalBytes\":2000,\"answer\":0}", lines[2]);
  // doneBytes is the doubled doneHalf: 500 becomes 1000, while fileReceived is passed through as
  // is.
  EXPECT_EQ(
      "{\"code\":202,\"event\":\"download\",\"file\":\"a.bin\",\"fileSize\":2000,\"fileReceived\":1000,"
      "\"doneBytes\":1000,\"speed\":1000,\"answer\":0}",
      lines[3]);
  // Index 7 is the tidy package callback: settings, Update.txt, total, two progress reports, files
  // done, tidy begin, then this one.
  EXPECT_EQ("{\"code\":205,\"event\":\"tidy_package\",\"file\":\"bld.dat\",\"progress\":[100,100],\"answer\":0}",
            lines[7]);
  EXPECT_EQ("{\"code\":207,\"event\":\"up_to_date\",\"answer\":0}", lines[9]);
  EXPECT_EQ(std::string::npos, f.console.out.find('\r'));
  // A successful JSON run writes nothing to standard error.
  EXPECT_TRUE(f.console.err.empty());

  Fixture m(false, true);
  // The quote and the trailing newline of the text must be escaped inside the JSON string; detail
  // 102 is reported with severity "error".
  m.Message(PW_DETAIL_NOT_FOUND, "Can't find file : /x\"y on Server.\n");
  EXPECT_EQ(
      "{\"code\":301,\"event\":\"message\",\"detail\":102,\"severity\":\"error\",\"text\":\"Can't find file : "
      "/x\\\"y on Server.\\n\",\"answer\":0}\n",
      m.console.out);
}

TEST(UpdateHostTest, AnswersTheTrustedKeysRequest) {
  // A fixed PEM text; the host only copies it, and trustedKeyCount, not the text, chooses the
  // wording.
  const std::string key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE8H8ZaZpgGJf6UhqOoxdhriqQRMRu\n"
      "Rm9BVK/qhEyhpZJoMTq31jeGbONmKk1/YqiOgJhJ55FWy5T5/2zeBAI1PQ==\n"
      "-----END PUBLIC KEY-----\n";
  struct Case {
    const char* what;
    std::string keys;
    size_t count;
    bool json;
    Verbosity verbosity;
    size_t bufferSize;
    std::string wantText;  // what the buffer holds afterwards (up to its first NUL)
    std::string wantOut;
  } cases[] = {
      {"no key: the buffer stays empty", "", 0, false, Verbosity::kNormal, PW_TRUSTED_KEYS_SIZE, "", ""},
      {"one key", key, 1, false, Verbosity::kNormal, PW_TRUSTED_KEYS_SIZE, key,
       "Installing only releases signed by the trusted key\n"},
      {"two keys", key + key, 2, false, Verbosity::kNormal, PW_TRUSTED_KEYS_SIZE, key + key,
       "Installing only releases signed by one of 2 trusted keys\n"},
      {"json", key, 1, true, Verbosity::kNormal, PW_TRUSTED_KEYS_SIZE, key,
       "{\"code\":102,\"event\":\"trusted_keys\",\"keys\":1,\"answer\":0}\n"},
      {"quiet: the keys, no word", key, 1, false, Verbosity::kQuiet, PW_TRUSTED_KEYS_SIZE, key, ""},
      // Never an empty buffer when keys were asked for: that would be an unsigned run.
      {"a buffer too small", key, 1, false, Verbosity::kNormal, 100, "?",
       "Installing only releases signed by the trusted key\n"},
      {"a one-byte buffer", key, 1, false, Verbosity::kNormal, 1, "?",
       "Installing only releases signed by the trusted key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureConsole console(false, 120);
    UpdateHostOptions o;
    o.json = c.json;
    o.verbosity = c.verbosity;
    o.trustedKeys = c.keys;
    o.trustedKeyCount = c.count;
    UpdateHost host(o, &console);
    // The vector is always full size, but the host must honour the size passed in `b`. A 100-byte
    // or 1-byte size therefore yields "?" even though the key would fit in the vector.
    std::vector<char> buffer(PW_TRUSTED_KEYS_SIZE, '\0');
    // The answer stays 0 even when the buffer is too small; the "?" text is what makes the library
    // refuse the run.
    EXPECT_EQ(0, host.OnCallback(PW_CODE_GET_TRUSTED_KEYS, buffer.data(), Int(static_cast<long long>(c.bufferSize))));
    EXPECT_EQ(c.wantText, std::string(buffer.data()));
    EXPECT_EQ(c.wantOut, console.out);
  }
}

TEST(UpdateHostTest, ToleratesNullRecords) {
  Fixture f(true);
  // Null records and an unknown code are answered 0 without touching memory or the display.
  EXPECT_EQ(0, f.host->OnCallback(PW_CODE_DOWNLOAD_PROGRESS, nullptr, nullptr));
  EXPECT_EQ(0, f.host->OnCallback(PW_CODE_SCAN_PROGRESS, nullptr, nullptr));
  EXPECT_EQ(0, f.host->OnCallback(PW_CODE_TIDY_PACKAGE, nullptr, nullptr));
  EXPECT_EQ(0, f.host->OnCallback(PW_CODE_MESSAGE, Int(105), nullptr));
  EXPECT_EQ(0, f.host->OnCallback(999, nullptr, nullptr));
  // With no buffer for the keys, the answer is still 0.
  EXPECT_EQ(0, f.host->OnCallback(PW_CODE_GET_TRUSTED_KEYS, nullptr, nullptr));
}

TEST(UpdateHostTest, FindsServerFilesTheLocalManifestLacks) {
  pw::test::TempDir game;
  // Builds an encoded manifest in which each key maps to its content's MD5 digest and size, with
  // state kVerStateSame.
  auto manifest = [](std::vector<std::pair<const char*, const char*>> files) {
    FileVerMap map;
    for (auto [key, content] : files) {
      FileVerInfo v;
      v.SetName(key);
      uint8_t d[16];
      v.SetDigest(Md5Buffer(content, static_cast<int32_t>(std::strlen(content)), d));
      v.size = static_cast<uint32_t>(std::strlen(content));
      v.state = kVerStateSame;
      map.emplace(key, v);
    }
    std::string out;
    EncodeVerFile(map, &out);
    return out;
  };
  std::string server = manifest({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  char hex[33];
  game.Write("NewVer.dat", server);
  // Update.txt names NewVer.dat by the hex MD5 of its bytes; that match is what lets NewVer.dat be
  // checked at all.
  game.Write("Update.txt", std::string(Md5BufferHex(server.data(), static_cast<int32_t>(server.size()), hex)) + "\n");
  // The expected list shows that A.TXT satisfies a.txt. b.txt is listed because its digest
  // differs, and c.txt because it is missing; extra.txt, held only locally, is ignored.
  game.Write("Ver.dat", manifest({{"A.TXT", "a"}, {"b.txt", "old"}, {"extra.txt", "x"}}));
  EXPECT_EQ(std::vector<std::string>({"b.txt", "c.txt"}), ServerFilesNotInstalled(game.str()));

  // With identical manifests every server file is installed.
  game.Write("Ver.dat", server);
  EXPECT_TRUE(ServerFilesNotInstalled(game.str()).empty());
  // A NewVer.dat that is not the announced one proves nothing.
  game.Write("Ver.dat", "");
  game.Write("Update.txt", std::string(32, '0'));
  EXPECT_TRUE(ServerFilesNotInstalled(game.str()).empty());
}

}  // namespace
}  // namespace pw::tool
