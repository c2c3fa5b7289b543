// Loads Patchwell.dll the way a launcher does and checks the entry point's contract.
#include <winsock2.h>
#include <windows.h>
#include <direct.h>

#include <thread>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patchwell/patchwell.h"

namespace {

// Runs here end at a closed port, whose download is tried again: counted, not waited for.
[[maybe_unused]] const bool kRetriesDoNotWait = ::SetEnvironmentVariableA("PATCHWELL_RETRY_DELAYS_MS", "0,0,0") != 0;

using UpdateGameFn = void(__cdecl*)(HostCallback, int);

// The static handle loads the DLL once per process. The result is null when either the library or
// its UpdateGame export is missing, so each test can assert on it first.
UpdateGameFn LoadEntryPoint() {
  static HMODULE dll = ::LoadLibraryA("Patchwell.dll");
  if (!dll) return nullptr;
  // GetProcAddress hands out a generic function pointer; go through void* to retype it.
  return reinterpret_cast<UpdateGameFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpdateGame")));
}

// The callback is a plain function pointer with no context argument, so what it records lives in
// static members; Reset must run before each update call.
struct Host {
  static inline std::vector<int> codes;
  static inline int answer101 = 0;
  static inline bool zeroFilled = false;
  static inline std::string gameDir, baseUrl;

  // For the settings request it first checks that the first 255 bytes of both buffers are zero. It
  // then copies the directory and URL without a terminator, relying on that zero fill to end them,
  // so both must be shorter than 255 bytes. answer101 is returned as the host's reply.
  static int __cdecl Callback(int code, char* a, char* b) {
    codes.push_back(code);
    if (code == PW_CODE_GET_SETTINGS) {
      zeroFilled = true;
      for (int i = 0; i < 255; ++i) zeroFilled = zeroFilled && a[i] == 0 && b[i] == 0;
      std::memcpy(a, gameDir.c_str(), gameDir.size());
      std::memcpy(b, baseUrl.c_str(), baseUrl.size());
      return answer101;
    }
    return 0;
  }
  static void Reset(std::string dir, std::string url, int answer) {
    codes.clear();
    answer101 = answer;
    zeroFilled = false;
    gameDir = std::move(dir);
    baseUrl = std::move(url);
  }
};

// Empty when _getcwd fails; the tests compare it before and after a run to see that the current
// directory is unchanged.
std::string Cwd() {
  char buf[MAX_PATH];
  return _getcwd(buf, sizeof buf) ? buf : "";
}

// A scratch game directory under the Windows temp directory.
std::string MakeGameDir(const char* name) {
  char tmp[MAX_PATH];
  ::GetTempPathA(sizeof tmp, tmp);
  // The process id keeps parallel test processes apart and the name keeps tests apart.
  // CreateDirectoryA's result is ignored, so a directory left by an earlier run is reused.
  std::string dir = std::string(tmp) + "pw-host-" + name + "-" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

TEST(DllHostTest, ExportsUpdateGameByName) { ASSERT_NE(nullptr, LoadEntryPoint()); }

// Both flag values with a null callback must return without changing the current directory.
TEST(DllHostTest, NullCallbackDoesNothing) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string before = Cwd();
  update(nullptr, 0);
  update(nullptr, 1);
  EXPECT_EQ(before, Cwd());
}

TEST(DllHostTest, AskForSettingsWithZeroFilledBuffersAndStopOnNonzero) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string dir = MakeGameDir("stop");
  // A nonzero settings answer must end the run right after that request: no further callback codes
  // and no UpdateLog.txt.
  Host::Reset(dir, "http://127.0.0.1:1/", 1);
  const std::string before = Cwd();
  update(&Host::Callback, 1);
  EXPECT_TRUE(Host::zeroFilled);
  EXPECT_EQ(std::vector<int>{PW_CODE_GET_SETTINGS}, Host::codes);
  EXPECT_EQ(before, Cwd());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((dir + "\\UpdateLog.txt").c_str()));
  ::RemoveDirectoryA(dir.c_str());
}

TEST(DllHostTest, CurrentDirectoryIsRestoredAfterARun) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  const std::string dir = MakeGameDir("cwd");
  // A directory with no separator, a single or doubled backslash, or a slash at the end must each
  // leave the current directory as it was.
  for (const char* suffix : {"", "\\", "\\\\", "/"}) {
    SCOPED_TRACE(suffix);
    Host::Reset(dir + suffix, "http://127.0.0.1:1/game", 0);
    const std::string before = Cwd();
    update(&Host::Callback, 1);
    EXPECT_TRUE(Host::zeroFilled);
    ASSERT_FALSE(Host::codes.empty());
    EXPECT_EQ(PW_CODE_GET_SETTINGS, Host::codes.front());
    EXPECT_EQ(before, Cwd());
  }
  ::DeleteFileA((dir + "\\UpdateLog.txt").c_str());
  ::RemoveDirectoryA(dir.c_str());
}

// A one-shot HTTP server on loopback: records the request line of the first request
// and answers 404, which ends the run at its first download.
class RequestRecorder {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The thread
  // serves a single connection, and its 10 s receive timeout keeps a silent client from stalling
  // the test.
  RequestRecorder() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      DWORD timeout = 10000;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      std::string req;
      char buf[512];
      // Reads until the blank line that ends the headers, or until the peer closes or the timeout
      // fires.
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      requestLine_ = req.substr(0, req.find("\r\n"));
      // The send length subtracts 1 so the array's terminating zero is not sent.
      const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, reply, sizeof reply - 1, 0);
      ::closesocket(c);
    });
  }
  // Closing the listener before the join lets an accept still waiting for a connection return
  // INVALID_SOCKET, so the join can finish.
  ~RequestRecorder() {
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
  }
  int port() const { return port_; }
  // Valid once the run is over.
  const std::string& requestLine() {
    if (thread_.joinable()) thread_.join();
    return requestLine_;
  }

 private:
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
  std::string requestLine_;
};

TEST(DllHostTest, BaseUrlGetsItsFinalSlashAndTheLogLandsInTheGameDirectory) {
  UpdateGameFn update = LoadEntryPoint();
  ASSERT_NE(nullptr, update);
  struct Case {
    const char* urlPath;
    const char* dirSuffix;
  } cases[] = {{"/game", "\\"}, {"/game/", "\\\\"}, {"/game", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.urlPath) + " " + c.dirSuffix);
    const std::string dir = MakeGameDir("url");
    RequestRecorder server;
    Host::Reset(dir + c.dirSuffix, "http://127.0.0.1:" + std::to_string(server.port()) + c.urlPath, 0);
    update(&Host::Callback, 1);
    EXPECT_EQ("GET /game/Update.txt HTTP/1.1", server.requestLine());
    // The failed first download is reported as such, and the run ends there.
    EXPECT_NE(Host::codes.end(), std::find(Host::codes.begin(), Host::codes.end(), PW_CODE_DOWNLOAD_FAILED));
    const std::string log = dir + "\\UpdateLog.txt";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(log.c_str()));
    ::DeleteFileA(log.c_str());
    ::RemoveDirectoryA(dir.c_str());
  }
}

}  // namespace
