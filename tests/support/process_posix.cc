/*
 * Runs child programs with fork and exec: Spawn sends standard input to /dev/null and output and
 * errors to files, and each caller then reaps the child with waitpid, turning its raw status into
 * an exit code, or 128 plus the signal number. BackgroundProcess keeps the pid in id_ and clears
 * it once waitpid reports the child gone or fails, after which its methods do nothing.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/process.h"

namespace pw::test {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
            const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // When both streams go to one file they share one descriptor, so output and errors interleave in
  // writing order instead of overwriting each other from offset 0.
  int err = errFile == outFile ? out : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Exit 126 marks a stream that could not be opened, apart from 127 for a failed exec such as a
  // missing program.
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  setpgid(0, 0);  // a Ctrl-C in the test's terminal is not the child's business
  // putenv runs in the child only, so the extra settings never reach the test's own environment.
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  execvp(args[0], args.data());
  _exit(127);
}

int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for `pid` to end: its status as StatusOf gives it, or -1 when it cannot be
// waited for (an interrupted wait is resumed; any other failure would repeat forever).
int WaitFor(pid_t pid) {
  int raw = 0;
  for (;;) {
    if (waitpid(pid, &raw, 0) == pid) return StatusOf(raw);
    if (errno != EINTR) return -1;
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& scratchDir,
                         const std::vector<std::string>& env) {
  static int counter = 0;
  // The pid and a counter keep the captures of successive calls apart, e.g. proc-4242-0 then
  // proc-4242-1.
  std::string base = scratchDir + "/proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  ProcessResult r;
  pid_t pid = Spawn(argv, base + ".out", base + ".err", env);
  if (pid < 0) return r;
  r.status = WaitFor(pid);
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return r;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  Stop();
  pid_t pid = Spawn(argv, logFile, logFile, {});
  if (pid <= 0) return false;
  id_ = pid;
  return true;
}

bool BackgroundProcess::Running() {
  if (id_ <= 0) return false;
  int raw = 0;
  // 0 means still running; the pid (which reaps the child) or -1 (cannot be waited for) both end
  // the tracking.
  pid_t r = waitpid(static_cast<pid_t>(id_), &raw, WNOHANG);
  if (r == 0) return true;
  id_ = 0;
  return false;
}

void BackgroundProcess::Stop() {
  if (id_ <= 0) return;
  pid_t pid = static_cast<pid_t>(id_);
  kill(pid, SIGTERM);
  int raw = 0;
  // SIGTERM gets 500 polls 10 ms apart, about five seconds, before SIGKILL; a failing waitpid also
  // ends the loop.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &raw, WNOHANG) != 0) {
      id_ = 0;
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  id_ = 0;
}

bool BackgroundProcess::Interrupt() {
  if (id_ <= 0) return false;
  return kill(static_cast<pid_t>(id_), SIGINT) == 0;
}

int BackgroundProcess::Wait() {
  if (id_ <= 0) return -1;
  int status = WaitFor(static_cast<pid_t>(id_));
  id_ = 0;
  return status;
}

ProcessResult RunInTerminal(const std::vector<std::string>& argv, int columns) {
  ProcessResult r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    // The output is drained before waiting, so a child blocked writing to a full terminal can
    // still finish.
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child closed the terminal
  }
  close(master);
  r.status = WaitFor(pid);
  return r;
}

}  // namespace pw::test
