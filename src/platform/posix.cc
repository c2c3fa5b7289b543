// The platform layer on POSIX systems.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pw::plat {

namespace {

bool ExistsExact(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Finds the entry of `dir` whose name equals `name` ignoring ASCII case.
bool FindNoCase(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

std::string NativePath(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || ExistsExact(p)) return p;

  // Resolve component by component; the first component that exists in no letter case
  // ends the search, and it and everything after it keep their spelling.
  std::string out;
  size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  bool searching = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    std::string dir = out;
    if (!out.empty() && out.back() != '/') out += '/';
    if (searching && !comp.empty() && comp != "." && comp != "..") {
      std::string exact = out + comp;
      std::string other;
      // The exact spelling wins; otherwise the first entry equal but for letter case.
      if (!ExistsExact(exact)) {
        if (FindNoCase(dir, comp, &other)) {
          comp = other;
        } else {
          searching = false;
        }
      }
    }
    out += comp;
    if (j == p.size()) break;
    i = j + 1;
    if (i == p.size()) out += '/';  // keep a trailing separator
  }
  return out;
}

// A path without backslashes that exists under its exact spelling is its own native
// path (NativePath would return it unchanged), so reading it needs no search first; only
// when the exact spelling fails is the path resolved.  Modes that may create a file
// always resolve first, so that they reach an existing file of another letter case.
static bool ExactSpellingFirst(const char* path) {
  return path && *path && std::strchr(path, '\\') == nullptr;
}

FILE* OpenFile(const char* path, const char* mode) {
  if (mode && mode[0] == 'r' && ExactSpellingFirst(path)) {
    if (FILE* f = std::fopen(path, mode)) return f;
  }
  return std::fopen(NativePath(path).c_str(), mode);
}

static void FillInfo(const struct stat& st, FileInfo* out) {
  out->isDirectory = S_ISDIR(st.st_mode);
  out->readOnly = (st.st_mode & S_IWUSR) == 0;
  out->size = out->isDirectory ? 0 : static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<uint32_t>(st.st_mtime);
}

bool Stat(const char* path, FileInfo* out) {
  struct stat st;
  if ((!ExactSpellingFirst(path) || ::stat(path, &st) != 0) &&
      ::stat(NativePath(path).c_str(), &st) != 0) {
    return false;
  }
  FillInfo(st, out);
  return true;
}

bool StatOpenFile(FILE* file, FileInfo* out) {
  struct stat st;
  if (!file || ::fstat(::fileno(file), &st) != 0) return false;
  FillInfo(st, out);
  return true;
}

bool Exists(const char* path) {
  if (ExactSpellingFirst(path) && ::access(path, F_OK) == 0) return true;
  return ::access(NativePath(path).c_str(), F_OK) == 0;
}

bool IsWritable(const char* path) {
  // Like the read-only attribute on Windows: the owner's write bit decides, even for root.
  struct stat st;
  std::string p = NativePath(path);
  if (::stat(p.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) != 0 && ::access(p.c_str(), W_OK) == 0;
}

// A rename replaces a file whoever holds it open.
bool CanReplace(const char* path) { return IsWritable(path); }

int MakeDir(const char* path) { return ::mkdir(NativePath(path).c_str(), 0777) == 0 ? 0 : -1; }

int ChangeDir(const char* path) { return ::chdir(NativePath(path).c_str()) == 0 ? 0 : -1; }

bool GetCurrentDir(char* buf, size_t size) {
  if (!buf || size == 0) return false;
  if (::getcwd(buf, size) == nullptr) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool SetFileTimes(const char* path, uint32_t time) {
  struct utimbuf t;
  t.actime = static_cast<time_t>(time);
  t.modtime = static_cast<time_t>(time);
  return ::utime(NativePath(path).c_str(), &t) == 0;
}

bool DeleteFile(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(p.c_str()) == 0;
}

bool RenameReplace(const char* from, const char* to) {
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool SetNormalAttributes(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IRUSR) == 0;
}

bool SetReadOnly(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return ::chmod(p.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

int WriteErrno() { return errno ? errno : EIO; }

bool FlushToDisk(FILE* file) {
  if (!file || std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

// ---- directory listing -----------------------------------------------------------

DirSearch::~DirSearch() { Close(); }

bool DirSearch::Open(const char* dir) {
  Close();
  dir_ = NativePath(dir);
  DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
  handle_ = d;
  return d != nullptr;
}

bool DirSearch::Next(DirItem* out) {
  DIR* d = static_cast<DIR*>(handle_);
  if (!d) return false;
  dirent* e = ::readdir(d);
  if (!e) return false;
  struct stat st;
  out->isDirectory = false;
  out->size = 0;
  if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
    out->isDirectory = S_ISDIR(st.st_mode);
    out->size = out->isDirectory ? 0 : static_cast<uint32_t>(st.st_size);
  }
  std::snprintf(out->name, sizeof out->name, "%s", e->d_name);
  return true;
}

void DirSearch::Close() {
  if (handle_) ::closedir(static_cast<DIR*>(handle_));
  handle_ = nullptr;
}

// ---- time ------------------------------------------------------------------------

uint32_t TickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms) {
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool LocalTime(time_t t, struct tm* out) { return ::localtime_r(&t, out) != nullptr; }

// ---- diagnostics -----------------------------------------------------------------

void DebugOutput(const char* text) {
  static const bool enabled = std::getenv("PATCHWELL_DEBUG") != nullptr;
  if (enabled && text) std::fputs(text, stderr);
}

void PumpMessages() {}

// ---- sockets ---------------------------------------------------------------------
// A handle is the descriptor plus one, so that 0 can mean "no socket" even when the
// process runs with its standard input closed.

namespace {
int Fd(SocketHandle s) { return static_cast<int>(s) - 1; }
}  // namespace

bool SocketStartup(int* version) {
  if (version) *version = 2;
  return true;
}

void SocketCleanup() {}

SocketHandle TcpSocket() {
  int proto = IPPROTO_TCP;
  if (const protoent* pe = ::getprotobyname("tcp")) proto = pe->p_proto;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, proto);
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd) + 1;
}

bool ResolveHost(const char* host, uint32_t* addr) {
  if (!host || !*host) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return true;
}

bool Connect(SocketHandle s, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  int r;
  do {
    r = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

int Send(SocketHandle s, const void* data, int len) {
  ssize_t r;
  do {
    r = ::send(Fd(s), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int>(r);
}

int Recv(SocketHandle s, void* buf, int len) {
  ssize_t r;
  do {
    r = ::recv(Fd(s), buf, static_cast<size_t>(len), 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int>(r);
}

bool SetSocketTimeout(SocketHandle s, uint32_t ms, bool forSend) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(Fd(s), SOL_SOCKET, forSend ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool CloseSocket(SocketHandle s) { return ::close(Fd(s)) == 0; }

// ---- listening sockets -----------------------------------------------------------

SocketHandle TcpListenLoopback(uint16_t port, uint16_t* boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kNoSocket;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  if (boundPort) *boundPort = ntohs(sa.sin_port);
  return static_cast<SocketHandle>(fd) + 1;
}

SocketHandle Accept(SocketHandle listener) {
  int fd;
  do {
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd) + 1;
}

int WaitReadable(SocketHandle s, uint32_t ms) {
  pollfd p{Fd(s), POLLIN, 0};
  int r = ::poll(&p, 1, ms > 0x7fffffffu ? -1 : static_cast<int>(ms));
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

}  // namespace pw::plat
