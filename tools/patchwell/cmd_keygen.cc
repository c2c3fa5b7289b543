// patchwell keygen: make a key pair for signing releases.
#include "tools/patchwell/cli.h"
#include "tools/patchwell/signing.h"

namespace pw::tool {

namespace {

// Printed unchanged by -h or --help; the option table passed to ParseArgs is empty, so help is the
// only option this command accepts.
const char kHelp[] =
    "Usage: patchwell keygen PRIVATE.pem PUBLIC.pem\n"
    "\n"
    "Makes an ECDSA P-256 key pair for signed releases: the private key (PKCS#8 PEM,\n"
    "readable by you only) signs releases ('patchwell release --sign-key PRIVATE.pem');\n"
    "the public key (SubjectPublicKeyInfo PEM) goes into launchers, which then install\n"
    "only releases it signed ('patchwell update --trust-key PUBLIC.pem').  Existing files\n"
    "are never overwritten.\n"
    "\n"
    "Keep the private key off the update server: whoever holds it can publish anything\n"
    "to every launcher that trusts its public half.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help";

}  // namespace

int CmdKeygen(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return ctx.Usage(error);
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  // Exactly two positionals are required, the private key path first and then the public one;
  // zero, one, or three or more are usage errors.
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing PRIVATE.pem and PUBLIC.pem" : "missing PUBLIC.pem");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  // The check compares the strings only, so two spellings of one file, such as "k.pem" and
  // "./k.pem", get past it.
  if (p.positional[0] == p.positional[1]) return ctx.Usage("PRIVATE.pem and PUBLIC.pem must be two files");
  // Both success lines are printed only after GenerateKeyFiles returns true; its error text
  // becomes the failure message.
  if (!GenerateKeyFiles(p.positional[0], p.positional[1], &error)) return ctx.Fail(error);
  ctx.console->Out("Wrote the private key to " + p.positional[0] + " (sign releases with it; keep it off the server)");
  ctx.console->Out("Wrote the public key to " + p.positional[1] + " (give it to launchers)");
  return kExitOk;
}

}  // namespace pw::tool
