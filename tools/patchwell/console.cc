#include "tools/patchwell/console.h"

#include "tools/patchwell/system.h"

namespace pw::tool {

Console::Console(FILE* out, FILE* err, bool terminal, int columns)
    : out_(out), err_(err), terminal_(terminal), columns_(columns < 20 ? 20 : columns) {}

Console& Console::Std() {
  static Console console = [] {
    // Every text goes out whole with one flush; an unbuffered console (the Windows C
    // runtime's) would otherwise take one system call per character.
    setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
    setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
    return Console(stdout, stderr, StdoutIsTerminal(), TerminalColumns());
  }();
  return console;
}

void Console::Write(Channel channel, const std::string& text) {
  FILE* f = channel == kOut ? out_ : err_;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

void Console::Line(Channel channel, const std::string& line) {
  std::string saved = status_;
  ClearStatus();
  Write(channel, line + "\n");
  if (!saved.empty()) Status(saved);
}

void Console::Out(const std::string& line) { Line(kOut, line); }
void Console::Err(const std::string& line) { Line(kErr, line); }

void Console::Status(const std::string& text) {
  if (!terminal_) return;
  // The last column stays free: writing into it wraps the cursor on many terminals.
  size_t width = static_cast<size_t>(columns_ - 1);
  std::string shown = text.size() > width ? text.substr(0, width) : text;
  if (shown == status_) return;
  std::string pad = status_.size() > shown.size() ? std::string(status_.size() - shown.size(), ' ') : "";
  Write(kOut, "\r" + shown + pad + (pad.empty() ? "" : "\r" + shown));
  status_ = shown;
}

void Console::ClearStatus() {
  if (!terminal_ || status_.empty()) return;
  // Back to the start of the line, blanks over the status, back again.
  std::string blank = "\r";
  blank.append(status_.size(), ' ');
  blank += '\r';
  Write(kOut, blank);
  status_.clear();
}

void Console::KeepStatus() {
  if (!terminal_ || status_.empty()) return;
  Write(kOut, "\n");
  status_.clear();
}

}  // namespace pw::tool
