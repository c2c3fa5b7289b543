/* A program linked against an installed Patchwell: runs one update and says how it
   ended, and tells the version of the header and (on Windows) of the DLL it loaded.

     linked_consumer GAME_DIR BASE_URL

   Prints "header <version>", on Windows "dll <a.b.c.d>", every callback code, and ends
   with "up to date" (exit 0) or "not up to date" (exit 1). */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "patchwell/patchwell.h"

static const char* g_dir;
static const char* g_url;
static int g_ok;

static int PATCHWELL_CDECL on_update(int code, char* a, char* b) {
  (void)b;
  if (code == PW_CODE_GET_SETTINGS) {
    snprintf(a, 255, "%s", g_dir);
    snprintf(b, 255, "%s", g_url);
  }
  if (code == PW_CODE_TOTAL_SIZE) {
    printf("201 %llu\n", (unsigned long long)pw_total_bytes(a));
  } else if (code != PW_CODE_DOWNLOAD_PROGRESS) {
    printf("%d\n", code);
  }
  if (code == PW_CODE_UP_TO_DATE) g_ok = 1;
  return 0;
}

#ifdef _WIN32
/* The FILEVERSION of the loaded Patchwell.dll, from its version resource. */
static void print_dll_version(void) {
  char path[MAX_PATH];
  DWORD ignored = 0, size;
  static char data[8192];
  VS_FIXEDFILEINFO* info = NULL;
  UINT len = 0;
  HMODULE module = GetModuleHandleA("Patchwell.dll");
  if (!module || !GetModuleFileNameA(module, path, sizeof path)) {
    printf("dll not loaded\n");
    return;
  }
  size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, size, data) ||
      !VerQueryValueA(data, "\\", (void**)&info, &len) || !info) {
    printf("dll has no version resource\n");
    return;
  }
  printf("dll %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(info->dwFileVersionMS),
         (unsigned long)LOWORD(info->dwFileVersionMS), (unsigned long)HIWORD(info->dwFileVersionLS),
         (unsigned long)LOWORD(info->dwFileVersionLS));
}
#endif

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: linked_consumer GAME_DIR BASE_URL\n");
    return 2;
  }
  g_dir = argv[1];
  g_url = argv[2];
  printf("header %s\n", PATCHWELL_VERSION_STRING);
#ifdef _WIN32
  print_dll_version();
#endif
  UpdateGame(on_update, PW_MODE_SOCKET);
  printf(g_ok ? "up to date\n" : "not up to date\n");
  return g_ok ? 0 : 1;
}
