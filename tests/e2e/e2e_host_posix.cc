/*
 * Loads the library with dlopen and arms the self-kill on POSIX. The library is looked for at each
 * candidate path in turn and the first that loads wins. The kill is a detached thread that sleeps
 * and then sends SIGKILL to its own process, so it fires whatever the main thread is doing.
 */
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <climits>
#include <cstdio>
#include <string>

#include "tests/e2e/e2e_host.h"

UpdateGameFn LoadUpdateGame() {
  // libpatchwell.so is looked for beside this program first, then in the build tree.
  char self[PATH_MAX] = {};
  // readlink does not terminate the text, so the length it returns builds the string; on failure
  // dir stays empty.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  // Keeps the directory with its trailing slash; without any slash find_last_of gives npos, npos +
  // 1 is 0 and dir becomes empty.
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  void* lib = nullptr;
  for (const std::string& candidate : {dir + "libpatchwell.so", dir + "../../libpatchwell.so",
                                       std::string(PW_LIBRARY_PATH)}) {
    lib = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) {
    // dlerror reports only the failure of the last candidate tried, PW_LIBRARY_PATH.
    std::fprintf(stderr, "cannot load libpatchwell.so: %s\n", ::dlerror());
    return nullptr;
  }
  return reinterpret_cast<UpdateGameFn>(::dlsym(lib, "UpdateGame"));
}

void KillSelfAfter(long long micros) {
  std::thread([micros] {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
    ::kill(::getpid(), SIGKILL);
  }).detach();
}
