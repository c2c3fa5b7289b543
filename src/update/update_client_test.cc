#include "update/update_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/retry_policy.h"
#include "platform/platform.h"
#include "support/report.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

// Runs here end at a closed port, whose download is tried again: counted, not waited for.
[[maybe_unused]] const bool kRetriesDoNotWait = plat::SetEnvironment(kRetryDelaysVariable, "0,0,0");

// A host that answers code 101 with a prepared game directory and base URL and
// records every call.  The base URL points at a closed loopback port, so a run that
// gets past 101 ends at its first download.
struct FakeHost {
  static inline std::string gameDir;
  static inline std::string baseUrl;
  static inline int answer101 = 0;
  static inline std::vector<int> codes;
  static inline bool buffersWereZero = false;
  static inline std::string cwdDuringRun;
  // Code 102: what the host writes (nothing by default, as a host that does not know
  // the code), what it answers, and what it was handed.
  static inline std::string trustText;
  static inline int answer102 = 0;
  static inline bool keyBufferWasZero = false;
  static inline intptr_t keyBufferSize = 0;
  static inline std::vector<std::string> messages;  // "<detail> <text>" of every 301

  static int Callback(int code, char* a, char* b) {
    codes.push_back(code);
    if (code == PW_CODE_GET_SETTINGS) {
      buffersWereZero = true;
      for (int i = 0; i < 255; ++i) buffersWereZero = buffersWereZero && a[i] == 0 && b[i] == 0;
      std::memcpy(a, gameDir.data(), gameDir.size());
      std::memcpy(b, baseUrl.data(), baseUrl.size());
      return answer101;
    }
    if (code == PW_CODE_GET_TRUSTED_KEYS) {
      keyBufferSize = reinterpret_cast<intptr_t>(b);
      keyBufferWasZero = true;
      for (int i = 0; i < PW_TRUSTED_KEYS_SIZE; ++i) keyBufferWasZero = keyBufferWasZero && a[i] == 0;
      std::memcpy(a, trustText.data(), std::min<size_t>(trustText.size(), PW_TRUSTED_KEYS_SIZE));
      return answer102;
    }
    if (code == PW_CODE_MESSAGE) messages.push_back(std::to_string(reinterpret_cast<intptr_t>(a)) + " " + b);
    char cwd[512];
    if (cwdDuringRun.empty() && plat::GetCurrentDir(cwd, sizeof cwd)) cwdDuringRun = cwd;
    return 0;
  }
  static void Reset(const std::string& dir, const std::string& url, int answer = 0) {
    gameDir = dir;
    baseUrl = url;
    answer101 = answer;
    codes.clear();
    buffersWereZero = false;
    cwdDuringRun.clear();
    trustText.clear();
    answer102 = 0;
    keyBufferWasZero = false;
    keyBufferSize = 0;
    messages.clear();
  }
};

std::string Cwd() {
  char buf[512];
  return plat::GetCurrentDir(buf, sizeof buf) ? buf : "";
}

TEST(UpdateClientTest, NullCallbackDoesNothing) {
  const std::string before = Cwd();
  UpdateClient2 client;
  client.Run(nullptr, 1);
  EXPECT_EQ(before, Cwd());
  EXPECT_TRUE(client.GameDir().empty());
  EXPECT_EQ(nullptr, g_pCallback);
}

TEST(UpdateClientTest, NonzeroAnswerTo101EndsTheRunAtOnce) {
  test::TempDir tmp;
  FakeHost::Reset(tmp.str(), "http://127.0.0.1:1/", 1);
  const std::string before = Cwd();
  UpdateClient2 client;
  client.Run(&FakeHost::Callback, 1);
  EXPECT_EQ(std::vector<int>{PW_CODE_GET_SETTINGS}, FakeHost::codes);
  EXPECT_TRUE(FakeHost::buffersWereZero);
  EXPECT_EQ(before, Cwd());
  EXPECT_FALSE(plat::Exists(tmp.file("UpdateLog.txt").c_str()));
  EXPECT_EQ(nullptr, g_pCallback);
}

TEST(UpdateClientTest, RunTakesSettingsAndRestoresTheCurrentDirectory) {
  test::TempDir tmp;
  FakeHost::Reset(tmp.str(), "http://127.0.0.1:1/game");
  const std::string before = Cwd();
  UpdateClient2 client;
  client.Run(&FakeHost::Callback, 7);
  EXPECT_EQ(before, Cwd());
  EXPECT_EQ(tmp.str(), client.GameDir());
  EXPECT_EQ("http://127.0.0.1:1/game/", client.BaseUrl());
  EXPECT_EQ(7, client.Mode());
  EXPECT_STREQ("tobranekilvasume", client.Key());
  EXPECT_TRUE(FakeHost::buffersWereZero);
  EXPECT_EQ(nullptr, g_pCallback);
}

TEST(UpdateClientTest, GameDirectoryAndBaseUrlNormalisation) {
  test::TempDir tmp;
  struct Case {
    std::string dirSuffix, wantDirSuffix, url, wantUrl;
  } cases[] = {
      {"\\", "", "http://127.0.0.1:1/a", "http://127.0.0.1:1/a/"},
      {"\\\\", "\\", "http://127.0.0.1:1/a/", "http://127.0.0.1:1/a/"},
      {"/", "/", "", ""},
      {"", "", "http://127.0.0.1:1", "http://127.0.0.1:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirSuffix + " " + c.url);
    FakeHost::Reset(tmp.str() + c.dirSuffix, c.url);
    UpdateClient2 client;
    client.Run(&FakeHost::Callback, 1);
    EXPECT_EQ(tmp.str() + c.wantDirSuffix, client.GameDir());
    EXPECT_EQ(c.wantUrl, client.BaseUrl());
  }
}

TEST(UpdateClientTest, HostTextFillingTheWholeBufferIsNotOverread) {
  // 255 bytes without a terminating NUL: the client must stop at the buffer's end.
  FakeHost::Reset(std::string(255, 'd'), std::string(255, 'u'));
  UpdateClient2 client;
  client.Run(&FakeHost::Callback, 1);
  EXPECT_EQ(std::string(255, 'd'), client.GameDir());
  EXPECT_EQ(std::string(255, 'u') + "/", client.BaseUrl());
}

TEST(UpdateClientTest, RelativeGameDirectoryKeepsItsFilesInside) {
  test::TempDir tmp;
  tmp.Write("game/.keep", "");
  const std::string before = Cwd();
  ASSERT_EQ(0, plat::ChangeDir(tmp.str().c_str()));
  FakeHost::Reset("game", "http://127.0.0.1:1/");
  UpdateClient2 client;
  client.Run(&FakeHost::Callback, 1);
  EXPECT_EQ(tmp.str(), Cwd());
  plat::ChangeDir(before.c_str());
  // The run's log is in the game directory, not in a "game" directory inside it.
  EXPECT_TRUE(plat::Exists(tmp.file("game/UpdateLog.txt").c_str()));
  EXPECT_FALSE(plat::Exists(tmp.file("game/game").c_str()));
}

TEST(UpdateClientTest, MissingGameDirectoryIsReportedAndNothingIsWritten) {
  test::TempDir tmp;
  const std::string missing = tmp.file("no-such-dir");
  FakeHost::Reset(missing, "http://127.0.0.1:1/");
  static std::vector<std::string> texts;
  texts.clear();
  auto callback = [](int code, char* a, char* b) -> int {
    if (code == PW_CODE_MESSAGE) {
      texts.push_back(std::to_string(reinterpret_cast<intptr_t>(a)) + " " + b);
    }
    return FakeHost::Callback(code, a, b);
  };
  const std::string before = Cwd();
  UpdateClient2 client;
  client.Run(callback, 1);
  EXPECT_EQ(before, Cwd());
  EXPECT_EQ(std::vector<std::string>{"203 Can't open game directory : " + missing + ".\n"}, texts);
  EXPECT_EQ(PW_STATE_ABORTED, client.State());
  EXPECT_FALSE(plat::Exists("UpdateLog.txt")) << "the log went to the launcher's directory";
  EXPECT_FALSE(plat::Exists(missing.c_str()));
}

TEST(UpdateClientTest, TrustedKeysAreAskedOnceRightAfterTheSettings) {
  // A host that does not know code 102 leaves its buffer empty, whatever it answers: the
  // run goes on unsigned and tries its first download (here: no server).
  test::TempDir tmp;
  for (int answer : {0, 1, -1}) {
    SCOPED_TRACE(answer);
    FakeHost::Reset(tmp.str(), "http://127.0.0.1:1/");
    FakeHost::answer102 = answer;
    UpdateClient2 client;
    client.Run(&FakeHost::Callback, 1);
    ASSERT_GE(FakeHost::codes.size(), 3u);
    EXPECT_EQ(PW_CODE_GET_SETTINGS, FakeHost::codes[0]);
    EXPECT_EQ(PW_CODE_GET_TRUSTED_KEYS, FakeHost::codes[1]);
    EXPECT_EQ(1, std::count(FakeHost::codes.begin(), FakeHost::codes.end(), PW_CODE_GET_TRUSTED_KEYS));
    EXPECT_TRUE(FakeHost::keyBufferWasZero);
    EXPECT_EQ(PW_TRUSTED_KEYS_SIZE, FakeHost::keyBufferSize);
    ASSERT_FALSE(FakeHost::messages.empty());
    for (const std::string& m : FakeHost::messages) {
      EXPECT_NE(0u, m.rfind(std::to_string(PW_DETAIL_RELEASE_NOT_TRUSTED) + " ", 0)) << m;
    }
    EXPECT_EQ(std::string::npos, tmp.Read("UpdateLog.txt").find("Release not trusted")) << tmp.Read("UpdateLog.txt");
  }
}

TEST(UpdateClientTest, TrustTextThatIsNotKeysEndsTheRunBeforeAnyDownload) {
  test::TempDir tmp;
  const std::string privateKey =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUarYKYS20a22S8xp\n"
      "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"a private key", privateKey, "key 1 is a private key"},
      {"the whole buffer without a terminator", std::string(PW_TRUSTED_KEYS_SIZE, 'A'), "unexpected text where key 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.Write("UpdateLog.txt", "");
    FakeHost::Reset(tmp.str(), "http://127.0.0.1:1/");
    FakeHost::trustText = c.text;
    UpdateClient2 client;
    client.Run(&FakeHost::Callback, 1);
    // One message, the refusal: no download was tried (it would fail to connect).
    ASSERT_EQ(1u, FakeHost::messages.size());
    const std::string& m = FakeHost::messages[0];
    EXPECT_EQ(0u, m.rfind(std::to_string(PW_DETAIL_RELEASE_NOT_TRUSTED) +
                              " Release not trusted : the launcher's trusted keys cannot be read: ",
                          0))
        << m;
    EXPECT_NE(std::string::npos, m.find(c.reason)) << m;
    EXPECT_EQ('\n', m.back());
    EXPECT_EQ(PW_STATE_ABORTED, client.State());
    const std::string log = tmp.Read("UpdateLog.txt");
    EXPECT_NE(std::string::npos, log.find("Release not trusted : ")) << log;
    EXPECT_NE(std::string::npos, log.find("Update Exit Code:4")) << log;
    EXPECT_EQ((std::vector<int>{PW_CODE_GET_SETTINGS, PW_CODE_GET_TRUSTED_KEYS, PW_CODE_MESSAGE}), FakeHost::codes);
  }
}

// A host that starts a second update from inside its callback.
struct Nested {
  static inline std::vector<int> innerCodes;
  static inline bool started = false;
  static int Inner(int code, char*, char*) {
    innerCodes.push_back(code);
    return 0;
  }
  static int Outer(int code, char* a, char* b) {
    if (code == PW_CODE_MESSAGE && !started) {
      started = true;
      UpdateClient2 nested;
      nested.Run(&Inner, 1);
      EXPECT_FALSE(nested.HasCallback());
    }
    return FakeHost::Callback(code, a, b);
  }
};

TEST(UpdateClientTest, ARunStartedFromInsideARunDoesNothing) {
  // A host that starts a second update from its own callback would have two runs share
  // the current directory and the process-wide file manager: the second returns at once.
  test::TempDir tmp;
  FakeHost::Reset(tmp.str(), "http://127.0.0.1:1/");
  Nested::innerCodes.clear();
  Nested::started = false;
  UpdateClient2 client;
  client.Run(&Nested::Outer, 1);
  EXPECT_TRUE(Nested::started) << "the run sent no message to start the nested run from";
  EXPECT_TRUE(Nested::innerCodes.empty()) << "the nested run asked its host for settings";
  EXPECT_EQ(nullptr, g_pCallback);
}

TEST(UpdateClientTest, StopAbortsTheRun) {
  UpdateClient2 client;
  EXPECT_TRUE(client.Stop());
  EXPECT_EQ(PW_STATE_ABORTED, client.State());
}

}  // namespace
}  // namespace pw
