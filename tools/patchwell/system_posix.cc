// POSIX side of the tool's system needs: isatty, TIOCGWINSZ, SIGINT, /proc/self/exe,
// dlopen, link, symlink, rename and readlink.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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

Status LinkOrCopyFile(const std::string& existing, const std::string& target) {
  if (link(existing.c_str(), target.c_str()) == 0) return Status::Ok();
  if (errno == EEXIST) return Status::IoError(target + " exists");
  // Another file system, or one without hard links: copy.
  FILE* in = fopen(existing.c_str(), "rb");
  if (!in) return ErrnoStatus("cannot open " + existing, errno);
  FILE* out = fopen(target.c_str(), "wb");
  if (!out) {
    Status s = ErrnoStatus("cannot create " + target, errno);
    fclose(in);
    return s;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), in)) > 0;) {
    if (fwrite(buf.data(), 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  ok = !ferror(in) && ok;
  fclose(in);
  ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  if (!ok) {
    unlink(target.c_str());
    return Status::IoError("cannot copy " + existing + " to " + target);
  }
  return Status::Ok();
}

Status SwitchLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".pwtmp";
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0) return ErrnoStatus("cannot create the link " + fresh, errno);
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    Status s = ErrnoStatus("cannot rename " + fresh + " to " + link, errno);
    unlink(fresh.c_str());
    return s;
  }
  return Status::Ok();
}

void RemoveLink(const std::string& link) { unlink(link.c_str()); }

bool LinkTargetName(const std::string& link, std::string* name) {
  struct stat st;
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::vector<char> buf(4096);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  std::string target(buf.data(), static_cast<size_t>(n));
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  size_t slash = target.rfind('/');
  *name = slash == std::string::npos ? target : target.substr(slash + 1);
  return !name->empty();
}

UpdateGameFn LoadUpdateGame(std::string* error, std::string* loaded) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("PATCHWELL_LIBRARY"); env && *env) {
    candidates.push_back(env);
  } else {
    std::string dir = ExecutableDir();
    if (!dir.empty()) candidates.push_back(dir + "/libpatchwell.so");
#ifdef PW_TOOL_INSTALLED_LIBRARY
    // An installed tool: bin/patchwell and lib/libpatchwell.so.<major>.
    if (!dir.empty()) candidates.push_back(dir + "/" PW_TOOL_INSTALLED_LIBRARY);
#endif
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
    if (loaded) *loaded = path;
    return reinterpret_cast<UpdateGameFn>(sym);
  }
  *error = "update library not found (looked for " + tried + "; set PATCHWELL_LIBRARY)";
  return nullptr;
}

}  // namespace pw::tool
