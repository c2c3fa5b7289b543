/*
 * Runs child programs on Windows through CreateProcess: arguments are joined into one command line
 * quoted for the C runtime's splitting, the standard streams are inheritable file handles, and
 * BackgroundProcess keeps the process handle in id_ until Stop or Wait closes it. Without signals,
 * statuses are plain exit codes, Stop terminates outright, and Interrupt and RunInTerminal report
 * that they are not available.
 */
#include <windows.h>

#include <fstream>
#include <iterator>

#include "tests/support/process.h"

namespace pw::test {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One argument quoted the way the C runtime splits command lines.
std::string Quote(const std::string& arg) {
  // An argument without space, tab or quote passes as it is; an empty one is still quoted so it is
  // not lost.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, e.g. a\"b becomes
    // "a\\\"b"; elsewhere they are kept as they are.
    q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, '\\');
  q.push_back('"');
  return q;
}

HANDLE OpenInheritable(const std::string& path, bool write) {
  // TRUE makes the handle inheritable, which together with bInheritHandles below lets the child
  // use it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE Spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
             const std::vector<std::string>& env) {
  std::string cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += Quote(a);
  }
  HANDLE in = OpenInheritable("NUL", false);
  HANDLE out = OpenInheritable(outFile, true);
  HANDLE err = errFile == outFile ? out : OpenInheritable(errFile, true);
  // These settings change the test process's own environment, which the child inherits through the
  // null environment argument; they stay set afterwards.
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) SetEnvironmentVariableA(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // CreateProcessA may write into its command line, so it gets a writable copy.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The parent's copies are closed whether or not the process started; the child holds its own.
  CloseHandle(in);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& scratchDir,
                         const std::vector<std::string>& env) {
  static int counter = 0;
  std::string base = scratchDir + "\\proc-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  ProcessResult r;
  HANDLE h = Spawn(argv, base + ".out", base + ".err", env);
  if (!h) return r;
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  r.status = static_cast<int>(code);
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  DeleteFileA((base + ".out").c_str());
  DeleteFileA((base + ".err").c_str());
  return r;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  Stop();
  HANDLE h = Spawn(argv, logFile, logFile, {});
  if (!h) return false;
  id_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool BackgroundProcess::Running() {
  if (!id_) return false;
  return WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(id_)), 0) == WAIT_TIMEOUT;
}

void BackgroundProcess::Stop() {
  if (!id_) return;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(id_));
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  id_ = 0;
}

bool BackgroundProcess::Interrupt() { return false; }

int BackgroundProcess::Wait() {
  if (!id_) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(id_));
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  id_ = 0;
  return static_cast<int>(code);
}

ProcessResult RunInTerminal(const std::vector<std::string>&, int) { return ProcessResult(); }

}  // namespace pw::test
