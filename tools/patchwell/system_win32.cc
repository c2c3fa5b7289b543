// Windows side of the tool's system needs: the console, Ctrl-C, the module path, and
// LoadLibraryA / GetProcAddress as a launcher uses them.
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

UpdateGameFn LoadUpdateGame(std::string* error) {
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
  // GetProcAddress hands out a generic function pointer; go through void* to retype it.
  return reinterpret_cast<UpdateGameFn>(reinterpret_cast<void*>(proc));
}

}  // namespace pw::tool
