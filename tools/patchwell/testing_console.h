// A Console that keeps what it is given, for tests.
#pragma once

#include <string>

#include "tools/patchwell/console.h"

namespace pw::tool::testing {

class CaptureConsole : public Console {
 public:
  explicit CaptureConsole(bool terminal, int columns = 100) : Console(nullptr, nullptr, terminal, columns) {}
  std::string out;
  std::string err;

 protected:
  void Write(Channel channel, const std::string& text) override { (channel == kOut ? out : err) += text; }
};

}  // namespace pw::tool::testing
