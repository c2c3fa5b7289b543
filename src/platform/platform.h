// The platform layer: every operating-system call of the library goes through here.
// One implementation per platform: posix.cc and win32.cc, chosen by the build.
//
// Paths are byte strings in the system's code page and are never re-encoded.  Game
// data is authored for Windows, so on POSIX every function that takes a path makes it
// behave as it would there: a backslash counts as a separator, and an existing file or
// directory is found whatever the letter case of the path (exact spelling first, then a
// case-insensitive match, component by component).  Paths that do not exist yet keep
// the spelling they were given for their missing components.
//
// A file operation that fails leaves the reason in errno (on Windows translated from the
// system's error where the call does not set errno itself), so that callers can tell a
// full disk from a missing file (see ErrnoStatus in support/status.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace pw::plat {

// The separator used to join a file name to the game directory ("%s\\%s" on Windows), and
// what a line feed written to a text-mode file becomes on disk.
#ifdef _WIN32
inline constexpr char kSep = '\\';
inline constexpr const char* kTextLineEnd = "\r\n";
#else
inline constexpr char kSep = '/';
inline constexpr const char* kTextLineEnd = "\n";
#endif

// ---- paths -----------------------------------------------------------------------

// The path as the native file system must see it (POSIX: backslashes turned into
// slashes and existing components matched case-insensitively; Windows: unchanged).
std::string NativePath(const char* path);

// ---- files -----------------------------------------------------------------------

struct FileInfo {
  bool isDirectory = false;
  bool readOnly = false;   // the owner cannot write it
  int64_t size = 0;        // bytes; 0 for directories
  uint32_t mtime = 0;      // seconds since 1970 (UTC)
};

// fopen with the path rules above.  Null on failure.
FILE* OpenFile(const char* path, const char* mode);
// Status of a path; false when it does not exist or cannot be queried.
bool Stat(const char* path, FileInfo* out);
// Status of an open file; false when it cannot be queried.
bool StatOpenFile(FILE* file, FileInfo* out);
// _access(path, 0): true when the path names an existing file or directory.
bool Exists(const char* path);
// _access(path, 2): true when the path exists and may be written.
bool IsWritable(const char* path);
// True when the file may be written and a rename could replace it now.  Windows refuses
// to replace a file that any program holds open, whatever sharing it allows: there the
// file must also open exclusively (and is closed again at once).  POSIX: IsWritable.
bool CanReplace(const char* path);
// _mkdir: 0, or -1 (also when it exists already).
int MakeDir(const char* path);
// _chdir: 0, or -1.
int ChangeDir(const char* path);
// _getcwd into buf (NUL-terminated, at most size bytes); false when it does not fit or fails.
bool GetCurrentDir(char* buf, size_t size);
// Sets the access and modification times of a file; false on failure.
bool SetFileTimes(const char* path, uint32_t time);
// DeleteFileA: false when the file does not exist or cannot be removed.
bool DeleteFile(const char* path);
// Renames a file, replacing the target if it exists (atomic on POSIX, MoveFileEx with
// MOVEFILE_REPLACE_EXISTING on Windows).  false on failure; the source is then untouched.
bool RenameReplace(const char* from, const char* to);
// SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) / make the file writable by its owner.
bool SetNormalAttributes(const char* path);
// Makes the file read-only (used by tests and tools).
bool SetReadOnly(const char* path);
// Flushes the stdio buffers of an open file and asks the system to put it on disk.
bool FlushToDisk(FILE* file);
// Why a standard I/O write (fwrite, fflush, FlushToDisk) that has just failed failed, as
// an errno value, never 0 (EIO when the runtime left none): callers tell a full disk
// (ENOSPC) by it.  Some Windows runtimes (Wine's) report a write that the system cut
// short for want of space as EINVAL; that is ENOSPC here.
int WriteErrno();

// ---- directory listing -----------------------------------------------------------

struct DirItem {
  bool isDirectory = false;
  uint32_t size = 0;        // low 32 bits of the file size; 0 for directories
  char name[260] = {};      // the name without its directory
};

// One directory search (FindFirstFileA / FindNextFileA / FindClose, or opendir).
// The entries "." and ".." are reported as the platform reports them.
class DirSearch {
 public:
  DirSearch() = default;
  ~DirSearch();
  DirSearch(const DirSearch&) = delete;
  DirSearch& operator=(const DirSearch&) = delete;

  // Starts listing the directory; false when it cannot be listed.
  bool Open(const char* dir);
  // Fills the next entry; false at the end or when no search is open.
  bool Next(DirItem* out);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  std::string dir_;
  [[maybe_unused]] bool first_ = false;  // Windows only: the first entry is already in the find data
};

// ---- time ------------------------------------------------------------------------

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t TickCount();
void SleepMs(uint32_t ms);
// localtime: false when the time cannot be converted.
bool LocalTime(time_t t, struct tm* out);

// ---- diagnostics and the host's message loop ----------------------------------------

// OutputDebugStringA on Windows; on POSIX written to stderr when PATCHWELL_DEBUG is set.
void DebugOutput(const char* text);
// Dispatches every pending window message of the thread (Windows); nothing on POSIX.
void PumpMessages();

// ---- environment -----------------------------------------------------------------

// The value of an environment variable of the process; false when it is not set.
bool GetEnvironment(const char* name, std::string* value);
// Sets (value null: removes) an environment variable of the process; false on failure.
bool SetEnvironment(const char* name, const char* value);

// ---- TCP sockets -----------------------------------------------------------------

using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = 0;

// One address a TCP connection can go to (IPv4 or IPv6, with its port), as the system's
// socket address bytes.  Made by ResolveHost; opaque to the callers.
struct SocketAddress {
  int family = 0;                       // the system's address family (AF_INET, AF_INET6)
  uint32_t length = 0;                  // bytes of `bytes` in use
  alignas(8) unsigned char bytes[32] = {};  // a sockaddr_in or sockaddr_in6
};

// WSAStartup(2.0).  Returns false when the socket library cannot be loaded; *version
// receives the low byte of the version granted (2 on POSIX).
bool SocketStartup(int* version);
void SocketCleanup();
// An IPv4 TCP socket (protocol "tcp"); kNoSocket on failure.
SocketHandle TcpSocket();
// A TCP socket of the address's family; kNoSocket on failure.
SocketHandle TcpSocketFor(const SocketAddress& address);
// Resolves a host name or a numeric address (IPv4 dotted, or IPv6 without brackets)
// with getaddrinfo into every TCP address it has, IPv4 and IPv6, in the order the
// system prefers, each with the given port.  False (and nothing in *out) when there is
// none.
bool ResolveHost(const char* host, uint16_t port, std::vector<SocketAddress>* out);
// The numeric text of an address without its port: "10.0.0.1" or "::1".
std::string AddressText(const SocketAddress& address);
// Connects to the address; false on failure.
bool Connect(SocketHandle s, const SocketAddress& address);
// Connects an IPv4 socket to addr:port; false on failure.
bool Connect(SocketHandle s, uint32_t addrNetworkOrder, uint16_t port);
// One send call; bytes sent or -1.
int Send(SocketHandle s, const void* data, int len);
// One recv call; bytes received, 0 when the peer closed, -1 on error or time-out.
int Recv(SocketHandle s, void* buf, int len);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds; false on failure.
bool SetSocketTimeout(SocketHandle s, uint32_t ms, bool forSend);
// TCP_NODELAY: every send goes out at once instead of waiting for the peer's
// acknowledgement of a small segment before it; false on failure.
bool SetNoDelay(SocketHandle s);
// The handle of a socket another library made (a file descriptor, a SOCKET; negative
// or INVALID_SOCKET: kNoSocket), for the calls here that look at it.  It stays that
// library's to close.
SocketHandle AdoptedSocket(intptr_t native);
// closesocket; false on failure.
bool CloseSocket(SocketHandle s);
// Closes the socket so that the peer sees a reset (RST) rather than an orderly close:
// the linger time-out is set to zero first.  For the tests' servers.
bool ResetSocket(SocketHandle s);

// ---- listening sockets (the tests' loopback servers) ------------------------------

// A TCP socket listening on the loopback address, 127.0.0.1 or (ipv6) ::1; port 0 takes
// a free port.  *boundPort receives the port actually bound.  kNoSocket on failure
// (also where the system has no IPv6 loopback).
SocketHandle TcpListenLoopback(uint16_t port, uint16_t* boundPort, bool ipv6 = false);
// Accepts one connection of a listening socket; kNoSocket on failure.
SocketHandle Accept(SocketHandle listener);
// Waits at most ms milliseconds until the socket can be read (or accept a connection):
// 1 ready, 0 time-out, -1 error.
int WaitReadable(SocketHandle s, uint32_t ms);

}  // namespace pw::plat
