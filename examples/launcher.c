/*
 * A minimal game launcher in plain C: loads the update library at run time, runs one
 * update, shows its progress and tells the outcome.  Everything a launcher needs is in
 * include/patchwell/patchwell.h; docs/PROTOCOL.md explains each code.
 *
 *   launcher GAME_DIR BASE_URL [--url] [--library PATH] [--trust-key PUBLIC.pem]...
 *
 * GAME_DIR is the installation to bring up to date, BASE_URL the update server.  The
 * library is Patchwell.dll beside the launcher on Windows and libpatchwell.so.0 (found
 * the way dlopen finds libraries) elsewhere, unless --library names it.  --url downloads
 * with the system's URL downloader instead of the library's own HTTP client.
 * --trust-key hands the library the public keys in a PEM file (code 102): the run then
 * installs only releases signed by one of them.  A real launcher would carry its keys
 * built in rather than read them from a file a player can change.
 *
 * Exit status: 0 when the installation is current (code 207), 1 when the update failed
 * or was stopped, 2 for a wrong command line or a library that cannot be loaded.
 *
 * Build: it needs the header only (Patchwell::headers in CMake, or -I with the include
 * directory), plus -ldl on older POSIX C libraries.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "patchwell/patchwell.h"

typedef void(PATCHWELL_CDECL* UpdateGameFn)(HostCallback callback, int mode);

/* What the callback needs to know and remembers: the settings to hand over at 101 and
   the progress so far.  The library calls back on this thread only, one run at a time,
   so plain static data is enough. */
static const char* g_game_dir;
static const char* g_base_url;
static int g_listed;          /* 201 arrived: the listed files follow */
static uint64_t g_total;      /* bytes to fetch (from 201; may be one byte more) */
static int g_percent = -1;    /* overall progress last shown */
static char g_file[256];      /* the file being fetched */
static int g_files;           /* files fetched after 201 */
static int g_up_to_date;      /* 207 arrived */
/* The PEM text of the trusted keys, one more byte than the library's buffer so that
   keys too long for it are noticed (pw_put_trusted_keys then refuses them). */
static char g_keys[PW_TRUSTED_KEYS_SIZE + 1];
static size_t g_keys_len;

/* Appends the text of a key file to g_keys; 0 when it cannot be read or is too long. */
static int add_key_file(const char* path) {
  FILE* f = fopen(path, "rb");
  size_t room, n;
  int more;
  if (!f) return 0;
  if (g_keys_len > 0 && g_keys_len < sizeof g_keys - 1) g_keys[g_keys_len++] = '\n';
  room = sizeof g_keys - 1 - g_keys_len;
  n = fread(g_keys + g_keys_len, 1, room, f);
  more = n == room && fgetc(f) != EOF;
  fclose(f);
  g_keys_len += n;
  g_keys[g_keys_len] = '\0';
  return !more && n > 0;
}

/* Copies `text` into one of the library's 255-byte buffers; 0 when it does not fit. */
static int put_setting(char* buffer, const char* text) {
  size_t n = strlen(text);
  if (n > 254) return 0;
  memcpy(buffer, text, n + 1);
  return 1;
}

static void show_progress(const char* name, const PwDownloadProgress* p) {
  int percent;
  /* A new file: its name, once.  Texts are valid during the call only: copy them. */
  if (strcmp(name, g_file) != 0) {
    snprintf(g_file, sizeof g_file, "%s", name);
    if (g_listed) g_files++;
    printf("  fetching %s (%ld bytes)\n", name, (long)p->fileSize);
  }
  if (!g_listed || g_total == 0) return; /* the digest file and the manifest come before 201 */
  percent = (int)((uint64_t)(uint32_t)p->doneHalf * 2u * 100u / g_total);
  if (percent > 100) percent = 100;
  if (percent / 10 != g_percent / 10) {
    g_percent = percent;
    printf("  %3d%% of %llu bytes, %ld bytes/s\n", percent, (unsigned long long)g_total,
           (long)p->bytesPerSecond);
  }
}

static int PATCHWELL_CDECL on_update(int code, char* a, char* b) {
  switch (code) {
    case PW_CODE_GET_SETTINGS:
      if (!put_setting(a, g_game_dir) || !put_setting(b, g_base_url)) {
        fprintf(stderr, "launcher: the game directory and the URL take at most 254 bytes\n");
        return 1; /* cancels the run before it starts */
      }
      printf("Updating %s from %s\n", g_game_dir, g_base_url);
      break;
    case PW_CODE_GET_TRUSTED_KEYS:
      /* Left empty, the run is unsigned.  Keys that do not fit leave a text the library
         refuses (it then installs nothing), never an empty buffer. */
      if (g_keys_len > 0) {
        if (!pw_put_trusted_keys(a, b, g_keys)) {
          fprintf(stderr, "launcher: the trusted keys do not fit the library's buffer\n");
        }
        printf("Installing only releases signed by a trusted key\n");
      }
      break;
    case PW_CODE_TOTAL_SIZE:
      /* Not "nothing to do" when 0: empty files still follow. */
      g_listed = 1;
      g_total = pw_total_bytes(a);
      printf("Downloading %llu bytes\n", (unsigned long long)g_total);
      break;
    case PW_CODE_DOWNLOAD_PROGRESS: {
      PwDownloadProgress p = pw_download_progress(b);
      show_progress(a, &p);
      break;
    }
    case PW_CODE_FILES_DONE:
      printf("All files in place (%d fetched)\n", g_files);
      break;
    case PW_CODE_TIDY_PACKAGE:
      printf("  compacting %s\n", a);
      break;
    case PW_CODE_UP_TO_DATE:
      g_up_to_date = 1;
      break;
    case PW_CODE_MESSAGE:
      fprintf(stderr, "message %d: %s%s", pw_integer_arg(a), b,
              b[0] && b[strlen(b) - 1] == '\n' ? "" : "\n");
      break;
    case PW_CODE_SCAN_BEGIN:
      printf("No local manifest: checking the installed files\n");
      break;
    case PW_CODE_SCAN_END:
      printf("Checked the installed files\n");
      break;
    default:
      break; /* 204, 206, 302, 402 and codes this launcher does not know */
  }
  fflush(stdout);
  return 0; /* 0: go on.  A "Cancel" button would answer 1 here. */
}

static UpdateGameFn load_update_game(const char* library) {
#ifdef _WIN32
  char path[MAX_PATH + 32];
  HMODULE module;
  FARPROC proc;
  if (!library) {
    /* Patchwell.dll beside this program, not wherever the search path finds one. */
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    char* sep;
    if (n == 0 || n >= MAX_PATH) return NULL;
    sep = strrchr(path, '\\');
    strcpy(sep ? sep + 1 : path, "Patchwell.dll");
    library = path;
  }
  module = LoadLibraryA(library);
  if (!module) {
    fprintf(stderr, "launcher: cannot load %s (error %lu)\n", library, (unsigned long)GetLastError());
    return NULL;
  }
  proc = GetProcAddress(module, "UpdateGame");
  if (!proc) fprintf(stderr, "launcher: %s does not export UpdateGame\n", library);
  return (UpdateGameFn)(void (*)(void))proc;
#else
  void* handle = dlopen(library ? library : "libpatchwell.so.0", RTLD_NOW | RTLD_LOCAL);
  void* sym;
  UpdateGameFn fn;
  if (!handle) {
    fprintf(stderr, "launcher: %s\n", dlerror());
    return NULL;
  }
  sym = dlsym(handle, "UpdateGame");
  if (!sym) {
    fprintf(stderr, "launcher: the library does not export UpdateGame\n");
    return NULL;
  }
  memcpy(&fn, &sym, sizeof fn); /* ISO C has no cast from object to function pointer */
  return fn;
#endif
}

int main(int argc, char** argv) {
  const char* library = NULL;
  int mode = PW_MODE_SOCKET;
  int i;
  UpdateGameFn update_game;
  if (argc < 3) {
    fprintf(stderr, "usage: launcher GAME_DIR BASE_URL [--url] [--library PATH] [--trust-key PUBLIC.pem]...\n");
    return 2;
  }
  g_game_dir = argv[1];
  g_base_url = argv[2];
  for (i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--url") == 0) {
      mode = PW_MODE_URL;
    } else if (strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else if (strcmp(argv[i], "--trust-key") == 0 && i + 1 < argc) {
      if (!add_key_file(argv[++i])) {
        fprintf(stderr, "launcher: cannot read the key file %s (or it is empty, or the keys are too long)\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "launcher: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  update_game = load_update_game(library);
  if (!update_game) return 2;

  printf("Patchwell %s\n", PATCHWELL_VERSION_STRING);
  update_game(on_update, mode);

  /* 207 is the only success signal; UpdateGame returns nothing. */
  if (g_up_to_date) {
    printf("Up to date\n");
    return 0;
  }
  printf("Update failed or stopped; see UpdateLog.txt in the game directory\n");
  return 1;
}
