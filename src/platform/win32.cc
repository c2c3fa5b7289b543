// The platform layer on Windows (Win32, the C runtime and WinSock 2 from WS2_32).
#include "platform/platform.h"

#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
// WinSock 2 before <windows.h>: getaddrinfo and IPv6 (ws2_32, Windows XP and later).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps DeleteFile to DeleteFileA; the layer's own DeleteFile must keep its name.
#undef DeleteFile

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace pw::plat {

namespace {

// The Win32 calls report through GetLastError; the layer's callers read errno, as the
// C runtime's calls set it.  Sets errno from the thread's last error and returns false.
bool FailWithLastError() {
  // Maps a handful of Win32 codes onto the nearest errno value, and any code not listed becomes
  // EIO, so errno is always nonzero after this runs. E.g. a file held open elsewhere gives
  // ERROR_SHARING_VIOLATION, which becomes EACCES.
  switch (::GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    default:
      errno = EIO;
      break;
  }
  // Always false, so wrappers can write "call != 0 || FailWithLastError()" and return either
  // success or false with errno set.
  return false;
}

}  // namespace

// Returns the text unchanged; a null pointer becomes the empty string.
std::string NativePath(const char* path) { return path ? path : ""; }

FILE* OpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

// Shared by Stat and StatOpenFile. A directory reports size 0 whatever st_size holds. readOnly is
// true when the owner-write bit is clear. The 64-bit mtime is cut to 32 bits.
static void FillInfo(const struct _stat64& st, FileInfo* out) {
  out->isDirectory = (st.st_mode & _S_IFDIR) != 0;
  out->readOnly = (st.st_mode & _S_IWRITE) == 0;
  out->size = out->isDirectory ? 0 : static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<uint32_t>(st.st_mtime);
}

// _stat64 gives 64-bit sizes, so files over 2 GB report their full size. On failure out is
// untouched and errno comes from the runtime.
bool Stat(const char* path, FileInfo* out) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return false;
  FillInfo(st, out);
  return true;
}

// A null stream returns false without touching errno.
bool StatOpenFile(FILE* file, FileInfo* out) {
  struct _stat64 st;
  if (!file || _fstat64(_fileno(file), &st) != 0) return false;
  FillInfo(st, out);
  return true;
}

// _access mode 0 tests only that the path exists, and mode 2 tests write permission.
bool Exists(const char* path) { return _access(path, 0) == 0; }
bool IsWritable(const char* path) { return _access(path, 2) == 0; }

// True only when the file is writable and no other handle is open on it, which the zero-share open
// checks. If _access fails, errno comes from it; if the open fails, errno comes through
// FailWithLastError, typically EACCES for a sharing violation.
bool CanReplace(const char* path) {
  if (!IsWritable(path)) return false;
  // No sharing at all: the open fails while any other handle to the file exists.
  HANDLE h = ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailWithLastError();
  ::CloseHandle(h);
  // The handle is closed at once, so the answer holds only for the moment of the check.
  return true;
}
// Both collapse the runtime result to 0 or -1, and errno keeps the runtime's reason.
int MakeDir(const char* path) { return _mkdir(path) == 0 ? 0 : -1; }
int ChangeDir(const char* path) { return _chdir(path) == 0 ? 0 : -1; }

// The size is narrowed to int for _getcwd. On failure, for instance when the buffer is too small,
// buf holds an empty string rather than a partial path.
bool GetCurrentDir(char* buf, size_t size) {
  if (!buf || size == 0) return false;
  if (_getcwd(buf, static_cast<int>(size)) == nullptr) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

// Access and modification times both get the same value, read as seconds since the epoch.
bool SetFileTimes(const char* path, uint32_t time) {
  struct _utimbuf t;
  t.actime = static_cast<time_t>(time);
  t.modtime = static_cast<time_t>(time);
  return _utime(path, &t) == 0;
}

// A file with the read-only attribute is refused (EACCES), so SetNormalAttributes may be needed
// first.
bool DeleteFile(const char* path) { return ::DeleteFileA(path) != 0 || FailWithLastError(); }

// MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing target, which the runtime's rename
// refuses. MOVEFILE_WRITE_THROUGH makes the call return only after the move has reached the disk.
bool RenameReplace(const char* from, const char* to) {
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
         FailWithLastError();
}

// FILE_ATTRIBUTE_NORMAL clears every other attribute, read-only and hidden included.
bool SetNormalAttributes(const char* path) {
  return ::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) != 0 || FailWithLastError();
}

// Replaces all attributes with read-only alone, so hidden or system bits set earlier are dropped.
bool SetReadOnly(const char* path) {
  return ::SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY) != 0 || FailWithLastError();
}

// Must be called right after the failing write, before anything else can change errno. It never
// returns 0: an unset errno becomes EIO.
int WriteErrno() {
  // The library's writes pass valid arguments only, so an EINVAL can only be the
  // runtime's word for a write the system did not complete: a full disk.
  if (errno == EINVAL) return ENOSPC;
  return errno ? errno : EIO;
}

// fflush moves the stream's buffer to the system, and _commit then forces the system's copy to
// disk; both steps are needed. A null stream or a failed flush returns false without committing.
bool FlushToDisk(FILE* file) {
  if (!file || std::fflush(file) != 0) return false;
  return _commit(_fileno(file)) == 0;
}

// ---- directory listing -----------------------------------------------------------

namespace {
// Sits behind DirSearch's untyped handle_. data holds the latest entry, and Open already fills it
// with the first one.
struct Search {
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data{};
};
}  // namespace

DirSearch::~DirSearch() { Close(); }

bool DirSearch::Open(const char* dir) {
  Close();
  dir_ = dir ? dir : "";
  auto* s = new Search;
  std::string pattern = dir_ + "/*.*";
  s->h = ::FindFirstFileA(pattern.c_str(), &s->data);
  if (s->h == INVALID_HANDLE_VALUE) {
    delete s;
    return false;
  }
  handle_ = s;
  first_ = true;
  return true;
}

// The first call hands back the entry Open already read, and later calls advance with
// FindNextFileA; first_ tracks which case applies. Both the end of the listing and an error return
// false. snprintf cuts the name to fit and always terminates it.
bool DirSearch::Next(DirItem* out) {
  auto* s = static_cast<Search*>(handle_);
  if (!s) return false;
  if (!first_ && !::FindNextFileA(s->h, &s->data)) return false;
  first_ = false;
  out->isDirectory = (s->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->size = out->isDirectory ? 0 : s->data.nFileSizeLow;
  std::snprintf(out->name, sizeof out->name, "%s", s->data.cFileName);
  return true;
}

// After the first call handle_ is null, so the destructor's call and any repeated call do nothing.
void DirSearch::Close() {
  auto* s = static_cast<Search*>(handle_);
  if (s) {
    ::FindClose(s->h);
    delete s;
  }
  handle_ = nullptr;
}

// ---- time ------------------------------------------------------------------------

uint32_t TickCount() { return ::GetTickCount(); }
void SleepMs(uint32_t ms) { ::Sleep(ms); }

// False when the runtime cannot convert t, in which case out is untouched.
bool LocalTime(time_t t, struct tm* out) {
  struct tm* r = std::localtime(&t);  // per-thread storage in the C runtime
  if (!r) return false;
  *out = *r;
  return true;
}

// ---- diagnostics and the message loop ------------------------------------------------

void DebugOutput(const char* text) {
  if (text) ::OutputDebugStringA(text);
}

// Dispatches every message queued for the calling thread and returns as soon as the queue is
// empty; it never waits.
void PumpMessages() {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

// ---- environment -----------------------------------------------------------------

// The process's environment block, which every runtime's setting of a variable reaches
// (not the copy one C runtime keeps).
bool GetEnvironment(const char* name, std::string* value) {
  // On success the call returns the length without the terminator. When the buffer is too small,
  // it returns the size needed including the terminator. E.g. a 300-character value first returns
  // 301, so big gets 301 bytes, the second call returns 300, and resize trims the terminator slot.
  if (!name) return false;
  char small[256];
  DWORD n = ::GetEnvironmentVariableA(name, small, sizeof small);
  // A return of 0 means either unset or set to empty, and only the last error tells them apart.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();  // set, and empty
    return true;
  }
  if (n < sizeof small) {
    value->assign(small, n);
    return true;
  }
  std::string big(n, '\0');
  n = ::GetEnvironmentVariableA(name, &big[0], static_cast<DWORD>(big.size()));
  // The variable may change between the two calls; if it vanished or grew, false is returned and
  // value is untouched.
  if (n == 0 || n >= big.size()) return false;
  big.resize(n);
  *value = big;
  return true;
}

bool SetEnvironment(const char* name, const char* value) {
  // A null value removes the variable.
  return name && ::SetEnvironmentVariableA(name, value) != 0;
}

// ---- sockets ---------------------------------------------------------------------

namespace {

// Called for every new socket, so WSAStartup must have succeeded before any socket is made.
int TcpProtocol() {
  if (const protoent* pe = ::getprotobyname("tcp")) return pe->p_proto;
  return IPPROTO_TCP;
}

// ResolveHost copies whole sockaddr records into SocketAddress::bytes, and this check guarantees
// that the IPv6 form fits.
static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes), "SocketAddress too small");

}  // namespace

// Asks for WinSock 2.0, and version receives the major version agreed on, or 0 on failure. Each
// successful call must be paired with SocketCleanup.
bool SocketStartup(int* version) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 0), &data) != 0) {
    if (version) *version = 0;
    return false;
  }
  if (version) *version = LOBYTE(data.wVersion);
  return true;
}

void SocketCleanup() { ::WSACleanup(); }

// Always IPv4; TcpSocketFor takes the family from a resolved address.
SocketHandle TcpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, TcpProtocol());
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

SocketHandle TcpSocketFor(const SocketAddress& address) {
  SOCKET s = ::socket(address.family, SOCK_STREAM, TcpProtocol());
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

// getaddrinfo gets no service, so the port is written into each result here in network byte order.
// Families other than IPv4 and IPv6 are skipped, as are records too long for SocketAddress. out is
// cleared first, and the result is false for a null or empty host, a failed lookup, or no usable
// entry.
bool ResolveHost(const char* host, uint16_t port, std::vector<SocketAddress>* out) {
  out->clear();
  if (!host || !*host) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(SocketAddress::bytes)) {
      continue;
    }
    SocketAddress sa;
    sa.family = a->ai_family;
    sa.length = static_cast<uint32_t>(a->ai_addrlen);
    std::memcpy(sa.bytes, a->ai_addr, a->ai_addrlen);
    if (a->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(sa.bytes)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(sa.bytes)->sin6_port = htons(port);
    }
    out->push_back(sa);
  }
  ::freeaddrinfo(res);
  return !out->empty();
}

std::string AddressText(const SocketAddress& address) {
  char text[64] = "";
  if (address.family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_addr);
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else if (address.family == AF_INET6) {
    // inet_ntop arrived with Vista; getnameinfo is there since XP.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes),
                      static_cast<int>(address.length), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      text[0] = '\0';
    }
  }
  return text;
}

bool Connect(SocketHandle s, const SocketAddress& address) {
  return ::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(address.bytes),
                   static_cast<int>(address.length)) == 0;
}

// addr goes into s_addr as given, so it must already be in network byte order, while port is
// converted here.
bool Connect(SocketHandle s, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return ::connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// May send fewer than len bytes. On -1 the reason is in WSAGetLastError, not errno.
int Send(SocketHandle s, const void* data, int len) {
  int r = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), len, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

// 0 means the peer closed the connection, and -1 is an error reported through WSAGetLastError.
int Recv(SocketHandle s, void* buf, int len) {
  int r = ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), len, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

// WinSock takes the timeout as a DWORD of milliseconds, and 0 means no limit.
bool SetSocketTimeout(SocketHandle s, uint32_t ms, bool forSend) {
  DWORD v = ms;
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, forSend ? SO_SNDTIMEO : SO_RCVTIMEO,
                      reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool SetNoDelay(SocketHandle s) {
  BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

SocketHandle AdoptedSocket(intptr_t native) {
  return native < 0 || static_cast<SOCKET>(native) == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(native);
}

bool CloseSocket(SocketHandle s) { return ::closesocket(static_cast<SOCKET>(s)) == 0; }

// Linger on with a zero timeout makes closesocket abort: unsent data is dropped and the peer gets
// a reset. The setsockopt result is ignored and the close goes ahead either way.
bool ResetSocket(SocketHandle s) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
               sizeof l);
  return ::closesocket(static_cast<SOCKET>(s)) == 0;
}

// ---- listening sockets -----------------------------------------------------------

SocketHandle TcpListenLoopback(uint16_t port, uint16_t* boundPort, bool ipv6) {
  // Binds to loopback only. With port 0 the system picks a free port, which getsockname writes
  // back into the same structure for boundPort. Any failing step closes the socket.
  SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in sa{};
  sockaddr_in6 sa6{};
  sockaddr* addr;
  int len;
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
  if (::bind(s, addr, len) != 0 || ::listen(s, 16) != 0 || ::getsockname(s, addr, &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  if (boundPort) *boundPort = ntohs(ipv6 ? sa6.sin6_port : sa.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle Accept(SocketHandle listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

// Waits until s is readable (data, a pending connection or a closed peer) or until ms passes, and
// returns 1, 0 on timeout or -1 on error. E.g. ms 2500 gives {2 s, 500000 µs}.
int WaitReadable(SocketHandle s, uint32_t ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int r = ::select(0, &set, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

}  // namespace pw::plat

// The library entry point does nothing but turn off the thread notifications.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Turning off thread notifications means the library is no longer called each time a thread
  // starts or ends.
  if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
  return TRUE;
}
