// patchwell scan / verify: reading an installation through the library's file manager.
#include "tools/patchwell/cli.h"

namespace pw::tool {

int CmdScan(const CommandContext& ctx, const std::vector<std::string>&) {
  return ctx.Fail("not built yet");
}

int CmdVerify(const CommandContext& ctx, const std::vector<std::string>&) {
  return ctx.Fail("not built yet");
}

}  // namespace pw::tool
