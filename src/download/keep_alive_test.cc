// One connection for the files of a run: the downloader keeps the connection a response
// left open and sends the next file's request over it, opens a new one (without a
// failure, a retry or a message) when the server let the kept one go, and never reuses a
// connection whose body did not end where its framing said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "download/url_fetch.h"
#include "platform/platform.h"
#include "support/report.h"
#include "tests/support/fault_http_server.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::FaultHttpServer;
using test::FaultResponse;
using test::TempDir;
using After = FaultResponse::After;
using Result = FileDownloader::Result;

// A reporter that keeps what a host would see (messages, failures), the log, and can
// stop a transfer once a progress report shows enough bytes.
class Recorder : public RunReporter {
 public:
  int Message(int detail, const char* text) override {
    messages.push_back(std::to_string(detail) + " " + text);
    return 0;
  }
  void Log(const char* text) override { log.push_back(text); }
  int DownloadProgress(const char*, const DownloadFigures& f) override {
    return stopAtBytes >= 0 && f.received >= stopAtBytes ? 1 : 0;
  }
  void DownloadFailed() override { messages.push_back("302"); }
  int ScanProgress(uint32_t, uint32_t) override { return 0; }
  bool StopRequested() const override { return false; }

  std::vector<std::string> messages;
  std::vector<std::string> log;
  int32_t stopAtBytes = -1;
};

std::string Body(int file, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7u + static_cast<uint32_t>(file) * 7919u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Name(int file) { return "f" + std::to_string(file) + ".dat"; }

class KeepAlive : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(plat::GetCurrentDir(savedDir_, sizeof savedDir_));
    ASSERT_EQ(plat::ChangeDir(dir_.path().string().c_str()), 0);
    dl_.SetReporter(&host_);
    dl_.SetGamePath(dir_.path().string());
    dl_.SetBaseUrl(server_.BaseUrl());
    dl_.SetReceiveTimeout(5000);
    dl_.SetMode(GetParam());
    dl_.SetFiles(DownloadFiles{"Update.tmp", "Update.part", "Update.part.inf"});
    RetryPolicy policy;
    policy.sleep = [](uint32_t) {};
    dl_.SetRetryPolicy(policy);
  }
  void TearDown() override { plat::ChangeDir(savedDir_); }

  bool Socket() const { return GetParam() != 0; }
  // Whether this mode keeps connections where the test can count them.
  bool Shares() const { return Socket() || SystemDownloaderSharesConnections(); }

  std::string ReadTemp() const {
    std::ifstream in(dir_.path() / "Update.tmp", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Fetches file `i` and checks it arrived whole.
  void Fetch(int i, size_t size) {
    ASSERT_EQ(dl_.DownloadFile(Name(i).c_str()), Result::kArrived) << Name(i) << ": " << Said();
    EXPECT_TRUE(ReadTemp() == Body(i, size)) << Name(i) << ": " << ReadTemp().size() << " bytes";
  }
  // Everything the host and the log heard, for failure reports.
  std::string Said() const {
    std::string all;
    for (const std::string& m : host_.messages) all += "[" + m + "] ";
    for (const std::string& l : host_.log) all += "{" + l + "} ";
    return all;
  }
  std::vector<std::string> Retries() const {
    std::vector<std::string> out;
    for (const std::string& l : host_.log) {
      if (l.compare(0, 6, "Retry ") == 0) out.push_back(l);
    }
    return out;
  }

  TempDir dir_;
  FaultHttpServer server_;
  Recorder host_;
  FileDownloader dl_;
  char savedDir_[1024] = {};
};

std::string ModeName(const ::testing::TestParamInfo<int>& info) { return info.param ? "Socket" : "System"; }

// How a server ends (or keeps) its connections, and what that costs a run of files.
struct ServerCase {
  const char* name;
  // The response serving `body`.
  FaultResponse (*make)(const std::string& body);
  int connections;  // for kFiles files
  int requests;     // requests the server saw (a dropped one counts)
};

constexpr int kFiles = 4;

FaultResponse With(const std::string& body, After after) {
  FaultResponse r = FaultResponse::Ok(body);
  r.after = after;
  return r;
}

FaultResponse Raw(const std::string& body, const std::string& statusAndFields) {
  FaultResponse r = FaultResponse::Ok(body);
  r.rawHeader = statusAndFields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r;
}

const ServerCase kServerCases[] = {
    {"KeptOpen", [](const std::string& b) { return With(b, After::kKeepOpen); }, 1, kFiles},
    {"Chunked",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.framing = FaultResponse::Framing::kChunked;
       r.chunkSize = 700;
       return r;
     },
     1, kFiles},
    {"CloseAnnounced", [](const std::string& b) { return With(b, After::kCloseAnnounced); }, kFiles, kFiles},
    {"ClosedAfterEachAnswer", [](const std::string& b) { return With(b, After::kClose); }, kFiles, kFiles},
    // The kept connection dies as the next request arrives: that request is sent again
    // over a new connection.
    {"ClosedAtTheNextRequest", [](const std::string& b) { return With(b, After::kCloseOnNextRequest); },
     kFiles, 2 * kFiles - 1},
    {"ResetAtTheNextRequest", [](const std::string& b) { return With(b, After::kResetOnNextRequest); },
     kFiles, 2 * kFiles - 1},
    // A body that ends with the close is never followed by another request.
    {"BodyEndsAtClose",
     [](const std::string& b) {
       FaultResponse r = FaultResponse::Ok(b);
       r.framing = FaultResponse::Framing::kNone;
       return r;
     },
     kFiles, kFiles},
    // HTTP/1.0 keeps a connection only when it says so; this server leaves it open
    // either way, so only the client's reading decides.
    {"Http10", [](const std::string& b) { return Raw(b, "HTTP/1.0 200 OK\r\n"); }, kFiles, kFiles},
    {"Http10KeepAlive", [](const std::string& b) { return Raw(b, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"); },
     1, kFiles},
    {"Http11ConnectionCloseToken",
     [](const std::string& b) { return Raw(b, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\n"); }, kFiles,
     kFiles},
};

TEST_P(KeepAlive, ServerBehavioursCostConnectionsButNeverAFailure) {
  for (const ServerCase& c : kServerCases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server;
    ASSERT_TRUE(server.ok());
    dl_.SetBaseUrl(server.BaseUrl());
    for (int i = 0; i < kFiles; ++i) server.Route("/" + Name(i), c.make(Body(i, 3000 + 911 * i)));
    for (int i = 0; i < kFiles; ++i) Fetch(i, 3000 + 911 * i);
    EXPECT_TRUE(host_.messages.empty()) << Said();
    // Where the system downloader keeps its connections by its own rules, it may take a
    // dropped connection for a failed try (Wine's does); the retry policy covers it.
    if (Shares()) {
      EXPECT_TRUE(Retries().empty()) << Said();
    }
    host_.messages.clear();
    host_.log.clear();
    dl_.CloseConnections();
    server.Stop();
    if (Shares()) {
      EXPECT_EQ(server.ConnectionCount(), c.connections);
      EXPECT_EQ(static_cast<int>(server.Targets().size()), c.requests);
    }
    if (Socket()) {
      // Socket mode's requests are the same bytes on a kept connection as on a new one.
      const std::vector<std::string> requests = server.Requests();
      for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i], "GET " + server.Targets()[i] + " HTTP/1.1\r\nHost:127.0.0.1:" +
                                   std::to_string(server.port()) +
                                   "\r\nAccept:*/*\r\n"
                                   "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                                   "Connection:Keep-Alive\r\n\r\n");
      }
    }
  }
}

TEST_P(KeepAlive, ConnectionClosedOrResetWhileIdleIsReopenedOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    FaultHttpServer server;
    ASSERT_TRUE(server.ok());
    dl_.SetBaseUrl(server.BaseUrl());
    for (int i = 0; i < 3; ++i) server.Route("/" + Name(i), FaultResponse::Ok(Body(i, 5000)));
    Fetch(0, 5000);
    ASSERT_TRUE(server.EndIdleConnections(reset));
    Fetch(1, 5000);
    Fetch(2, 5000);
    EXPECT_TRUE(host_.messages.empty()) << Said();
    // Where the system downloader keeps its connections by its own rules, it may take a
    // dropped connection for a failed try (Wine's does); the retry policy covers it.
    if (Shares()) {
      EXPECT_TRUE(Retries().empty()) << Said();
    }
    host_.messages.clear();
    host_.log.clear();
    dl_.CloseConnections();
    server.Stop();
    if (Shares()) {
      EXPECT_EQ(server.ConnectionCount(), 2);
    }
    EXPECT_EQ(server.Targets().size(), 3u);
  }
}

TEST_P(KeepAlive, ConnectionOfAStoppedBodyIsNotReused) {
  server_.Route("/" + Name(0), FaultResponse::Ok(Body(0, 4000)));
  server_.Route("/" + Name(1), FaultResponse::Ok(Body(1, 3 << 20)));
  server_.Route("/" + Name(2), FaultResponse::Ok(Body(2, 4000)));
  Fetch(0, 4000);
  // The host stops a large transfer part way: the rest of its body is still on the
  // connection, which must not carry the next request.
  host_.stopAtBytes = 1;
  EXPECT_EQ(dl_.DownloadFile(Name(1).c_str()), Result::kStopped);
  host_.stopAtBytes = -1;
  Fetch(2, 4000);
  dl_.CloseConnections();
  server_.Stop();
  EXPECT_EQ(server_.Targets().size(), 3u);
  if (Shares()) {
    EXPECT_EQ(server_.ConnectionCount(), 2);
  }
}

TEST_P(KeepAlive, BytesPastTheAnnouncedLengthAreNeverTakenForTheNextAnswer) {
  // A broken server sends more than its Content-Length.  Whether the extra bytes are
  // seen before the next request (a new connection) or only as its answer (a failed try
  // and a new connection), the next file arrives whole.  Only where the connections are
  // ours to keep: the Windows downloader reads such bytes as the next answer (the
  // update client's digest check then refuses the file).
  if (!Shares()) GTEST_SKIP() << "the system downloader keeps its connections by its own rules";
  FaultResponse longer = FaultResponse::Ok(Body(0, 5000) + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad");
  longer.announcedLength = 5000;
  server_.Route("/" + Name(0), longer);
  server_.Route("/" + Name(1), FaultResponse::Ok(Body(1, 4000)));
  server_.Route("/" + Name(2), FaultResponse::Ok(Body(2, 4000)));
  Fetch(0, 5000);
  Fetch(1, 4000);
  Fetch(2, 4000);
  EXPECT_TRUE(host_.messages.empty()) << Said();
}

TEST_P(KeepAlive, ConnectionEndsWithCloseConnectionsAndAnotherServer) {
  FaultHttpServer other;
  ASSERT_TRUE(other.ok());
  server_.Route("/" + Name(0), FaultResponse::Ok(Body(0, 100)));
  other.Route("/" + Name(1), FaultResponse::Ok(Body(1, 100)));
  Fetch(0, 100);
  dl_.SetBaseUrl(other.BaseUrl());
  Fetch(1, 100);
  dl_.SetBaseUrl(server_.BaseUrl());
  Fetch(0, 100);
  dl_.CloseConnections();
  Fetch(0, 100);
  dl_.CloseConnections();
  server_.Stop();
  other.Stop();
  if (Shares()) {
    // A new connection after CloseConnections, and in socket mode after the other
    // server's file too (one connection is kept; libcurl keeps one per server).
    EXPECT_EQ(server_.ConnectionCount(), Socket() ? 3 : 2);
    EXPECT_EQ(other.ConnectionCount(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Download, KeepAlive, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace pw
