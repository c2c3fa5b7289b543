#include <windows.h>

#include <cstdio>

#include "tests/e2e/e2e_host.h"

UpdateGameFn LoadUpdateGame() {
  HMODULE dll = ::LoadLibraryA("Patchwell.dll");
  if (!dll) {
    std::fprintf(stderr, "cannot load Patchwell.dll: error %lu\n", ::GetLastError());
    return nullptr;
  }
  return reinterpret_cast<UpdateGameFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpdateGame")));
}
