// Resuming large files as the update client drives the downloader: the client hands
// each listed file's size and digest down, an interrupted transfer keeps its bytes
// within the run and across runs, the digest check still guards the result, and kept
// bytes that belong to no current manifest entry are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/retry_policy.h"
#include "download/url_fetch.h"
#include "manifest/key_rules.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/fault_http_server.h"
#include "tests/support/temp_dir.h"
#include "tools/patchwell/release.h"
#include "update/update_client.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::FaultHttpServer;
using test::FaultResponse;

// The launcher: answers 101 with the game directory and the server, records the codes
// and the messages.
struct Launcher {
  static inline std::string gameDir;
  static inline std::string baseUrl;
  static inline std::vector<int> codes;
  static inline std::vector<std::string> messages;

  static int Callback(int code, char* a, char* b) {
    codes.push_back(code);
    if (code == PW_CODE_GET_SETTINGS) {
      std::snprintf(a, 255, "%s", gameDir.c_str());
      std::snprintf(b, 255, "%s", baseUrl.c_str());
    } else if (code == PW_CODE_MESSAGE) {
      messages.push_back(b);
    }
    return 0;
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Md5Of(const std::string& data) {
  char hex[33];
  Md5BufferHex(data.data(), static_cast<int32_t>(data.size()), hex);
  return hex;
}

constexpr size_t kBig = 2 * 1024 * 1024 + 4321;
constexpr size_t kBreak = 1536 * 1024 + 99;

class UpdateResume : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    fs::create_directories(tmp_.file("src"));
    fs::create_directories(tmp_.file("game"));
    Launcher::gameDir = tmp_.file("game");
    Launcher::baseUrl = server_.BaseUrl();
  }
  void TearDown() override { plat::SetEnvironment(kRetryDelaysVariable, nullptr); }

  bool Resumes() const { return GetParam() != 0 || SystemDownloaderResumes(); }

  // Publishes the game tree and serves every published file with byte ranges and its
  // digest as its tag; `first` (if any) answers the first request for big.bin.
  void Publish(const std::string& big, const FaultResponse* first = nullptr) {
    std::ofstream(tmp_.file("src/big.bin"), std::ios::binary) << big;
    std::ofstream(tmp_.file("src/small.txt"), std::ios::binary) << "a small file\n";
    std::string error;
    fs::remove_all(tmp_.file("srv"));
    ASSERT_TRUE(tool::BuildRelease(tmp_.file("src"), tmp_.file("srv"), -1, &error)) << error;
    for (const char* name : {"Update.txt", "NewVer.dat", "big.bin", "small.txt"}) {
      FaultResponse r = FaultResponse::Ok(Slurp(tmp_.file(std::string("srv/") + name)));
      r.ranges = true;
      r.headers.emplace_back("ETag", "\"" + Md5Of(r.body) + "\"");
      if (first && std::strcmp(name, "big.bin") == 0) {
        FaultResponse cut = r;
        cut.closeAfter = first->closeAfter;
        cut.resetOnClose = first->resetOnClose;
        server_.RouteSequence("/big.bin", {cut, r});
      } else {
        server_.Route(std::string("/") + name, r);
      }
    }
  }

  // One update run with the given back-off list ("none": no retry).
  int Run(const char* delays) {
    plat::SetEnvironment(kRetryDelaysVariable, delays);
    Launcher::codes.clear();
    Launcher::messages.clear();
    UpdateClient2 client;
    client.Run(&Launcher::Callback, GetParam());
    return client.State();
  }

  // The requests for big.bin, in order.
  std::vector<std::string> BigRequests() const {
    std::vector<std::string> out;
    for (const std::string& r : server_.Requests()) {
      if (r.compare(0, 13, "GET /big.bin ") == 0) out.push_back(r);
    }
    return out;
  }
  size_t LastBigBodyBytes() const {
    const std::vector<std::string> targets = server_.Targets();
    const std::vector<size_t> sent = server_.BodyBytesSent();
    size_t last = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i] == "/big.bin") last = sent[i];
    }
    return last;
  }
  bool Has(const char* name) const { return fs::exists(fs::path(tmp_.file("game")) / name); }
  std::string Installed(const char* name) const { return Slurp(fs::path(tmp_.file("game")) / name); }

  test::TempDir tmp_;
  FaultHttpServer server_;
};

TEST_P(UpdateResume, BrokenTransferOfALargeFileContinuesWithinTheRun) {
  const std::string big = test::RandomBytes(kBig, 7);
  FaultResponse cut;
  cut.closeAfter = kBreak;
  cut.resetOnClose = true;
  Publish(big, &cut);
  EXPECT_EQ(Run("0,0,0"), PW_STATE_UP_TO_DATE);
  EXPECT_TRUE(Installed("big.bin") == big);
  EXPECT_EQ(Launcher::messages, std::vector<std::string>{});
  const std::vector<std::string> requests = BigRequests();
  ASSERT_EQ(requests.size(), 2u);
  if (Resumes()) {
    // A reset may drop bytes that had arrived but were not read yet: the rest starts
    // where the kept bytes end, somewhere up to the break.
    const size_t at = requests[1].find("\r\nRange: bytes=");
    ASSERT_NE(at, std::string::npos) << requests[1];
    const size_t from = std::stoul(requests[1].substr(at + 15));
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, kBreak);
    EXPECT_NE(requests[1].find("\r\nIf-Range: \"" + Md5Of(big) + "\"\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(LastBigBodyBytes(), kBig - from);
  } else {
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
  }
  EXPECT_FALSE(Has(kPartialDownload));
  EXPECT_FALSE(Has(kPartialRecord));
}

TEST_P(UpdateResume, KeptBytesCarryOverToTheNextRun) {
  const std::string big = test::RandomBytes(kBig, 8);
  FaultResponse cut;
  cut.closeAfter = kBreak;
  Publish(big, &cut);
  // No retry: the run ends at the broken transfer, as one whose player gave up would.
  EXPECT_EQ(Run("none"), PW_STATE_ABORTED);
  EXPECT_EQ(Has(kPartialDownload), Resumes());
  EXPECT_EQ(Has(kPartialRecord), Resumes());

  EXPECT_EQ(Run("none"), PW_STATE_UP_TO_DATE);
  EXPECT_TRUE(Installed("big.bin") == big);
  const std::vector<std::string> requests = BigRequests();
  ASSERT_EQ(requests.size(), 2u);
  if (Resumes()) {
    EXPECT_NE(requests[1].find("\r\nRange: bytes=" + std::to_string(kBreak) + "-\r\n"), std::string::npos)
        << requests[1];
    EXPECT_EQ(LastBigBodyBytes(), kBig - kBreak);
  }
  EXPECT_FALSE(Has(kPartialDownload));
  EXPECT_FALSE(Has(kPartialRecord));
}

TEST_P(UpdateResume, KeptBytesOfAnOlderReleaseAreDropped) {
  const std::string old = test::RandomBytes(kBig, 9);
  FaultResponse cut;
  cut.closeAfter = kBreak;
  Publish(old, &cut);
  EXPECT_EQ(Run("none"), PW_STATE_ABORTED);
  // A new release replaces big.bin (same size, other content) before the next run.
  std::string fresh = old;
  fresh[10] = static_cast<char>(fresh[10] ^ 0x5A);
  Publish(fresh);
  EXPECT_EQ(Run("none"), PW_STATE_UP_TO_DATE);
  EXPECT_TRUE(Installed("big.bin") == fresh);
  const std::vector<std::string> requests = BigRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << requests[1];
  EXPECT_FALSE(Has(kPartialDownload));
}

TEST_P(UpdateResume, KeptBytesThatMatchNothingGoWhenTheInstallationIsCurrent) {
  const std::string big = test::RandomBytes(kBig, 10);
  FaultResponse cut;
  cut.closeAfter = kBreak;
  Publish(big, &cut);
  EXPECT_EQ(Run("none"), PW_STATE_ABORTED);
  if (!Resumes()) GTEST_SKIP() << "nothing is kept by this system downloader";
  ASSERT_TRUE(Has(kPartialDownload));
  // The release drops big.bin: no transfer ever asks for the kept bytes again.
  fs::remove(tmp_.file("src/big.bin"));
  std::string error;
  fs::remove_all(tmp_.file("srv"));
  ASSERT_TRUE(tool::BuildRelease(tmp_.file("src"), tmp_.file("srv"), -1, &error)) << error;
  for (const char* name : {"Update.txt", "NewVer.dat", "small.txt"}) {
    server_.Route(std::string("/") + name, FaultResponse::Ok(Slurp(tmp_.file(std::string("srv/") + name))));
  }
  EXPECT_EQ(Run("none"), PW_STATE_UP_TO_DATE);
  EXPECT_FALSE(Has(kPartialDownload));
  EXPECT_FALSE(Has(kPartialRecord));
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateResume, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param ? "Socket" : "System"); });

}  // namespace
}  // namespace pw
