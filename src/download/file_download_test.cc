/*
 * Tests FileDownloader against a local HTTP server whose answers each test scripts: framing,
 * status, redirects, stalls, cuts and byte ranges. The fixture makes a temporary game directory
 * the current one and points the downloader at the server. It records what the downloader sends to
 * the run's reporter as host calls (messages, progress reports, failures) plus its log lines, and
 * it counts retry waits instead of sleeping them. Assertions then look at "Update.tmp", the host
 * calls, the "Retry " log lines, the requests the server saw, and the part file and record of
 * resumable downloads. Most suites run in mode 0 and socket mode, and skip or relax checks where a
 * platform's system downloader behaves differently.
 */
#include "download/file_download.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "download/url_fetch.h"
#include "platform/platform.h"
#include "patchwell/patchwell.h"
#include "support/md5.h"
#include "support/report.h"
#include "tests/support/fault_http_server.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::FaultHttpServer;
using test::FaultResponse;
using test::TempDir;

// ---- the host ----------------------------------------------------------------------------

struct Call {
  // The host call kind as compared here: 301 for a message, 202 for a progress report, 302 for
  // DownloadFailed.
  int code = 0;
  int detail = 0;          // code 301
  std::string text;        // code 301: message; code 202: short name
  // The four progress figures in the order Host stores them: file size, bytes received, half the
  // overall counter, bytes per second.
  std::array<int32_t, 4> record{};  // code 202

  // The record counts only for progress calls, so lists built with Msg and Failed compare equal to
  // recorded messages whatever record those hold.
  bool operator==(const Call& o) const {
    return code == o.code && detail == o.detail && text == o.text && (code != 202 || record == o.record);
  }
};

// Lets gtest print a Call in its failure output; the record is left out of the printed form.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.code << ", " << c.detail << ", \"" << c.text << "\"}";
}

// A message as the host receives it, with its detail value; Failed is the bare DownloadFailed
// call.
Call Msg(int detail, std::string text) { return Call{301, detail, std::move(text), {}}; }
Call Failed() { return Call{302, 0, "", {}}; }

// The run's reporter as the host sees it: every call in the host's terms (301 with its
// detail, 202 with the short name and record, 302), and the log.
class Host : public RunReporter {
 public:
  // Keeps each message with its detail in arrival order; the answer is always 0.
  int Message(int detail, const char* text) override {
    calls.push_back(Call{PW_CODE_MESSAGE, detail, text, {}});
    return 0;
  }
  void Log(const char* text) override { log.push_back(text); }
  // Keeps the short name and the four figures. The answer is 1 once stopWhenReceived is set and a
  // report reaches it, else answer202; a nonzero answer is what stops a transfer or a retry wait.
  int DownloadProgress(const char* shortName, const DownloadFigures& f) override {
    calls.push_back(Call{PW_CODE_DOWNLOAD_PROGRESS, 0, shortName,
                         {f.fileSize, f.received, f.halfDone, f.bytesPerSecond}});
    if (stopWhenReceived >= 0 && f.received >= stopWhenReceived) return 1;
    return answer202;
  }
  // A failed file shows up as a 302 call, after its messages and summary.
  void DownloadFailed() override { calls.push_back(Failed()); }
  // Scan progress plays no part in downloads and is not recorded.
  int ScanProgress(uint32_t, uint32_t) override { return 0; }
  // The stop request the downloader polls; tests set `stop` to end a retry wait from outside.
  bool StopRequested() const override { return stop; }

  std::vector<Call> calls;
  std::vector<std::string> log;
  int answer202 = 0;
  int32_t stopWhenReceived = -1;  // >= 0: answer 1 once a report shows this many bytes
  bool stop = false;              // a stop request of the run
};

using Result = FileDownloader::Result;

// Deterministic bytes from a fixed-seed linear congruential step, keeping the top byte of each
// state. Equal n gives equal content, so a test rebuilds the expected body by calling it again,
// and a shorter pattern is a prefix of a longer one.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- fixture: one downloader, one server, a game directory that is the current one -----

class DownloadTest : public ::testing::Test {
 protected:
  // Each step must succeed before a test runs: the server must be listening, and the working
  // directory is saved, then replaced by the temporary game directory so bare names land there.
  // TearDown changes back.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(plat::GetCurrentDir(savedDir_, sizeof savedDir_));
    ASSERT_EQ(plat::ChangeDir(dir_.path().string().c_str()), 0);
    dl_.SetReporter(&host_);
    dl_.SetGamePath(dir_.path().string());
    dl_.SetBaseUrl(server_.BaseUrl());
    dl_.SetReceiveTimeout(5000);  // a broken test fails within seconds, not half a minute
    // Mode is virtual: the parameterized suites choose 0 or 1, the plain fixture uses socket mode.
    dl_.SetMode(Mode());
    // The names the resume tests look for on disk: the part file and its record beside Update.tmp.
    dl_.SetFiles(DownloadFiles{"Update.tmp", "Update.part", "Update.part.inf"});
    // Retries keep their count and order, not their time: the waits are only counted.
    RetryPolicy policy;
    // The sleep captures this and only adds to waitedMs_, so retries happen at once and their
    // timing is asserted from the counted total.
    policy.sleep = [this](uint32_t ms) { waitedMs_ += ms; };
    dl_.SetRetryPolicy(policy);
  }
  void TearDown() override { plat::ChangeDir(savedDir_); }
  virtual int Mode() const { return 1; }

  std::string TempPath() const { return (dir_.path() / "Update.tmp").string(); }
  bool TempExists() const { return fs::exists(dir_.path() / "Update.tmp"); }
  std::string ReadTemp() const {
    std::ifstream in(dir_.path() / "Update.tmp", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Everything but progress, in the order heard: messages of any detail and DownloadFailed.
  std::vector<Call> Messages() const {
    std::vector<Call> out;
    for (const Call& c : host_.calls) {
      if (c.code != 202) out.push_back(c);
    }
    return out;
  }
  // Only the 202 reports, in order, for checks on short names and figures.
  std::vector<Call> Progress() const {
    std::vector<Call> out;
    for (const Call& c : host_.calls) {
      if (c.code == 202) out.push_back(c);
    }
    return out;
  }
  // The full URL as mode 0's messages quote it; the name passed must already be escaped.
  std::string Url(const std::string& escapedName) const { return server_.BaseUrl() + escapedName; }
  // The log lines of retries.
  std::vector<std::string> Retries() const {
    std::vector<std::string> out;
    for (const std::string& l : host_.log) {
      if (l.compare(0, 6, "Retry ") == 0) out.push_back(l);
    }
    return out;
  }
  bool Exists(const char* name) const { return fs::exists(dir_.path() / name); }
  // The summary DownloadFile adds for a result in this mode.
  std::string Summary(const std::string& file, const std::string& code) const {
    return "Error on update file : " + file + ", Code : " + code + ".";
  }

  TempDir dir_;
  FaultHttpServer server_;
  Host host_;
  // Declared after dir_, server_ and host_, so it is destroyed before the reporter it borrows and
  // the server it may still be connected to.
  FileDownloader dl_;
  char savedDir_[1024] = {};
  // Reset by tests that route several cases in a row, so each case sees only its own waits.
  uint64_t waitedMs_ = 0;  // retry waits, as counted by the policy's sleep
};

// Tests that run in both modes: 0 (system downloader) and 1 (socket).
class BothModes : public DownloadTest, public ::testing::WithParamInterface<int> {
 protected:
  // The suite parameter is the mode: 0 for the system downloader, 1 for socket mode.
  int Mode() const override { return GetParam(); }
  bool Socket() const { return GetParam() != 0; }
};

// Gives instantiated tests readable names instead of the bare parameter value.
std::string ModeName(const ::testing::TestParamInfo<int>& info) {
  return info.param ? "Socket" : "System";
}

// ---- successful transfers ------------------------------------------------------------------

struct BodyCase {
  const char* name;
  // Builds the server's answer for a given body, so each framing serves the same 10000 bytes.
  std::function<FaultResponse(const std::string& body)> make;
  // Whether the last progress report must show the file size in record[0].
  bool lengthKnown;
};

class Bodies : public DownloadTest,
               public ::testing::WithParamInterface<std::tuple<int, BodyCase>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

// Every mode and framing must deliver the body unchanged, with no message, and report the short
// name, the part after the last '/'.
TEST_P(Bodies, ArriveWholeInUpdateTmp) {
  const BodyCase& c = std::get<1>(GetParam());
  const std::string body = Pattern(10000);
  server_.Route("/pack/f.dat", c.make(body));
  EXPECT_EQ(dl_.DownloadFile("pack/f.dat"), Result::kArrived);
  EXPECT_EQ(Messages(), std::vector<Call>{});
  EXPECT_TRUE(ReadTemp() == body) << "Update.tmp holds " << ReadTemp().size() << " bytes";
  EXPECT_EQ(dl_.CurrentFile(), "pack/f.dat");
  const std::vector<Call> progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().text, "f.dat");
  EXPECT_EQ(progress.back().record[1], 10000);
  // record[0] is checked only where Content-Length announced the size; close-delimited and chunked
  // bodies carry none up front.
  if (c.lengthKnown) {
    EXPECT_EQ(progress.back().record[0], 10000);
  }
}

const BodyCase kBodyCases[] = {
    {"ContentLength", [](const std::string& b) { return FaultResponse::Ok(b); }, true},
    {"LowercaseNames",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.lowercaseNames = true;
       return r;
     },
     true},
    {"NoLengthUntilClose",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.framing = FaultResponse::Framing::kNone;
       return r;
     },
     false},
    {"Chunked",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.framing = FaultResponse::Framing::kChunked;
       r.chunkSize = 777;
       return r;
     },
     false},
    {"ChunkedLowercaseWithExtension",
     [](const std::string& b) {
       FaultResponse r;
       // Hand-written header: the lowercase field name and mixed-case "Chunked" value must still
       // be taken for chunked framing.
       r.rawHeader = "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n";
       r.framing = FaultResponse::Framing::kNone;  // the chunked text is written by hand
       // Chunk sizes are hexadecimal: 1000 is 4096 bytes and 1710 is 5904, together the 10000 of
       // the body. The first size line carries an extension and the zero chunk is followed by a
       // trailer field, both skipped.
       r.body = "1000;name=value\r\n" + b.substr(0, 4096) + "\r\n" + "1710\r\n" + b.substr(4096) +
                "\r\n0\r\nX-Trailer: t\r\n\r\n";
       return r;
     },
     false},
    {"HeaderInTwoSegments",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       // The header reaches the client in two writes split after 20 bytes, so it must be put
       // together across receives.
       r.headerSplitAt = 20;
       return r;
     },
     true},
};

// Six bodies in each of the two modes, twelve tests in all.
INSTANTIATE_TEST_SUITE_P(Download, Bodies,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kBodyCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::get<1>(info.param).name;
                         });

// A stale Update.tmp must end up empty, not keep its old content, since the caller takes
// Update.tmp as the file just fetched.
TEST_P(BothModes, EmptyBodyWithZeroLengthIsAnEmptyFile) {
  server_.Route("/empty.txt", FaultResponse::Ok(""));
  ASSERT_TRUE(fs::exists(dir_.path()));
  { std::ofstream(dir_.path() / "Update.tmp") << "stale content of an earlier file"; }
  EXPECT_EQ(dl_.DownloadFile("empty.txt"), Result::kArrived);
  EXPECT_TRUE(TempExists());
  EXPECT_EQ(ReadTemp(), "");
}

// A body of 16 MiB plus 4097 bytes; both the size and every byte are compared.
TEST_P(BothModes, FileOver16MiBArrivesWhole) {
  const std::string body = Pattern(16 * 1024 * 1024 + 4097);
  server_.Route("/big.dat", FaultResponse::Ok(body));
  EXPECT_EQ(dl_.DownloadFile("big.dat"), Result::kArrived);
  EXPECT_EQ(fs::file_size(TempPath()), body.size());
  EXPECT_TRUE(ReadTemp() == body);
}

TEST_P(BothModes, EscapedNameIsRequestedAndShortNameReported) {
  const std::string body = Pattern(100);
  // Routes are registered under the escaped paths the downloader must request.
  server_.Route("/data/ui/a%20b.dat", FaultResponse::Ok(body));
  server_.Route("/x%B0%3F%2A%5C%22%7C%7B%7E.dat", FaultResponse::Ok("odd"));
  // Wine's system downloader decodes an escaped "~" (an unreserved character) again.
  if (!Socket()) server_.Route("/x%B0%3F%2A%5C%22%7C%7B~.dat", FaultResponse::Ok("odd"));
  EXPECT_EQ(dl_.DownloadFile("data/ui/a b.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), body);
  ASSERT_FALSE(Progress().empty());
  EXPECT_EQ(Progress().back().text, "a b.dat");
  // The unescaped name with the raw B0 byte; its short name has no '/', so it is the whole name.
  EXPECT_EQ(dl_.DownloadFile("x\xB0?*\\\"|{~.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "odd");
  EXPECT_EQ(Messages(), std::vector<Call>{});
  const std::vector<std::string> targets = server_.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/data/ui/a%20b.dat");
  // Mode 0 may send the tilde either way; anything other than that decoded form must be %7E, and
  // socket mode always is.
  if (Socket() || targets[1] != "/x%B0%3F%2A%5C%22%7C%7B~.dat") {
    EXPECT_EQ(targets[1], "/x%B0%3F%2A%5C%22%7C%7B%7E.dat");
  }
}

TEST_P(BothModes, SameUrlTwiceGetsTheServersCurrentContent) {
  // Headers that would let a cache reuse the first answer; the second fetch must still reach the
  // server and get the new content.
  FaultResponse first = FaultResponse::Ok("first version");
  first.headers = {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                   {"ETag", "\"v1\""},
                   {"Cache-Control", "max-age=3600"}};
  server_.Route("/Update.txt", first);
  EXPECT_EQ(dl_.DownloadFile("Update.txt"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "first version");
  server_.Route("/Update.txt", FaultResponse::Ok("second version, longer"));
  EXPECT_EQ(dl_.DownloadFile("Update.txt"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "second version, longer");
  EXPECT_EQ(server_.Targets().size(), 2u);
}

TEST_P(BothModes, ContentEncodedBodyIsNotMistakenForAShortOne) {
  // gzip of "hello, compressed world! " repeated 20 times, sent although nobody asked.
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d"
      "\x28\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x51\x54\xc8\x18\x95\x18\xae\x12\x00"
      "\x3d\xd5\xd5\x84\xf4\x01\x00\x00";
  // sizeof counts the literal's terminating zero, hence the minus one.
  const std::string gzip(kGzip, sizeof kGzip - 1);
  std::string plain;
  for (int i = 0; i < 20; ++i) plain += "hello, compressed world! ";
  FaultResponse r = FaultResponse::Ok(gzip);
  r.headers = {{"Content-Encoding", "gzip"}};
  server_.Route("/f.txt", r);
  EXPECT_EQ(dl_.DownloadFile("f.txt"), Result::kArrived);
  EXPECT_EQ(Messages(), std::vector<Call>{});
  // Our client and libcurl ask for no encoding and store the bytes as sent; the Windows
  // downloader asks for gzip and stores the decoded file.
  const std::string got = ReadTemp();
  EXPECT_TRUE(got == gzip || (!Socket() && got == plain)) << got.size() << " bytes";
}

// ---- progress ---------------------------------------------------------------------------------

struct ProgressCase {
  float expected;  // m_fExpected
  float socketDone;  // m_fDone after one 10000-byte file, socket mode
  float systemDone;  // the same in mode 0
};

class ProgressFigures : public DownloadTest,
                        public ::testing::WithParamInterface<std::tuple<int, ProgressCase>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

// Sets the expected size by hand before fetching. Per 10000-byte file, the table gives what
// m_fDone gains: in mode 0 the expected size itself; in socket mode 20000 when the expected size
// is 20000, and the 10000 received bytes when it is 1 or 0.5.
TEST_P(ProgressFigures, OverallCounterFollowsTheExpectedSize) {
  const ProgressCase& c = std::get<1>(GetParam());
  const bool socket = std::get<0>(GetParam()) != 0;
  server_.Route("/a.dat", FaultResponse::Ok(Pattern(10000)));
  server_.Route("/b.dat", FaultResponse::Ok(Pattern(10000)));
  TransferProgress& p = dl_.Progress();
  p.m_fExpected = c.expected;
  const float perFile = socket ? c.socketDone : c.systemDone;

  ASSERT_EQ(dl_.DownloadFile("a.dat"), Result::kArrived);
  // Floats are compared with a relative tolerance, 1e-4 of one file's share and 2e-4 after two.
  EXPECT_NEAR(p.m_fDone, perFile, perFile * 1e-4f);
  // The per-file counters start again at 0: the second file adds as much as the first.
  ASSERT_EQ(dl_.DownloadFile("b.dat"), Result::kArrived);
  EXPECT_NEAR(p.m_fDone, 2 * perFile, perFile * 2e-4f);
  // After the second file the per-file counters show its own 10000 bytes, not a running total.
  EXPECT_EQ(p.m_fFileRecv, 10000.0f);
  EXPECT_EQ(p.m_fFileTotal, 10000.0f);

  const std::vector<Call> progress = Progress();
  ASSERT_GE(progress.size(), 2u);
  const Call& last = progress.back();
  EXPECT_EQ(last.text, "b.dat");
  EXPECT_EQ(last.record[0], 10000);
  EXPECT_EQ(last.record[1], 10000);
  // The third figure is half the overall counter, cut to an integer: with expected 20000, two
  // files give m_fDone 40000 and a record of 20000.
  EXPECT_EQ(last.record[2], static_cast<int32_t>(p.m_fDone * 0.5f));
  EXPECT_GE(last.record[3], 0);
  // Starts below any count, so the first report of b.dat always passes.
  int32_t previous = -1;
  for (const Call& p : progress) {
    if (p.text != "b.dat") continue;
    EXPECT_GE(p.record[1], previous) << "received bytes never go back";
    previous = p.record[1];
  }
}

INSTANTIATE_TEST_SUITE_P(Download, ProgressFigures,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(ProgressCase{20000.0f, 20000.0f, 20000.0f},
                                                              ProgressCase{1.0f, 10000.0f, 1.0f},
                                                              ProgressCase{0.5f, 10000.0f, 0.5f})),
                         [](const auto& info) {
                           const float e = std::get<1>(info.param).expected;
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  (e > 1 ? "Expected20000" : e == 1.0f ? "Expected1" : "ExpectedHalf");
                         });

TEST_P(BothModes, HostStopEndsTheTransfer) {
  // A 200000-byte body, so the transfer is still running when the first progress report is
  // answered.
  server_.Route("/f.dat", FaultResponse::Ok(Pattern(200000)));
  // Every progress report is answered 1, so the first one stops the transfer.
  host_.answer202 = 1;
  // An abort by the host is not a failed file: no summary and no code 302.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kStopped);
  EXPECT_EQ(Progress().size(), 1u) << "the transfer stops at the first answer";
  // Socket mode deletes the temporary file and says nothing; a stop is not a failure.
  if (Socket()) {
    EXPECT_FALSE(TempExists());
    EXPECT_EQ(Messages(), std::vector<Call>{});
  } else {
    // The system downloader's result for the aborted transfer is still reported.
    EXPECT_EQ(Messages(), std::vector<Call>{Msg(105, "Download fail,error code : 80004004\n")});
  }
}

// ---- failures -----------------------------------------------------------------------------------

TEST_P(BothModes, NotFound) {
  // A 404 is not retried. Socket mode names the requested path and quotes 404; mode 0 names the
  // whole URL and quotes its own result value.
  EXPECT_EQ(dl_.DownloadFile("dir/missing.dat"), Result::kFailed);
  if (Socket()) {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(102, "Can't find file : /dir/missing.dat on Server.\n"),
                                             Msg(301, Summary("dir/missing.dat", "404")), Failed()}));
    EXPECT_FALSE(TempExists());
  } else {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(102, "Can't find file : " + Url("dir/missing.dat") + ".\n"),
                                             Msg(301, Summary("dir/missing.dat", "800C0006")), Failed()}));
  }
  // The next file starts afresh.
  server_.Route("/ok.dat", FaultResponse::Ok("fine"));
  // The failure leaves nothing that affects the next file.
  EXPECT_EQ(dl_.DownloadFile("ok.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "fine");
}

TEST_P(BothModes, ErrorPageIsNeitherTheFileNorBoundByIt) {
  // A small file whose server answers with a large "not found" page (a portal, a CDN's
  // branded page): a missing file, not one too large; and a page without end is cut
  // short instead of read to its end.
  FaultResponse page = FaultResponse::Status(404, "Not Found", Pattern(200 * 1024));
  server_.Route("/small.dat", page);
  page.framing = FaultResponse::Framing::kNone;  // delimited by the close
  server_.Route("/endless.dat", page);
  for (const char* name : {"small.dat", "endless.dat"}) {
    SCOPED_TRACE(name);
    // MaxWireBytesForContent(10) is the wire bound a 10-byte listed file would get.
    EXPECT_EQ(dl_.DownloadFile(name, MaxWireBytesForContent(10)), Result::kFailed);
    const std::vector<Call> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().detail, 102) << messages.front().text;  // "Can't find file"
    for (const Call& m : messages) EXPECT_EQ(m.text.find("too large"), std::string::npos) << m.text;
    EXPECT_EQ(messages.back(), Failed());
    // An empty Update.tmp may remain; one holding the page's bytes may not.
    EXPECT_FALSE(TempExists() && ReadTemp().size() > 0);
    // Clears the calls so the second name's messages are checked on their own.
    host_.calls.clear();
  }
}

TEST_P(BothModes, EveryFetchAsksTheServer) {
  // A server (or a proxy) that lets clients keep the digest file for an hour, and then a
  // new release under the same name: the next run must see the new one, not a cached copy.
  FaultResponse first = FaultResponse::Ok("release one");
  // Headers allowing an hour of caching; the second fetch must still ask the server.
  first.headers.emplace_back("Cache-Control", "public, max-age=3600");
  first.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  server_.Route("/Update.txt", first);
  ASSERT_EQ(dl_.DownloadFile("Update.txt"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "release one");
  FaultResponse second = FaultResponse::Ok("release two");
  second.headers = first.headers;
  server_.Route("/Update.txt", second);
  ASSERT_EQ(dl_.DownloadFile("Update.txt"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "release two");
}

TEST_P(BothModes, ServerError) {
  // A 500 is transient: the fetch is tried again under the default policy, and the host hears only
  // the last try's messages, then the summary and 302.
  server_.Route("/f.dat", FaultResponse::Status(500, "Internal Server Error", "oops"));
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  if (Socket()) {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(105, "Download fail,error code : 500\n"),
                                             Msg(301, Summary("f.dat", "500")), Failed()}));
  } else {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(103, "Download fail on : " + Url("f.dat") + ".\n"),
                                             Msg(301, Summary("f.dat", "800C0008")), Failed()}));
  }
}

struct BrokenCase {
  const char* name;
  std::function<FaultResponse()> make;
  std::vector<Call> socketMessages;  // the failure's own message: no summary, no 302
  bool systemUnchecked = false;      // the Windows system downloader cannot tell
};

class BrokenBodies : public DownloadTest,
                     public ::testing::WithParamInterface<std::tuple<int, BrokenCase>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(BrokenBodies, FailAndLeaveNoFileInSocketMode) {
  const BrokenCase& c = std::get<1>(GetParam());
  // The skip applies only to mode 0, only to cases marked systemUnchecked, and only on the build
  // whose separator is a backslash.
  if (std::get<0>(GetParam()) == 0 && c.systemUnchecked && plat::kSep == '\\') {
    // The Windows build: Wine's system downloader takes a chunked body cut short for a
    // complete one, and no size was announced to compare with (the digest check after
    // the download is what catches such a file).
    GTEST_SKIP() << "not detectable through URLDownloadToFileA under Wine";
  }
  server_.Route("/f.dat", c.make());
  // A 400 ms receive time-out, so the stall case fails long before the server goes on after 3000
  // ms.
  dl_.SetReceiveTimeout(400);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  // Socket mode reports only the failure's own message: a transfer that broke mid-body ends the
  // run on it, with no summary and no 302.
  if (std::get<0>(GetParam()) != 0) {
    EXPECT_EQ(Messages(), c.socketMessages);
    EXPECT_FALSE(TempExists());
  } else {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(103, "Download fail on : " + Url("f.dat") + ".\n"),
                                             Msg(301, Summary("f.dat", "800C0008")), Failed()}));
  }
}

const BrokenCase kBrokenCases[] = {
    {"EarlyClose",
     [] {
       FaultResponse r = FaultResponse::Ok(Pattern(10000));
       // The server closes after 3000 of the 10000 body bytes.
       r.closeAfter = 3000;
       return r;
     },
     {Msg(301, "Socket is closed.")}},
    {"ChunkedEarlyClose",
     [] {
       FaultResponse r = FaultResponse::Ok(Pattern(10000));
       // The same cut inside chunked framing: the zero chunk never arrives.
       r.framing = FaultResponse::Framing::kChunked;
       r.closeAfter = 3000;
       return r;
     },
     {Msg(301, "Socket is closed.")},
     true},
    {"StallMidBody",
     [] {
       FaultResponse r = FaultResponse::Ok(Pattern(10000));
       // Past the receive time-out of socket mode (400 ms here) and libcurl's stall bound
       // (1 s); then the server closes.  Wine's system downloader has no bound of its own
       // (it waited out a 100-second stall) and fails only on that close.
       r.stallAfter = 3000;
       r.stallMs = 3000;
       return r;
     },
     {Msg(301, "Recv Data Timeout.")}},
};

INSTANTIATE_TEST_SUITE_P(Download, BrokenBodies,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kBrokenCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::get<1>(info.param).name;
                         });

TEST_P(BothModes, UnreachableServer) {
  uint16_t closedPort = 0;
  // Listening on port 0 lets the system pick a free port; closing the socket at once leaves
  // nothing listening there, so the connect fails.
  plat::SocketHandle probe = plat::TcpListenLoopback(0, &closedPort);
  ASSERT_NE(probe, plat::kNoSocket);
  plat::CloseSocket(probe);
  dl_.SetBaseUrl("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  if (Socket()) {
    // Socket mode: the connect error, then the fetch result -1 (kSocketNoHeader), the summary and
    // 302.
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "Run connect(127.0.0.1) Error!"),
                                             Msg(105, "Download fail,error code : -1\n"),
                                             Msg(301, Summary("f.dat", "-1")), Failed()}));
  } else {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(101, "Can't connect to Server : " + dl_.BaseUrl() + "f.dat.\n"),
                                             Msg(301, Summary("f.dat", "800C0004")), Failed()}));
  }
  // A server that cannot be reached may be restarting: three more tries, each logged
  // with the try's own messages; the host heard the last try's only (above).
  const std::vector<std::string> retries = Retries();
  // Three retries after the first try; "Retry 3 of 3 for f.dat in" is exactly the 25 characters
  // compared.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[2].compare(0, 25, "Retry 3 of 3 for f.dat in"), 0) << retries[2];
  if (Socket()) {
    // A retry line ends with the failed try's held-back messages joined by " / ", the last keeping
    // its line end.
    EXPECT_NE(retries[0].find(" ms after : Run connect(127.0.0.1) Error! / Download fail,error code : -1\n"),
              std::string::npos)
        << retries[0];
  }
  // At least 7000 ms of counted back-off over the three waits.
  EXPECT_GE(waitedMs_, 7000u);
}

TEST_P(BothModes, LongResponseHeaderArrives) {
  // Content delivery networks send kilobytes of header; one field line may be long.
  FaultResponse r = FaultResponse::Ok("content");
  // 8000 bytes of padding and a 1500-byte field line, still under the 65536-byte header bound
  // refused in socket mode below.
  r.headerPadding = 8000;
  r.headers = {{"Set-Cookie", std::string(1500, 'c')}};
  server_.Route("/f.dat", r);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "content");
  EXPECT_EQ(Messages(), std::vector<Call>{});
}

// ---- bounds ------------------------------------------------------------------------------------

TEST_P(BothModes, StatusOutsideHttpsRangeIsAFailure) {
  // "000" once passed for the success value: the file counted as fetched although
  // nothing was written, and a stale "Update.tmp" was used as the new file.
  FaultResponse r;
  // Status 000, no length, nothing after the header: the fetch must fail rather than pass with
  // nothing written.
  r.rawHeader = "HTTP/1.1 000 OK\r\n\r\n";
  r.framing = FaultResponse::Framing::kNone;
  server_.Route("/Update.txt", r);
  EXPECT_EQ(dl_.DownloadFile("Update.txt"), Result::kFailed);
  const std::vector<Call> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), Failed());
}

struct OversizeCase {
  const char* name;
  FaultResponse::Framing framing;
};

class OversizedBodies : public DownloadTest,
                        public ::testing::WithParamInterface<std::tuple<int, OversizeCase>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(OversizedBodies, StopAtTheBoundOfTheManifestEntry) {
  // A file listed with 1,000 bytes whose server sends a megabyte: the body never grows
  // past what a 1,000-byte file may take on the wire, and nothing of it stays.
  FaultResponse r = FaultResponse::Ok(Pattern(1 << 20));
  r.framing = std::get<1>(GetParam()).framing;
  // The chunk size matters only when the framing is chunked.
  r.chunkSize = 4096;
  server_.Route("/f.dat", r);
  // Only "Download too large" is heard: no summary, no 302, and no temporary file.
  EXPECT_EQ(dl_.DownloadFile("f.dat", MaxWireBytesForContent(1000)), Result::kFailed);
  EXPECT_EQ(Messages(), std::vector<Call>{Msg(301, "Download too large : f.dat.")});
  EXPECT_FALSE(TempExists());
  // The bound is not a limit on honest files.
  server_.Route("/g.dat", FaultResponse::Ok(Pattern(1000)));
  // A body of exactly the listed size under the same bound arrives.
  EXPECT_EQ(dl_.DownloadFile("g.dat", MaxWireBytesForContent(1000)), Result::kArrived);
}

INSTANTIATE_TEST_SUITE_P(Download, OversizedBodies,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(OversizeCase{"Announced", FaultResponse::Framing::kContentLength},
                                                              OversizeCase{"Chunked", FaultResponse::Framing::kChunked},
                                                              OversizeCase{"UntilClose", FaultResponse::Framing::kNone})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::get<1>(info.param).name;
                         });

TEST_P(BothModes, DrippingBodyIsCutOffAtTheSpeedFloor) {
  // 50 bytes a second, each byte well within the receive time-out: only the speed floor
  // (here 400 bytes a second over half-second windows) ends it.
  FaultResponse r = FaultResponse::Ok(Pattern(3000));
  // 20 ms per byte is 50 bytes a second, so the 3000 bytes would take 60 s; the floor must cut it
  // off well before that.
  r.bodyByteDelayMs = 20;
  server_.Route("/f.dat", r);
  // 400 bytes a second over 500 ms windows, far above the drip rate.
  dl_.SetLowSpeedLimit(400, 500);
  const uint32_t start = plat::TickCount();
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  // Unsigned tick difference, so it holds across a tick counter wrap.
  EXPECT_LT(plat::TickCount() - start, 20000u) << "the whole body took a minute to drip";
  EXPECT_EQ(Messages(), std::vector<Call>{Msg(301, "Download too slow : f.dat.")});
  EXPECT_FALSE(TempExists());
}

// Runs every BothModes test once as System and once as Socket.
INSTANTIATE_TEST_SUITE_P(Download, BothModes, ::testing::Values(0, 1), ModeName);

// ---- socket mode only ------------------------------------------------------------------------

using SocketMode = DownloadTest;

TEST_F(SocketMode, ResponseHeaderOver64KiBIsRefused) {
  FaultResponse r = FaultResponse::Ok("content");
  // 70000 bytes of padding takes the header past 65536 bytes.
  r.headerPadding = 70000;
  server_.Route("/f.dat", r);
  // Refused rather than taking the rest of the header for the file's content; no retry,
  // the server would send the same again.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "HTTP response header longer than 65536 bytes."),
                                           Msg(105, "Download fail,error code : -1\n"),
                                           Msg(301, Summary("f.dat", "-1")), Failed()}));
  EXPECT_FALSE(TempExists());
  // One request: the refusal is not retried.
  EXPECT_EQ(server_.Targets().size(), 1u);
}


TEST_F(SocketMode, SendsTheExactRequestToTheUrlsPort) {
  // A base URL with a path and an explicit port; the request must match the one below byte for
  // byte.
  dl_.SetBaseUrl("http://127.0.0.1:" + std::to_string(server_.port()) + "/game/");
  // The body content plays no part here; only the request is checked.
  server_.Route("/game/Update.txt", FaultResponse::Ok("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(dl_.DownloadFile("Update.txt"), Result::kArrived);
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The Host field names the URL's port (a server that routes by host and port needs it).
  EXPECT_EQ(server_.Requests()[0],
            "GET /game/Update.txt HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(server_.port()) +
                "\r\nAccept:*/*\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Connection:Keep-Alive\r\n\r\n");
}

struct SocketFailure {
  const char* name;
  std::function<FaultResponse()> make;
  int result;
  std::vector<Call> messages;
};

class SocketFailures : public DownloadTest, public ::testing::WithParamInterface<SocketFailure> {};

TEST_P(SocketFailures, ReportAndLeaveNoFile) {
  const SocketFailure& c = GetParam();
  server_.Route("/f.dat", c.make());
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  // LastOutcome keeps the last try's code, here one of the kSocket* values.
  EXPECT_EQ(dl_.LastOutcome().code, c.result);
  // The failure ends the run on its own message: no summary, no code 302.
  EXPECT_FALSE(dl_.LastOutcome().summarize);
  EXPECT_EQ(Messages(), c.messages);
  EXPECT_FALSE(TempExists());
}

INSTANTIATE_TEST_SUITE_P(
    Download, SocketFailures,
    ::testing::Values(
        SocketFailure{"BadContentLength",
                      [] {
                        FaultResponse r;
                        // A length with trailing letters is refused rather than read as 12.
                        r.rawHeader = "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n";
                        r.body = "hello";
                        r.framing = FaultResponse::Framing::kNone;
                        return r;
                      },
                      kSocketBadBody, {Msg(301, "Bad Content-Length : 12abc.")}},
        SocketFailure{"BadChunkSize",
                      [] {
                        FaultResponse r;
                        r.rawHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                        // "zz" is no hexadecimal chunk size.
                        r.body = "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n";
                        r.framing = FaultResponse::Framing::kNone;
                        return r;
                      },
                      kSocketBadBody, {Msg(301, "Bad chunked data.")}},
        SocketFailure{"ChunkWithoutItsLineEnd",
                      [] {
                        FaultResponse r;
                        r.rawHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                        // The 5-byte chunk must be followed by CRLF; "XX" in its place is bad
                        // framing.
                        r.body = "5\r\nhelloXX\r\n0\r\n\r\n";
                        r.framing = FaultResponse::Framing::kNone;
                        return r;
                      },
                      kSocketBadBody, {Msg(301, "Bad chunked data.")}},
        SocketFailure{"ChunkedCloseBeforeLastChunk",
                      [] {
                        FaultResponse r;
                        r.rawHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                        // One chunk, then the close with no zero chunk: an incomplete body, so
                        // kSocketClosed rather than bad framing.
                        r.body = "5\r\nhello\r\n";
                        r.framing = FaultResponse::Framing::kNone;
                        return r;
                      },
                      kSocketClosed, {Msg(301, "Socket is closed.")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketMode, BodyLongerThanItsLengthIsCutAtTheLength) {
  FaultResponse r = FaultResponse::Ok(Pattern(5000));
  // Content-Length 3000 while 5000 bytes are sent: the file is the first 3000 and the rest is not
  // written.
  r.announcedLength = 3000;
  server_.Route("/f.dat", r);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == Pattern(5000).substr(0, 3000)) << ReadTemp().size() << " bytes";
}

TEST_F(SocketMode, TooLongRequestIsNeverSent) {
  // A 1000-character name makes a request longer than the client will send.
  const std::string name(1000, 'n');
  EXPECT_EQ(dl_.DownloadFile(name.c_str()), Result::kFailed);
  // 119 fixed bytes, the path, "127.0.0.1" and ":<port>" in the Host field.
  const std::string expectedLength =
      std::to_string(119 + 1000 + 1 + 9 + 1 + std::to_string(server_.port()).size());
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "HTTP request too long (" + expectedLength + " bytes)."),
                                           Msg(105, "Download fail,error code : -1\n"),
                                           Msg(301, Summary(name, "-1")), Failed()}));
  server_.Stop();
  // No connection reached the server: the length is refused before connecting.
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

TEST_F(SocketMode, UnsupportedUrlIsReported) {
  dl_.SetBaseUrl("ftp://127.0.0.1/");
  // An ftp URL fails before any connection: its own message, the summary with -1 and 302, and no
  // detail-105 line.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "Unsupported URL : ftp://127.0.0.1/f.dat."),
                                           Msg(301, Summary("f.dat", "-1")), Failed()}));
}

TEST_F(SocketMode, TempFileGoesToTheGameDirectory) {
  server_.Route("/f.dat", FaultResponse::Ok("in the game dir"));
  TempDir elsewhere;
  // The current directory moves away from the game directory; socket mode must still write into
  // the game path.
  ASSERT_EQ(plat::ChangeDir(elsewhere.path().string().c_str()), 0);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "in the game dir");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "Update.tmp"));

  // With no game directory the current directory is used.
  dl_.SetGamePath("");
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_TRUE(fs::exists(elsewhere.path() / "Update.tmp"));
  // Back to the fixture's directory before `elsewhere` is destroyed at the end of the test.
  ASSERT_EQ(plat::ChangeDir(dir_.path().string().c_str()), 0);
}

TEST_F(SocketMode, TempFileThatCannotBeMadeIsLoggedAndReported) {
  server_.Route("/sub/f.dat", FaultResponse::Ok("x"));
  // A game path whose directories do not exist, so the temporary file cannot be opened.
  dl_.SetGamePath((dir_.path() / "no" / "such" / "dir").string());
  EXPECT_EQ(dl_.DownloadFile("sub/f.dat"), Result::kFailed);
  const std::string text = "Socket Mode Open Temp File for : sub/f.dat Fail!!!!!!\n";
  // Reported as detail 203, then summarized with -1, the code the header gives for a temporary
  // file that cannot be made.
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(203, text), Msg(301, Summary("sub/f.dat", "-1")), Failed()}));
  // The same text is written to the log once; no retry lines follow it.
  EXPECT_EQ(host_.log, std::vector<std::string>{text});
}

TEST_F(SocketMode, StartsRunningAgainAfterAnAbort) {
  server_.Route("/f.dat", FaultResponse::Ok("abc"));
  host_.answer202 = 1;
  // The stop deletes the temporary file.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kStopped);
  EXPECT_FALSE(TempExists());
  host_.answer202 = 0;
  // The stop does not carry over: the next fetch runs normally.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "abc");
}

// ---- redirects ----------------------------------------------------------------------------------

class Redirects : public DownloadTest, public ::testing::WithParamInterface<std::tuple<int, int, bool>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(Redirects, AreFollowedToTheirTarget) {
  const int status = std::get<1>(GetParam());
  const bool relative = std::get<2>(GetParam());
  // A relative Location, "../new/f.dat", resolves against /dir/old.dat to /new/f.dat; the absolute
  // form names the same target.
  server_.Route("/dir/old.dat", FaultResponse::Redirect(status, relative ? "../new/f.dat" : Url("new/f.dat")));
  server_.Route("/new/f.dat", FaultResponse::Ok("moved here"));
  EXPECT_EQ(dl_.DownloadFile("dir/old.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "moved here");
  EXPECT_EQ(Messages(), std::vector<Call>{});
  // Exactly two requests: the redirect and its target.
  EXPECT_EQ(server_.Targets(), (std::vector<std::string>{"/dir/old.dat", "/new/f.dat"}));
}

INSTANTIATE_TEST_SUITE_P(Download, Redirects,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(301, 302, 303, 307, 308),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // Names combine mode, status and Location form: ten tests per mode.
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_Relative" : "_Absolute");
                         });

TEST_P(BothModes, FiveRedirectsAreFollowedASixthIsNot) {
  // r0 -> r1 -> ... -> r6, which has the file.
  for (int i = 0; i < 6; ++i) {
    // r0 through r5 each redirect to the next; r6 has the file.
    server_.Route("/r" + std::to_string(i), FaultResponse::Redirect(302, "/r" + std::to_string(i + 1)));
  }
  server_.Route("/r6", FaultResponse::Ok("at the end"));
  // r1 reaches r6 in five redirects, the most allowed.
  EXPECT_EQ(dl_.DownloadFile("r1"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "at the end");
  if (!Socket() && plat::kSep == '\\') {
    // The Windows downloader follows redirects by its own rules, beyond five.
    return;
  }
  // r0 needs six, so the fetch fails; socket mode quotes the last redirect's status, 302.
  EXPECT_EQ(dl_.DownloadFile("r0"), Result::kFailed);
  if (Socket()) {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "Too many redirects (more than 5) : " + Url("r0") + "."),
                                             Msg(301, Summary("r0", "302")), Failed()}));
  } else if (plat::kSep == '/') {
    // libcurl is told the same limit (CURLE_TOO_MANY_REDIRECTS is 47).
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(105, "Download fail,error code : A00C002F\n"),
                                             Msg(301, Summary("r0", "A00C002F")), Failed()}));
  }
  // Not a failure that goes away by itself: no retry.
  EXPECT_TRUE(Retries().empty());
}

TEST_F(SocketMode, RedirectToHttpsNamesMode0) {
  // An https Location cannot be fetched in socket mode; its message names mode 0 and the target is
  // never requested.
  const std::string target = "https://127.0.0.1:" + std::to_string(server_.port()) + "/f.dat";
  server_.Route("/f.dat", FaultResponse::Redirect(301, target));
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(301, "Redirect to https needs download mode 0 : " + target + "."),
                                           Msg(301, Summary("f.dat", "301")), Failed()}));
  EXPECT_EQ(server_.Targets().size(), 1u);
}

TEST_F(SocketMode, RedirectsThatLeadNowhere) {
  // Without a Location a redirect is an answer like any other; one that names no http
  // URL is refused.
  FaultResponse bare = FaultResponse::Status(302, "Found", "nowhere");
  // A 302 without Location fails like any other status: detail 105 with code 302.
  server_.Route("/bare.dat", bare);
  // A Location with no http URL fails on its own message, naming it.
  server_.Route("/mail.dat", FaultResponse::Redirect(302, "mailto:admin@example.org"));
  EXPECT_EQ(dl_.DownloadFile("bare.dat"), Result::kFailed);
  EXPECT_EQ(dl_.DownloadFile("mail.dat"), Result::kFailed);
  EXPECT_EQ(Messages(), (std::vector<Call>{Msg(105, "Download fail,error code : 302\n"),
                                           Msg(301, Summary("bare.dat", "302")), Failed(),
                                           Msg(301, "Bad redirect location : mailto:admin@example.org."),
                                           Msg(301, Summary("mail.dat", "302")), Failed()}));
}

// ---- retries ----------------------------------------------------------------------------------------

class TransientStatuses : public DownloadTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(TransientStatuses, AreTriedAgainAfterBackOff) {
  const int status = std::get<1>(GetParam());
  // Two failing answers, then the file.
  const FaultResponse failing = FaultResponse::Status(status, "Not Now", "try later");
  server_.RouteSequence("/f.dat", {failing, failing, FaultResponse::Ok("finally")});
  // Three requests and two logged retries; the host hears nothing of the failed tries.
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "finally");
  // The host hears nothing of the tries that failed; the log has them.
  EXPECT_EQ(Messages(), std::vector<Call>{});
  EXPECT_EQ(server_.Targets().size(), 3u);
  const std::vector<std::string> retries = Retries();
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].compare(0, 25, "Retry 1 of 3 for f.dat in"), 0) << retries[0];
  EXPECT_EQ(retries[1].compare(0, 25, "Retry 2 of 3 for f.dat in"), 0) << retries[1];
  // Only socket mode's retry line is checked for the try's message with the status.
  if (std::get<0>(GetParam()) != 0) {
    EXPECT_NE(retries[0].find(" ms after : Download fail,error code : " + std::to_string(status) + "\n"),
              std::string::npos)
        << retries[0];
  }
  // 1 s and 2 s of back-off, each with up to half of it again as jitter.
  EXPECT_GE(waitedMs_, 3000u);
  EXPECT_LE(waitedMs_, 4500u);
}

INSTANTIATE_TEST_SUITE_P(Download, TransientStatuses,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(408, 429, 500, 502, 503, 504)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::to_string(std::get<1>(info.param));
                         });

class PermanentStatuses : public DownloadTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(PermanentStatuses, FailAtOnce) {
  // Each of these statuses fails on its first try: one request, no retry line, no counted wait.
  const int status = std::get<1>(GetParam());
  server_.Route("/f.dat", FaultResponse::Status(status, "No", "never"));
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(server_.Targets().size(), 1u);
  EXPECT_TRUE(Retries().empty());
  EXPECT_EQ(waitedMs_, 0u);
  const std::vector<Call> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), Failed());
}

INSTANTIATE_TEST_SUITE_P(Download, PermanentStatuses,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(400, 401, 403, 404, 410)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_P(BothModes, TransientFailureIsTriedFourTimesThenReportedOnce) {
  // A server that stays at 503: the first try and three retries make four requests.
  server_.Route("/f.dat", FaultResponse::Status(503, "Service Unavailable", "down"));
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(server_.Targets().size(), 4u);
  EXPECT_EQ(Retries().size(), 3u);
  if (Socket()) {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(105, "Download fail,error code : 503\n"),
                                             Msg(301, Summary("f.dat", "503")), Failed()}));
  } else {
    EXPECT_EQ(Messages(), (std::vector<Call>{Msg(103, "Download fail on : " + Url("f.dat") + ".\n"),
                                             Msg(301, Summary("f.dat", "800C0008")), Failed()}));
  }
  // 7000 ms of back-off over the three waits; with up to half again as jitter, at most 10500.
  EXPECT_GE(waitedMs_, 7000u);
  EXPECT_LE(waitedMs_, 10500u);
}

TEST_P(BothModes, RetryAfterIsHonouredUpTo30Seconds) {
  // Expected waits: "12" gives 12000; "120" is held to 30000; "0" is below the 1000 ms back-off,
  // which wins; a date five seconds after the server's own Date field gives 5000, whatever the
  // local clock; unreadable text falls back to the back-off.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    uint32_t wait;  // before the jitter of up to 500 ms
  } cases[] = {
      {"seconds", {{"Retry-After", "12"}}, 12000},
      {"capped", {{"Retry-After", "120"}}, 30000},
      {"shorter_than_the_back_off", {{"Retry-After", "0"}}, 1000},
      {"date_on_the_servers_clock",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Retry-After", "Sun, 06 Nov 1994 08:49:42 GMT"}},
       5000},
      {"unreadable", {{"Retry-After", "soon"}}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultResponse busy = FaultResponse::Status(503, "Service Unavailable", "busy");
    busy.headers = c.fields;
    // Each case routes a fresh two-answer sequence and zeroes the counter, so it sees one retry
    // and its own wait.
    server_.RouteSequence("/f.dat", {busy, FaultResponse::Ok("done")});
    waitedMs_ = 0;
    EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
    EXPECT_GE(waitedMs_, c.wait);
    EXPECT_LE(waitedMs_, c.wait + 500);
  }
}

struct BrokenThenWhole {
  const char* name;
  std::function<FaultResponse(const std::string& body)> make;
  // The try's message in the retry's log line (or the other one: a reset may show as
  // either, as the system reports it).
  const char* socketReason;
  const char* orReason;
  bool systemSkips = false;  // Wine's downloader waits out a stall without bound
};

class BrokenTransfers : public DownloadTest,
                        public ::testing::WithParamInterface<std::tuple<int, BrokenThenWhole>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(BrokenTransfers, AreTriedAgain) {
  const BrokenThenWhole& c = std::get<1>(GetParam());
  if (Mode() == 0 && c.systemSkips && plat::kSep == '\\') GTEST_SKIP() << "Wine's downloader has no stall bound";
  // No ExpectedFile: size and digest are unknown, so nothing is kept, and the retry fetches the
  // whole 300000 bytes again.
  const std::string body = Pattern(300000);
  server_.RouteSequence("/f.dat", {c.make(body), FaultResponse::Ok(body)});
  // 400 ms of silence ends a try, so the stall case fails quickly.
  dl_.SetReceiveTimeout(400);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body) << ReadTemp().size() << " bytes";
  EXPECT_EQ(Messages(), std::vector<Call>{});
  const std::vector<std::string> retries = Retries();
  ASSERT_EQ(retries.size(), 1u);
  if (Mode() != 0) {
    EXPECT_TRUE(retries[0].find(c.socketReason) != std::string::npos ||
                retries[0].find(c.orReason) != std::string::npos)
        << retries[0];
  }
  // Two requests: the broken answer and the whole one.
  EXPECT_EQ(server_.Targets().size(), 2u);
}

const BrokenThenWhole kBrokenThenWhole[] = {
    {"ShortBody",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       // Closes after 100000 of the 300000 bytes.
       r.closeAfter = 100000;
       return r;
     },
     "after : Socket is closed.\n", "after : Socket is closed.\n"},
    {"Reset",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.closeAfter = 100000;
       // The close is a reset, which the client may see as a failed receive or as a close.
       r.resetOnClose = true;
       return r;
     },
     "after : Recv Data Timeout.\n", "after : Socket is closed.\n"},
    {"StallMidBody",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       // Stalls 3000 ms after 1000 bytes, well past the 400 ms receive time-out.
       r.stallAfter = 1000;
       r.stallMs = 3000;
       return r;
     },
     "after : Recv Data Timeout.\n", "after : Recv Data Timeout.\n", true},
    {"NoHeader",
     [](const std::string&) {
       FaultResponse r;
       // The stall comes before any header, so the try fails as code -1.
       r.stallBeforeHeader = true;
       r.stallMs = 10;
       return r;
     },
     "after : Download fail,error code : -1\n", "after : Download fail,error code : -1\n"},
};

INSTANTIATE_TEST_SUITE_P(Download, BrokenTransfers,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kBrokenThenWhole)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::get<1>(info.param).name;
                         });

TEST_P(BothModes, HostAnswerStopsTheWait) {
  server_.Route("/f.dat", FaultResponse::Status(503, "Service Unavailable", "down"));
  RetryPolicy policy;
  // Sets answer202 in the first 100 ms step; the progress report after that step gets 1, so the
  // wait ends there.
  policy.sleep = [this](uint32_t ms) {
    waitedMs_ += ms;
    host_.answer202 = 1;  // the player presses "stop" while the launcher waits
  };
  dl_.SetRetryPolicy(policy);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kStopped);
  // One request only: the retry is logged before its wait and never sent.
  EXPECT_EQ(server_.Targets().size(), 1u);
  // A stop is no failure: no message, no summary, and the wait ended at its first step.
  EXPECT_EQ(Messages(), std::vector<Call>{});
  EXPECT_EQ(waitedMs_, 100u);
  ASSERT_FALSE(Progress().empty());
  EXPECT_EQ(Progress().back().text, "f.dat");
  EXPECT_EQ(Retries().size(), 1u);
}

TEST_P(BothModes, StopRequestEndsTheWait) {
  server_.Route("/f.dat", FaultResponse::Status(500, "Internal Server Error", "down"));
  RetryPolicy policy;
  int steps = 0;
  // The third 100 ms step sets the stop request, so the counter ends at 300.
  policy.sleep = [&](uint32_t ms) {
    waitedMs_ += ms;
    if (++steps == 3) host_.stop = true;
  };
  dl_.SetRetryPolicy(policy);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kStopped);
  EXPECT_EQ(server_.Targets().size(), 1u);
  EXPECT_EQ(Messages(), std::vector<Call>{});
  EXPECT_EQ(waitedMs_, 300u);
  // Meanwhile the host heard from the run at every step.
  EXPECT_GE(Progress().size(), 3u);
}

TEST_P(BothModes, NoRetriesWhenThePolicySaysNone) {
  server_.Route("/f.dat", FaultResponse::Status(503, "Service Unavailable", "down"));
  RetryPolicy none;
  // "none" parses into a policy without retries: a transient 503 then fails after a single
  // request.
  ASSERT_TRUE(ParseRetryDelays("none", &none));
  dl_.SetRetryPolicy(none);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  EXPECT_EQ(server_.Targets().size(), 1u);
  EXPECT_TRUE(Retries().empty());
}

// ---- resuming large files ----------------------------------------------------------------------------

std::string Md5Of(const std::string& data) {
  // 32 hexadecimal digits plus the terminating zero.
  char hex[33];
  Md5BufferHex(data.data(), static_cast<int32_t>(data.size()), hex);
  return hex;
}

// What the update client passes for a listed file with this content.
ExpectedFile Listed(const std::string& content) {
  // Size and digest both known, so a large file's broken transfer is kept and continued; the bound
  // is the wire bound for its size.
  ExpectedFile e;
  e.maxBytes = MaxWireBytesForContent(static_cast<uint32_t>(content.size()));
  e.size = static_cast<int64_t>(content.size());
  e.md5 = Md5Of(content);
  return e;
}

// A server with byte ranges and a strong tag for the body.
FaultResponse Served(const std::string& body, const std::string& etag = "\"v1\"") {
  // Byte ranges on; the ETag is added only when non-empty, so Served(b, "") carries no validator.
  FaultResponse r = FaultResponse::Ok(body);
  r.ranges = true;
  if (!etag.empty()) r.headers.emplace_back("ETag", etag);
  return r;
}

// Closes after `at` body bytes; KeptBytesCarryOverToTheNextRun shows the part file then holds
// exactly `at` bytes.
FaultResponse Cut(FaultResponse r, size_t at) {
  r.closeAfter = at;
  return r;
}

// kBig - kBreak is 3146505 - 2109497 = 1037008 bytes, what a continuation carries.
constexpr size_t kBig = 3 * 1024 * 1024 + 777;
constexpr size_t kBreak = 2 * 1024 * 1024 + 12345;

class Resume : public BothModes {
 protected:
  // Base SetUp runs first, so the fixture is whole even when mode 0 is skipped where its system
  // downloader cannot resume.
  void SetUp() override {
    BothModes::SetUp();
    if (!Socket() && !SystemDownloaderResumes()) GTEST_SKIP() << "this system downloader does not resume";
  }
  // The Range field with the CRLF on both sides, so it cannot match part of another field.
  std::string RangeLine(size_t from) const { return "\r\nRange: bytes=" + std::to_string(from) + "-\r\n"; }
  // Index-checked: a request that never came counts as not asked.
  bool Asked(size_t request, const std::string& text) const {
    const std::vector<std::string> r = server_.Requests();
    return request < r.size() && r[request].find(text) != std::string::npos;
  }
  // Fetches once with no retry, so that the transfer's kept bytes stay as a broken run
  // leaves them.
  Result FetchOnce(const char* name, const ExpectedFile& e) {
    RetryPolicy none;
    none.retries = 0;
    dl_.SetRetryPolicy(none);
    const Result r = dl_.DownloadFile(name, e);
    RetryPolicy policy;
    policy.sleep = [this](uint32_t ms) { waitedMs_ += ms; };
    dl_.SetRetryPolicy(policy);
    return r;
  }
};

TEST_P(Resume, BrokenTransferContinuesWithinTheRun) {
  const std::string body = Pattern(kBig);
  // The first answer is cut at kBreak, the second is whole.
  server_.RouteSequence("/maps/big.dat", {Cut(Served(body), kBreak), Served(body)});
  EXPECT_EQ(dl_.DownloadFile("maps/big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body) << ReadTemp().size() << " bytes";
  EXPECT_EQ(Messages(), std::vector<Call>{});
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_FALSE(Asked(0, "Range:"));
  // The retry asks from kBreak and names the first answer's tag in If-Range; the server then sends
  // only the rest.
  EXPECT_TRUE(Asked(1, RangeLine(kBreak))) << server_.Requests()[1];
  EXPECT_TRUE(Asked(1, "\r\nIf-Range: \"v1\"\r\n")) << server_.Requests()[1];
  EXPECT_EQ(server_.BodyBytesSent()[1], kBig - kBreak);
  // The host sees the whole file's progress, the kept bytes included.
  const Call last = Progress().back();
  EXPECT_EQ(last.record[0], static_cast<int32_t>(kBig));
  EXPECT_EQ(last.record[1], static_cast<int32_t>(kBig));
  // Nothing is left to continue.
  EXPECT_FALSE(Exists("Update.part"));
  // Neither the part file nor its record is left once the file is whole.
  EXPECT_FALSE(Exists("Update.part.inf"));
}

TEST_P(Resume, KeptBytesCarryOverToTheNextRun) {
  const std::string body = Pattern(kBig);
  server_.RouteSequence("/big.dat", {Cut(Served(body), kBreak), Served(body)});
  // The single try fails; no Update.tmp, and exactly kBreak bytes kept.
  EXPECT_EQ(FetchOnce("big.dat", Listed(body)), Result::kFailed);
  EXPECT_FALSE(TempExists());
  ASSERT_TRUE(Exists("Update.part"));
  EXPECT_EQ(fs::file_size(dir_.path() / "Update.part"), kBreak);
  std::ifstream in(dir_.path() / "Update.part.inf", std::ios::binary);
  PartialRecord record;
  // The record names the manifest key, the listed size and digest, and the server's tag.
  ASSERT_TRUE(ParsePartialRecord(std::string(std::istreambuf_iterator<char>(in), {}), &record));
  EXPECT_EQ(record.key, "big.dat");
  EXPECT_EQ(record.size, static_cast<int64_t>(kBig));
  EXPECT_EQ(record.md5, Md5Of(body));
  EXPECT_EQ(record.validator, "\"v1\"");

  // The next run: another downloader, the same game directory.
  FileDownloader next;
  next.SetReporter(&host_);
  next.SetGamePath(dir_.path().string());
  next.SetBaseUrl(server_.BaseUrl());
  next.SetMode(Mode());
  next.SetFiles(dl_.Files());
  EXPECT_EQ(next.DownloadFile("big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body);
  EXPECT_TRUE(Asked(1, RangeLine(kBreak)));
  EXPECT_EQ(server_.BodyBytesSent()[1], kBig - kBreak);
  EXPECT_FALSE(Exists("Update.part"));
}

struct SecondAnswer {
  const char* name;
  std::function<FaultResponse(const std::string& body)> make;  // what the server serves
  const char* ifRange;  // the If-Range the retry sends ("": no Range at all)
  bool rest;            // the second answer carries only the rest
};

class ResumeAnswers : public DownloadTest, public ::testing::WithParamInterface<std::tuple<int, SecondAnswer>> {
 protected:
  int Mode() const override { return std::get<0>(GetParam()); }
};

TEST_P(ResumeAnswers, AppendOrStartOver) {
  if (Mode() == 0 && !SystemDownloaderResumes()) GTEST_SKIP() << "this system downloader does not resume";
  const SecondAnswer& c = std::get<1>(GetParam());
  const std::string body = Pattern(kBig);
  FaultResponse first = c.make(body);
  // For ContentChanged the cut first answer is other content, kBig + 5 bytes under "v0"; the
  // retry's If-Range names "v0" while the server now tags "v1", and the whole body is expected
  // back.
  if (std::string(c.name) == "ContentChanged") first = Served(Pattern(kBig + 5), "\"v0\"");
  server_.RouteSequence("/big.dat", {Cut(first, kBreak), c.make(body)});
  EXPECT_EQ(dl_.DownloadFile("big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body) << ReadTemp().size() << " bytes";
  const std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // An empty ifRange means the retry must send no Range at all.
  if (*c.ifRange) {
    EXPECT_NE(requests[1].find("\r\nRange: bytes=" + std::to_string(kBreak) + "-\r\n"), std::string::npos)
        << requests[1];
    EXPECT_NE(requests[1].find(std::string("\r\nIf-Range: ") + c.ifRange + "\r\n"), std::string::npos)
        << requests[1];
  } else {
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << requests[1];
  }
  // kBig - kBreak when the continuation was accepted, all kBig bytes when the server started over.
  EXPECT_EQ(server_.BodyBytesSent()[1], c.rest ? kBig - kBreak : kBig);
}

const char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

const SecondAnswer kSecondAnswers[] = {
    {"StrongTag", [](const std::string& b) { return Served(b); }, "\"v1\"", true},
    {"LastModifiedOnly",
     [](const std::string& b) {
       // No ETag, only Last-Modified: the date serves as the validator.
       FaultResponse r = Served(b, "");
       r.headers.emplace_back("Last-Modified", kDate);
       return r;
     },
     kDate, true},
    {"WeakTagUsesTheDate",
     [](const std::string& b) {
       // A weak tag cannot validate a range, so the date is sent instead.
       FaultResponse r = Served(b, "W/\"v1\"");
       r.headers.emplace_back("Last-Modified", kDate);
       return r;
     },
     kDate, true},
    // The content changed on the server between the tries (its tag with it): the
    // server sends all of it, which replaces the kept bytes.
    {"ContentChanged", [](const std::string& b) { return Served(b, "\"v1\""); }, "\"v0\"", false},
    {"ServerWithoutRanges",
     [](const std::string& b) {
       FaultResponse r = Served(b);
       // The server ignores Range and sends everything; the kept bytes are replaced.
       r.ranges = false;
       return r;
     },
     "\"v1\"", false},
    // Nothing says which content the kept bytes are of: none are kept.
    {"NoValidator", [](const std::string& b) { return Served(b, ""); }, "", false},
};

INSTANTIATE_TEST_SUITE_P(Download, ResumeAnswers,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kSecondAnswers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Socket_" : "System_") +
                                  std::get<1>(info.param).name;
                         });

TEST_P(Resume, BytesOfAnotherEntryAreDiscarded) {
  const std::string body = Pattern(kBig);
  server_.RouteSequence("/big.dat", {Cut(Served(body), kBreak), Served(body)});
  EXPECT_EQ(FetchOnce("big.dat", Listed(body)), Result::kFailed);
  ASSERT_TRUE(Exists("Update.part"));
  // The manifest now lists other content under the key: the kept bytes are not its.
  ExpectedFile other = Listed(body);
  // A digest other than the record's: the kept bytes are dropped, the second request carries no
  // Range, and the whole body arrives.
  other.md5 = Md5Of("another release");
  EXPECT_EQ(dl_.DownloadFile("big.dat", other), Result::kArrived);
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_FALSE(Asked(1, "Range:"));
  EXPECT_TRUE(ReadTemp() == body);
}

TEST_P(Resume, SmallFilesAndUnlistedOnesKeepNothing) {
  // One byte under kMinResumableBytes: its cut first answer keeps nothing and the retry fetches it
  // whole.
  const std::string small = Pattern(kMinResumableBytes - 1);
  const std::string big = Pattern(kBig);
  server_.RouteSequence("/small.dat", {Cut(Served(small), 500000), Served(small)});
  server_.RouteSequence("/big.dat", {Cut(Served(big), kBreak), Served(big)});
  EXPECT_EQ(dl_.DownloadFile("small.dat", Listed(small)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == small);
  // Known by its bound alone (a server file such as the manifest): nothing to check kept
  // bytes against.
  EXPECT_EQ(dl_.DownloadFile("big.dat", kMaxDownloadBytes), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == big);
  // No request in the test carried a Range, and no part file remains.
  for (const std::string& r : server_.Requests()) EXPECT_EQ(r.find("Range:"), std::string::npos) << r;
  EXPECT_FALSE(Exists("Update.part"));
}

TEST_P(Resume, KeptBytesCountTowardTheSizeBound) {
  // The file may have one byte less than the server sends.  The rest alone fits the
  // bound; with the kept bytes it does not, whether the rest's length is announced or
  // only seen as it arrives (chunked).
  for (FaultResponse::Framing framing : {FaultResponse::Framing::kContentLength, FaultResponse::Framing::kChunked}) {
    SCOPED_TRACE(framing == FaultResponse::Framing::kChunked ? "chunked" : "announced");
    const std::string body = Pattern(kBig);
    FaultResponse rest = Served(body);
    rest.framing = framing;
    rest.chunkSize = 65536;
    server_.RouteSequence("/big.dat", {Cut(Served(body), kBreak), rest});
    EXPECT_EQ(FetchOnce("big.dat", Listed(body)), Result::kFailed);
    ASSERT_TRUE(Exists("Update.part"));
    // Drops the first fetch's messages so only the bounded fetch's are compared.
    host_.calls.clear();
    ExpectedFile e = Listed(body);
    // One byte less than the file: the rest alone, 1037008 bytes, fits; kept plus rest, kBig, does
    // not.
    e.maxBytes = static_cast<int64_t>(kBig) - 1;
    EXPECT_EQ(dl_.DownloadFile("big.dat", e), Result::kFailed);
    // The last request is the continuation from kBreak; it fails on "Download too large" alone.
    EXPECT_TRUE(Asked(server_.Requests().size() - 1, RangeLine(kBreak)));
    EXPECT_EQ(Messages(), std::vector<Call>{Msg(301, "Download too large : big.dat.")});
    // Bytes past the bound are nothing to continue.
    EXPECT_FALSE(Exists("Update.part"));
    EXPECT_FALSE(TempExists());
  }
}

TEST_P(Resume, WholeFileKeptNeedsNothingMore) {
  // A run killed after the last byte, before the file was moved into place.
  const std::string body = Pattern(kBig);
  PartialRecord record;
  // A record and part file for the whole content, as a run stopped between the last byte and the
  // move leaves them.
  record.key = "big.dat";
  record.size = static_cast<int64_t>(kBig);
  record.md5 = Md5Of(body);
  record.validator = "\"v1\"";
  { std::ofstream(dir_.path() / "Update.part", std::ios::binary) << body; }
  { std::ofstream(dir_.path() / "Update.part.inf", std::ios::binary) << FormatPartialRecord(record); }
  server_.Route("/big.dat", Served(body));
  EXPECT_EQ(dl_.DownloadFile("big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body);
  // The request asks from kBig, the file's end; the server sends no body bytes and Update.tmp
  // comes from the kept ones.
  EXPECT_TRUE(Asked(0, RangeLine(kBig)));
  EXPECT_EQ(server_.BodyBytesSent(), std::vector<size_t>{0});
  EXPECT_FALSE(Exists("Update.part"));
}

TEST_P(Resume, ContinuationThatDoesNotFitStartsOver) {
  // A server that answers the range with the wrong bytes: the kept ones go, and the
  // whole file is asked for at once.
  const std::string body = Pattern(kBig);
  FaultResponse wrong;
  // A 206 whose Content-Range starts at 0 although the request asked from kBreak: these bytes do
  // not continue the kept ones.
  wrong.rawHeader = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(kBig) +
                    "\r\nContent-Range: bytes 0-" + std::to_string(kBig - 1) + "/" + std::to_string(kBig) +
                    "\r\nETag: \"v1\"\r\n\r\n";
  wrong.body = body;
  // Three answers: the cut one, the mismatched range, and the full one fetched without Range.
  server_.RouteSequence("/big.dat", {Cut(Served(body), kBreak), wrong, Served(body)});
  EXPECT_EQ(dl_.DownloadFile("big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body);
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_TRUE(Asked(1, RangeLine(kBreak)));
  EXPECT_FALSE(Asked(2, "Range:"));
}

TEST_P(Resume, StoppedTransferIsKeptForTheNextRun) {
  const std::string body = Pattern(kBig);
  server_.Route("/big.dat", Served(body));
  host_.stopWhenReceived = 100000;  // the player stops once some bytes are in
  EXPECT_EQ(dl_.DownloadFile("big.dat", Listed(body)), Result::kStopped);
  ASSERT_TRUE(Exists("Update.part"));
  ASSERT_TRUE(Exists("Update.part.inf"));
  // Whatever its exact length, what was kept is where the next fetch's Range starts.
  const uintmax_t kept = fs::file_size(dir_.path() / "Update.part");
  EXPECT_GE(kept, 100000u);
  EXPECT_LE(kept, kBig);  // libcurl may have all of it before its next report
  host_.stopWhenReceived = -1;
  EXPECT_EQ(dl_.DownloadFile("big.dat", Listed(body)), Result::kArrived);
  EXPECT_TRUE(ReadTemp() == body);
  EXPECT_TRUE(Asked(1, RangeLine(kept)));
  // The installation is complete: the client drops whatever is left to continue.
  dl_.DiscardPartial();
  EXPECT_FALSE(Exists("Update.part"));
  EXPECT_FALSE(Exists("Update.part.inf"));
}

INSTANTIATE_TEST_SUITE_P(Download, Resume, ::testing::Values(0, 1), ModeName);

// ---- addresses -------------------------------------------------------------------------------------

TEST_P(BothModes, Ipv6LiteralUrl) {
  // A server on the IPv6 loopback; the test is skipped where none can listen.
  FaultHttpServer v6(120000, true);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.Route("/f.dat", FaultResponse::Ok("over IPv6"));
  dl_.SetBaseUrl(v6.BaseUrl());
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "over IPv6");
  ASSERT_EQ(v6.Requests().size(), 1u);
  if (Socket()) {
    // An IPv6 literal goes into Host in brackets, with the port after them.
    EXPECT_NE(v6.Requests()[0].find("\r\nHost:[::1]:" + std::to_string(v6.port()) + "\r\n"), std::string::npos)
        << v6.Requests()[0];
  }
}

TEST_F(SocketMode, RedirectToAnotherHostAndFamily) {
  FaultHttpServer v6(120000, true);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.Route("/mirror/f.dat", FaultResponse::Ok("from the mirror"));
  // A 307 to the IPv6 server: another host and address family than the first request.
  server_.Route("/f.dat", FaultResponse::Redirect(307, v6.BaseUrl() + "mirror/f.dat"));
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "from the mirror");
}

TEST_F(SocketMode, NameWithSeveralAddressesTriesEachInTurn) {
  // "localhost" names ::1 and 127.0.0.1 on most systems; the server listens on the one
  // the system does not prefer, so the first address tried fails.
  std::vector<plat::SocketAddress> addresses;
  // Needs localhost to resolve to two addresses of different families; the server listens only on
  // the second, so the first connect fails and the client must go on.
  if (!plat::ResolveHost("localhost", 80, &addresses) || addresses.size() < 2 ||
      addresses[0].family == addresses[1].family) {
    GTEST_SKIP() << "localhost has no second address of another family here";
  }
  // A ':' in the address text marks IPv6.
  const bool secondIsV6 = plat::AddressText(addresses[1]).find(':') != std::string::npos;
  FaultHttpServer second(120000, secondIsV6);
  if (!second.ok()) GTEST_SKIP() << "cannot listen on " << plat::AddressText(addresses[1]);
  second.Route("/f.dat", FaultResponse::Ok("second address"));
  dl_.SetBaseUrl("http://localhost:" + std::to_string(second.port()) + "/");
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kArrived);
  EXPECT_EQ(ReadTemp(), "second address");
  ASSERT_EQ(second.Requests().size(), 1u);
  // Host keeps the name from the URL, not the address connected to.
  EXPECT_NE(second.Requests()[0].find("\r\nHost:localhost:" + std::to_string(second.port()) + "\r\n"),
            std::string::npos);

  // With nothing listening, the failure names every address tried.
  const uint16_t port = second.port();
  // With the server stopped and no retries, the single try fails.
  second.Stop();
  host_.calls.clear();
  RetryPolicy none;
  none.retries = 0;
  dl_.SetRetryPolicy(none);
  EXPECT_EQ(dl_.DownloadFile("f.dat"), Result::kFailed);
  (void)port;
  const std::vector<Call> messages = Messages();
  ASSERT_FALSE(messages.empty());
  // The first message lists both addresses in the order they were resolved and tried.
  EXPECT_EQ(messages[0].text, "Run connect(" + plat::AddressText(addresses[0]) + ", " +
                                  plat::AddressText(addresses[1]) + ") Error!");
}

}  // namespace
}  // namespace pw
