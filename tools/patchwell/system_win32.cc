// Windows side of the tool's system needs: the console, Ctrl-C, the module path,
// LoadLibraryA / GetProcAddress as a launcher uses them, and the server tree's hard
// links and directory symbolic links.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "tools/patchwell/system.h"

namespace pw::tool {

namespace {

volatile LONG g_interrupted = 0;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // The first interrupt is ours to handle; the second falls through to the default
  // handler, which ends the process.
  return InterlockedExchange(&g_interrupted, 1) == 0 ? TRUE : FALSE;
}

}  // namespace

bool StdoutIsTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    if (cols >= 20) return cols;
  }
  return 80;
}

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return g_interrupted != 0; }
void SetInterruptFlag(bool raised) { InterlockedExchange(&g_interrupted, raised ? 1 : 0); }

void SetStdoutBinary() {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::string ExecutableDir() {
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  std::string path(buf, n);
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "" : path.substr(0, sep);
}

namespace {

// Functions of kernel32 newer than the Windows version this build targets, looked up
// when they are needed; null where the system lacks them.
template <typename Fn>
Fn Kernel32Function(const char* name) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC proc = kernel ? GetProcAddress(kernel, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

Status LastError(const std::string& what) {
  return Status::IoError(what + " (error " + std::to_string(GetLastError()) + ")");
}

std::string Backslashes(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

}  // namespace

Status LinkOrCopyFile(const std::string& existing, const std::string& target) {
  if (CreateHardLinkA(target.c_str(), existing.c_str(), nullptr)) return Status::Ok();
  // FAT and network shares without links: copy, refusing to overwrite.
  if (CopyFileA(existing.c_str(), target.c_str(), TRUE)) return Status::Ok();
  return LastError("cannot link or copy " + existing + " to " + target);
}

Status SwitchLink(const std::string& link, const std::string& target) {
  using CreateLinkFn = BOOLEAN(WINAPI*)(LPCSTR, LPCSTR, DWORD);
  const auto createLink = Kernel32Function<CreateLinkFn>("CreateSymbolicLinkA");
  if (!createLink) return Status::IoError("this system cannot create symbolic links");
  const std::string fresh = link + ".pwtmp";
  RemoveDirectoryA(fresh.c_str());  // a directory link is removed as a directory
  const DWORD kDirectory = 0x1, kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_*
  if (!createLink(fresh.c_str(), Backslashes(target).c_str(), kDirectory | kUnprivileged) &&
      !createLink(fresh.c_str(), Backslashes(target).c_str(), kDirectory)) {
    return LastError("cannot create the symbolic link " + fresh);
  }
  // Some systems answer success and make nothing (Wine's stub): believe the file only.
  const DWORD attrs = GetFileAttributesA(fresh.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Status::IoError("this system did not create the symbolic link " + fresh);
  }
  if (!MoveFileExA(fresh.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Status s = LastError("cannot rename " + fresh + " to " + link);
    RemoveDirectoryA(fresh.c_str());
    return s;
  }
  return Status::Ok();
}

void RemoveLink(const std::string& link) { RemoveDirectoryA(link.c_str()); }

bool LinkTargetName(const std::string& link, std::string* name) {
  DWORD attrs = GetFileAttributesA(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
  const auto finalPath = Kernel32Function<FinalPathFn>("GetFinalPathNameByHandleA");
  if (!finalPath) return false;
  // Opening the link opens the directory it points to; its final path names it.
  HANDLE dir = CreateFileA(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  char buf[MAX_PATH * 2] = {};
  DWORD n = finalPath(dir, buf, sizeof buf - 1, 0);
  CloseHandle(dir);
  if (n == 0 || n >= sizeof buf - 1) return false;
  std::string target(buf, n);
  while (target.size() > 1 && (target.back() == '\\' || target.back() == '/')) target.pop_back();
  size_t sep = target.find_last_of("\\/");
  *name = sep == std::string::npos ? target : target.substr(sep + 1);
  return !name->empty();
}

UpdateGameFn LoadUpdateGame(std::string* error, std::string* loaded) {
  std::string dir = ExecutableDir();
  std::string path = dir.empty() ? "Patchwell.dll" : dir + "\\Patchwell.dll";
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  FARPROC proc = GetProcAddress(module, "UpdateGame");
  if (!proc) {
    *error = path + " does not export UpdateGame";
    return nullptr;
  }
  if (loaded) *loaded = path;
  // GetProcAddress hands out a generic function pointer; go through void* to retype it.
  return reinterpret_cast<UpdateGameFn>(reinterpret_cast<void*>(proc));
}

}  // namespace pw::tool
