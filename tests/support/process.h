// Running programs from tests: the patchwell executable, and servers such as nginx.
// One file per platform implements it (process_posix.cc, process_win32.cc).
#pragma once

#include <string>
#include <vector>

namespace pw::test {

struct ProcessResult {
  int status = -1;        // exit status; 128 + signal number when a signal ended it; -1: not started
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// Runs argv[0] with the arguments (no shell involved), standard input empty, output and
// errors captured through files in `scratchDir`, and waits for it.  `env` holds extra
// "NAME=value" settings.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& scratchDir,
                         const std::vector<std::string>& env = {});

// Runs argv with a pseudo-terminal of `columns` columns as its standard input, output
// and errors, and returns what it wrote there (output and errors mixed, as a terminal
// shows them).  status -1 where pseudo-terminals are not available (Windows).
ProcessResult RunInTerminal(const std::vector<std::string>& argv, int columns = 100);

// A program started in the background; stopped (and waited for) by Stop or the
// destructor.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv with standard output and errors going to `logFile`.  false when it
  // cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile);
  // True while the program runs.
  bool Running();
  // Asks the program to end (SIGTERM / TerminateProcess), waits for it; idempotent.
  void Stop();
  // Sends the interrupt a Ctrl-C would send (SIGINT).  false where that cannot be done
  // to a single program (Windows) or nothing runs.
  bool Interrupt();
  // Waits for the program to end by itself; its exit status as RunProcess gives it, or
  // -1 when nothing runs.
  int Wait();

 private:
  long long id_ = 0;  // pid, or the process handle on Windows
};

}  // namespace pw::test
