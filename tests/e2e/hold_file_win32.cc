// hold_file FILE RELEASE [read]: a program that holds a file open the way another
// program (the game, a virus scanner) may, for the end-to-end tests run under Wine.  It
// opens FILE for reading with no sharing at all, so that nothing else may open, replace
// or delete it (with "read": others may read it, as a running game allows, but not write,
// replace or delete it), prints "held", waits until the file RELEASE exists (ten minutes
// at most), closes FILE and prints "released".  Exit status 1 when FILE cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "read") == 0)) {
    std::fprintf(stderr, "usage: hold_file FILE RELEASE [read]\n");
    return 2;
  }
  const DWORD share = argc == 4 ? FILE_SHARE_READ : 0;
  HANDLE h = ::CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (int waited = 0; waited < 600000 && ::GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; waited += 20) {
    ::Sleep(20);
  }
  ::CloseHandle(h);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
