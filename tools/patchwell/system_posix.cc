// POSIX side of the tool's system needs: isatty, TIOCGWINSZ, SIGINT, /proc/self/exe,
// dlopen.
#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tools/patchwell/system.h"

namespace pw::tool {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  if (const char* env = std::getenv("COLUMNS")) {
    int n = std::atoi(env);
    if (n >= 20 && n <= 1000) return n;
  }
  return 80;
}

void InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  // The handler runs once; a second Ctrl-C meets the default action and ends the process.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }
void SetInterruptFlag(bool raised) { g_interrupted = raised ? 1 : 0; }

void SetStdoutBinary() {}

std::string ExecutableDir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

UpdateGameFn LoadUpdateGame(std::string* error) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("PATCHWELL_LIBRARY"); env && *env) {
    candidates.push_back(env);
  } else {
    std::string dir = ExecutableDir();
    if (!dir.empty()) candidates.push_back(dir + "/libpatchwell.so");
#ifdef PW_TOOL_BUILD_LIBRARY
    candidates.push_back(PW_TOOL_BUILD_LIBRARY);
#endif
  }
  std::string tried;
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      *error = "cannot load " + path + ": " + (why ? why : "unknown error");
      return nullptr;
    }
    void* sym = dlsym(handle, "UpdateGame");
    if (!sym) {
      *error = path + " does not export UpdateGame";
      return nullptr;
    }
    return reinterpret_cast<UpdateGameFn>(sym);
  }
  *error = "update library not found (looked for " + tried + "; set PATCHWELL_LIBRARY)";
  return nullptr;
}

}  // namespace pw::tool
