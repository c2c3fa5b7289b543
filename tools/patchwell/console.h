// The tool's output: lines to standard output and standard error, and on a terminal one
// status line (a progress bar) that is redrawn in place with a carriage return and
// cleared before any other line is written.  Off a terminal no status line is ever
// drawn, so redirected output holds plain lines without control characters.
#pragma once

#include <cstdio>
#include <string>

namespace pw::tool {

class Console {
 public:
  enum Channel { kOut = 0, kErr = 1 };

  // A console over two open streams; `terminal` enables the status line and `columns`
  // bounds its width.  The streams are not owned.
  Console(FILE* out, FILE* err, bool terminal, int columns);
  virtual ~Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The process's console: stdout and stderr, with the terminal test of stdout.
  static Console& Std();

  // Writes one line (a newline is added) to standard output, clearing the status line
  // first and drawing it again after.
  void Out(const std::string& line);
  // The same on standard error.
  void Err(const std::string& line);
  // Replaces the status line by `text` (cut to the width).  Does nothing off a terminal.
  void Status(const std::string& text);
  // Removes the status line from the screen, leaving the cursor at the start of its row.
  void ClearStatus();
  // Leaves the status line on the screen as a finished line and starts a new one.
  void KeepStatus();

  bool terminal() const { return terminal_; }
  int columns() const { return columns_; }

 protected:
  // Writes raw text to a channel and flushes it.  Tests override this to capture output.
  virtual void Write(Channel channel, const std::string& text);

 private:
  void Line(Channel channel, const std::string& line);

  FILE* out_;
  FILE* err_;
  bool terminal_;
  int columns_;
  std::string status_;  // what the status line shows now ("" when none is drawn)
};

}  // namespace pw::tool
