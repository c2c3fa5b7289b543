/*
 * Loads Patchwell.dll with LoadLibraryA and arms the self-kill on Windows: a new thread sleeps,
 * then calls TerminateProcess on its own process with exit code 137.
 */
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

namespace {

DWORD WINAPI KillThread(void* arg) {
  // Sleep counts whole milliseconds, so the delay is truncated: 2500 us sleeps 2 ms.
  const long long micros = *static_cast<long long*>(arg);
  ::Sleep(static_cast<DWORD>(micros / 1000));
  ::TerminateProcess(::GetCurrentProcess(), 137);
  return 0;
}

}  // namespace

void KillSelfAfter(long long micros) {
  static long long delay;  // one kill per process
  // The thread reads the delay through a pointer after this function returns, so it lives in a
  // static rather than on the stack.
  delay = micros;
  HANDLE thread = ::CreateThread(nullptr, 0, &KillThread, &delay, 0, nullptr);
  if (thread) ::CloseHandle(thread);
}
