// A Console of the tool (tools/patchwell/console.h) that keeps what it is given, for the
// tool's tests, which link pw_tool.
#pragma once

#include <string>

#include "tools/patchwell/console.h"

namespace pw::test {

class CaptureConsole : public tool::Console {
 public:
  explicit CaptureConsole(bool terminal, int columns = 100) : Console(nullptr, nullptr, terminal, columns) {}
  std::string out;
  std::string err;

 protected:
  void Write(Channel channel, const std::string& text) override { (channel == kOut ? out : err) += text; }
};

}  // namespace pw::test
