// The platform layer on POSIX systems.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pw::plat {

namespace {

// True only when the path exists under exactly this spelling. F_OK tests existence, not
// permissions.
bool ExistsExact(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Finds the entry of `dir` whose name equals `name` ignoring ASCII case.
bool FindNoCase(const std::string& dir, const std::string& name, std::string* found) {
  // An empty directory string stands for the current directory, which is what a relative path's
  // first component is looked up in.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool ok = false;
  // Takes the first match readdir yields, so if two entries differ only in letter case, the
  // directory's order decides which one wins.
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

// Example: "Data\\Maps\\A.map" becomes "Data/Maps/A.map". If that spelling does not exist but
// "data/maps/a.map" does, each component is matched in turn ("Data"→"data", "Maps"→"maps",
// "A.map"→"a.map"), and "data/maps/a.map" is returned.
std::string NativePath(const char* path) {
  // A null path is handled as an empty one and comes back as "".
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A path whose converted spelling exists needs no directory scan.
  if (p.empty() || ExistsExact(p)) return p;

  // Resolve component by component; the first component that exists in no letter case
  // ends the search, and it and everything after it keep their spelling.
  std::string out;
  size_t i = 0;
  // An absolute path keeps its leading slash and is searched from the root; a relative one is
  // searched from the current directory.
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  bool searching = true;
  // The condition is <= so that an empty last component (a path ending in '/') is still visited;
  // the break below ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    // The resolved prefix, taken before a separator is appended: the directory FindNoCase scans
    // for this component.
    std::string dir = out;
    if (!out.empty() && out.back() != '/') out += '/';
    // Empty components (from "//"), "." and ".." are copied without a lookup. Once searching is
    // false, no later component is looked up either.
    if (searching && !comp.empty() && comp != "." && comp != "..") {
      std::string exact = out + comp;
      std::string other;
      // The exact spelling wins; otherwise the first entry equal but for letter case.
      if (!ExistsExact(exact)) {
        if (FindNoCase(dir, comp, &other)) {
          comp = other;
        } else {
          // If no entry matches, nothing below it can exist, so the rest of the path keeps its
          // given spelling.
          searching = false;
        }
      }
    }
    out += comp;
    if (j == p.size()) break;
    i = j + 1;
    // Example: for "a/b/", after "b" i reaches the end, so '/' is appended; the next pass sees an
    // empty component and breaks, giving "a/b/".
    if (i == p.size()) out += '/';  // keep a trailing separator
  }
  return out;
}

// A path without backslashes that exists under its exact spelling is its own native
// path (NativePath would return it unchanged), so reading it needs no search first; only
// when the exact spelling fails is the path resolved.  Modes that may create a file
// always resolve first, so that they reach an existing file of another letter case.
static bool ExactSpellingFirst(const char* path) {
  // True for a non-null, non-empty path without backslashes. Such a path may be tried as given
  // before any resolving.
  return path && *path && std::strchr(path, '\\') == nullptr;
}

FILE* OpenFile(const char* path, const char* mode) {
  // Only read modes try the given spelling first. "w" and "a" always resolve, so they reach an
  // existing file of another letter case instead of creating a second one.
  if (mode && mode[0] == 'r' && ExactSpellingFirst(path)) {
    if (FILE* f = std::fopen(path, mode)) return f;
  }
  // When the direct read failed, the resolved path is opened, and errno is whatever this second
  // fopen leaves.
  return std::fopen(NativePath(path).c_str(), mode);
}

static void FillInfo(const struct stat& st, FileInfo* out) {
  out->isDirectory = S_ISDIR(st.st_mode);
  // Mirrors the Windows read-only attribute: only the owner's write bit counts.
  out->readOnly = (st.st_mode & S_IWUSR) == 0;
  out->size = out->isDirectory ? 0 : static_cast<int64_t>(st.st_size);
  // The modification time is cut to 32 bits.
  out->mtime = static_cast<uint32_t>(st.st_mtime);
}

bool Stat(const char* path, FileInfo* out) {
  struct stat st;
  // The exact spelling is tried first when ExactSpellingFirst allows it. Otherwise, or when that
  // stat fails, the resolved path is used.
  if ((!ExactSpellingFirst(path) || ::stat(path, &st) != 0) &&
      ::stat(NativePath(path).c_str(), &st) != 0) {
    return false;
  }
  FillInfo(st, out);
  return true;
}

bool StatOpenFile(FILE* file, FileInfo* out) {
  struct stat st;
  // For a null file, false is returned and out is left untouched.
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
  // Both tests must pass, so even root sees false for a file whose owner write bit is clear.
  return (st.st_mode & S_IWUSR) != 0 && ::access(p.c_str(), W_OK) == 0;
}

// A rename replaces a file whoever holds it open.
bool CanReplace(const char* path) { return IsWritable(path); }

// mkdir fails with EEXIST on an existing path, giving -1. The mode 0777 is reduced by the process
// umask.
int MakeDir(const char* path) { return ::mkdir(NativePath(path).c_str(), 0777) == 0 ? 0 : -1; }

int ChangeDir(const char* path) { return ::chdir(NativePath(path).c_str()) == 0 ? 0 : -1; }

bool GetCurrentDir(char* buf, size_t size) {
  if (!buf || size == 0) return false;
  if (::getcwd(buf, size) == nullptr) {
    // On failure the buffer holds an empty string, never a partial path.
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool SetFileTimes(const char* path, uint32_t time) {
  struct utimbuf t;
  t.actime = static_cast<time_t>(time);
  // Access and modification times are set to the same value.
  t.modtime = static_cast<time_t>(time);
  return ::utime(NativePath(path).c_str(), &t) == 0;
}

bool DeleteFile(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // Directories are refused, as DeleteFileA refuses them, and EISDIR is left in errno to say why.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(p.c_str()) == 0;
}

bool RenameReplace(const char* from, const char* to) {
  // Both paths are resolved, so the target replaces an existing file of another letter case rather
  // than appearing beside it.
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool SetNormalAttributes(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // Keeps the permission and special bits (07777) and adds owner read and write.
  return ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IRUSR) == 0;
}

bool SetReadOnly(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // Clears write for owner, group and others; read and execute bits are kept.
  return ::chmod(p.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// An errno of 0 becomes EIO, so the result is never 0.
int WriteErrno() { return errno ? errno : EIO; }

bool FlushToDisk(FILE* file) {
  // fflush moves the stdio buffer into the descriptor first; fsync alone would miss data still
  // held in the FILE.
  if (!file || std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

// ---- directory listing -----------------------------------------------------------

DirSearch::~DirSearch() { Close(); }

bool DirSearch::Open(const char* dir) {
  // Opening again first closes any current search, so one object can be reused.
  Close();
  dir_ = NativePath(dir);
  // An empty directory lists the current directory.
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
  // Stats the entry relative to the directory's descriptor, following symbolic links. If the stat
  // fails, the entry is reported as a file of size 0.
  if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
    out->isDirectory = S_ISDIR(st.st_mode);
    // Only the low 32 bits of the size are kept.
    out->size = out->isDirectory ? 0 : static_cast<uint32_t>(st.st_size);
  }
  // Names longer than 259 bytes are cut off; the result is always NUL-terminated.
  std::snprintf(out->name, sizeof out->name, "%s", e->d_name);
  return true;
}

void DirSearch::Close() {
  if (handle_) ::closedir(static_cast<DIR*>(handle_));
  // handle_ is cleared, so Close may be called again and a later Next returns false.
  handle_ = nullptr;
}

// ---- time ------------------------------------------------------------------------

uint32_t TickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds truncated to 32 bits, which wraps like GetTickCount, about every 49.7
  // days.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms) {
  // Example: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so after a signal the loop sleeps only what
  // is left.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool LocalTime(time_t t, struct tm* out) { return ::localtime_r(&t, out) != nullptr; }

// ---- diagnostics -----------------------------------------------------------------

void DebugOutput(const char* text) {
  // The variable is read once, on the first call; setting it later changes nothing.
  static const bool enabled = std::getenv("PATCHWELL_DEBUG") != nullptr;
  if (enabled && text) std::fputs(text, stderr);
}

void PumpMessages() {}

// ---- environment -----------------------------------------------------------------

bool GetEnvironment(const char* name, std::string* value) {
  // A null name gives false.
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) return false;
  *value = v;
  return true;
}

bool SetEnvironment(const char* name, const char* value) {
  if (!name) return false;
  // The 1 makes setenv overwrite an existing value.
  return (value ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

// ---- sockets ---------------------------------------------------------------------
// A handle is the descriptor plus one, so that 0 can mean "no socket" even when the
// process runs with its standard input closed.

namespace {

// Undoes the +1 bias of handles: handle 1 is descriptor 0.
int Fd(SocketHandle s) { return static_cast<int>(s) - 1; }

int TcpProtocol() {
  // Falls back to IPPROTO_TCP when the protocol database has no "tcp" entry.
  if (const protoent* pe = ::getprotobyname("tcp")) return pe->p_proto;
  return IPPROTO_TCP;
}

static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes), "SocketAddress too small");

}  // namespace

bool SocketStartup(int* version) {
  // There is no socket library to start here; 2 matches what Winsock grants.
  if (version) *version = 2;
  return true;
}

void SocketCleanup() {}

SocketHandle TcpSocket() {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, TcpProtocol());
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd) + 1;
}

SocketHandle TcpSocketFor(const SocketAddress& address) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, TcpProtocol());
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd) + 1;
}

bool ResolveHost(const char* host, uint16_t port, std::vector<SocketAddress>* out) {
  // The vector is cleared first, so a false result always leaves it empty.
  out->clear();
  if (!host || !*host) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int r;
  do {
    r = ::getaddrinfo(host, nullptr, &hints, &res);
  } while (r == EAI_SYSTEM && errno == EINTR);
  if (r != 0) return false;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    // Skips other families and any address too long for SocketAddress::bytes.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(SocketAddress::bytes)) {
      continue;
    }
    SocketAddress sa;
    sa.family = a->ai_family;
    sa.length = static_cast<uint32_t>(a->ai_addrlen);
    std::memcpy(sa.bytes, a->ai_addr, a->ai_addrlen);
    if (a->ai_family == AF_INET) {
      // The port is set here because getaddrinfo got no service; htons puts it in network order.
      reinterpret_cast<sockaddr_in*>(sa.bytes)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(sa.bytes)->sin6_port = htons(port);
    }
    out->push_back(sa);
  }
  ::freeaddrinfo(res);
  // True only when at least one address was kept, even if getaddrinfo itself succeeded.
  return !out->empty();
}

std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_addr);
    // sin_addr is in network order, so b[0] is the first dotted number, as in 10.0.0.1.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else if (address.family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.bytes)->sin6_addr, text,
                sizeof text);
  }
  // An address of any other family gives "".
  return text;
}

namespace {

bool ConnectTo(SocketHandle s, const sockaddr* sa, socklen_t len) {
  int r = ::connect(Fd(s), sa, len);
  if (r == 0) return true;
  // Any error other than EINTR fails at once.
  if (errno != EINTR) return false;
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd p{Fd(s), POLLOUT, 0};
  while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  // SO_ERROR holds the outcome of that connect; 0 means connected.
  return r > 0 && ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

}  // namespace

bool Connect(SocketHandle s, const SocketAddress& address) {
  return ConnectTo(s, reinterpret_cast<const sockaddr*>(address.bytes), address.length);
}

bool Connect(SocketHandle s, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The address is taken as already in network order and stored unchanged.
  sa.sin_addr.s_addr = addr;
  return ConnectTo(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int Send(SocketHandle s, const void* data, int len) {
  ssize_t r;
  do {
    // MSG_NOSIGNAL makes a send to a closed peer return -1 (EPIPE) instead of raising SIGPIPE. A
    // send may write fewer than len bytes.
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
  // Example: 2500 ms becomes 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(Fd(s), SOL_SOCKET, forSend ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool SetNoDelay(SocketHandle s) {
  int on = 1;
  return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

SocketHandle AdoptedSocket(intptr_t native) {
  // Negative descriptors map to kNoSocket; others get the same +1 bias, so Fd returns the original
  // descriptor.
  return native < 0 ? kNoSocket : static_cast<SocketHandle>(native) + 1;
}

bool CloseSocket(SocketHandle s) { return ::close(Fd(s)) == 0; }

bool ResetSocket(SocketHandle s) {
  // Linger on with a zero time-out makes close drop unsent data and send a reset. The setsockopt
  // result is not checked.
  linger l{1, 0};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return ::close(Fd(s)) == 0;
}

// ---- listening sockets -----------------------------------------------------------

SocketHandle TcpListenLoopback(uint16_t port, uint16_t* boundPort, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kNoSocket;
  sockaddr_in sa{};
  sockaddr_in6 sa6{};
  sockaddr* addr;
  socklen_t len;
  if (ipv6) {
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    sa6.sin6_addr = in6addr_loopback;
    addr = reinterpret_cast<sockaddr*>(&sa6);
    len = sizeof sa6;
  } else {
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr = reinterpret_cast<sockaddr*>(&sa);
    len = sizeof sa;
  }
  // The backlog is 16. getsockname writes the bound address back into sa or sa6, which is how port
  // 0 reveals the port chosen.
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 16) != 0 || ::getsockname(fd, addr, &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  if (boundPort) *boundPort = ntohs(ipv6 ? sa6.sin6_port : sa.sin_port);
  return static_cast<SocketHandle>(fd) + 1;
}

SocketHandle Accept(SocketHandle listener) {
  int fd;
  do {
    // accept4 sets close-on-exec on the new socket; the call is retried after a signal.
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd) + 1;
}

int WaitReadable(SocketHandle s, uint32_t ms) {
  pollfd p{Fd(s), POLLIN, 0};
  // Times above INT_MAX do not fit poll's int time-out, so they wait without limit.
  int r = ::poll(&p, 1, ms > 0x7fffffffu ? -1 : static_cast<int>(ms));
  // A signal during the wait is reported as 0, the same as a time-out.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

}  // namespace pw::plat
