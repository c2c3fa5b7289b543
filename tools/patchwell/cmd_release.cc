// patchwell release: publish a game tree as an update server tree.
#include "tools/patchwell/cli.h"
#include "tools/patchwell/release.h"
#include "tools/patchwell/signing.h"
#include "tools/patchwell/text.h"

namespace pw::tool {

namespace {

const char kHelp[] =
    "Usage: patchwell release SRC_DIR OUT_DIR [--single-file-min BYTES] [--sign-key PRIVATE.pem]\n"
    "\n"
    "Publishes the game tree SRC_DIR as an update server tree in OUT_DIR: every file at\n"
    "its path, \"NewVer.dat\" (the manifest, byte for byte what an up-to-date installation\n"
    "has as \"Ver.dat\") and \"Update.txt\" (the MD5 of NewVer.dat, 32 lowercase hex digits\n"
    "and a line feed).  Content files are written first and Update.txt last, each through\n"
    "a temporary file, so a server never offers a manifest whose files are not in place.\n"
    "Package triples in SRC_DIR (name.idx/.nam/.dat) are published as the files they hold.\n"
    "\n"
    "With --sign-key the release is signed: \"NewVer.sig\" holds the ECDSA P-256 signature\n"
    "of the exact bytes of NewVer.dat (SHA-256), written after NewVer.dat and before\n"
    "Update.txt.  Launchers that trust the key's public half install only releases it\n"
    "signed.  Keep the private key on the machine that builds releases, never on the\n"
    "update server.  Without --sign-key, a NewVer.sig of an earlier release is removed.\n"
    "\n"
    "Options:\n"
    "  --single-file-min BYTES  serve files of at least BYTES bytes (suffixes k, M, G) as\n"
    "                           compressed, enciphered single-file packages\n"
    "  --sign-key PRIVATE.pem   sign with this private key (from 'patchwell keygen'); give\n"
    "                           it twice to sign with an old and a new key at once\n"
    "  -h, --help               show this help";

}  // namespace

int CmdRelease(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"single-file-min", 0, true}, {"sign-key", 0, true}}, &p, &error)) return ctx.Usage(error);
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing SRC_DIR and OUT_DIR" : "missing OUT_DIR");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  ReleaseOptions options;
  if (p.Has("single-file-min") && !ParseByteCount(p.Get("single-file-min"), &options.singleFileMin)) {
    return ctx.Usage("--single-file-min needs a byte count such as 65536 or 1M, not '" + p.Get("single-file-min") + "'");
  }
  options.signKeyFiles = p.GetAll("sign-key");
  if (!options.signKeyFiles.empty() && !CanSign()) {
    return ctx.Fail("--sign-key: the Windows tool does not sign releases; sign them with the Linux tool");
  }
  Console* console = ctx.console;
  ReleaseResult result;
  auto progress = [console](int phase, size_t done, size_t total, const std::string&) {
    double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1;
    console->Status(std::string(phase == 0 ? "Hashing " : "Writing ") + RenderBar(f, 30) + " " +
                    std::to_string(done) + "/" + std::to_string(total) + " files");
  };
  bool ok = BuildRelease(p.positional[0], p.positional[1], options, &error, &result, progress);
  console->ClearStatus();
  if (!ok) return ctx.Fail(error);
  for (const auto& s : result.skipped) console->Out("skipped " + s + " (a file of the updater itself)");
  for (const auto& s : result.emptyInPackage) {
    console->Err("warning: " + s + " is empty; clients remove empty files from their packages instead of storing them");
  }
  size_t wrapped = 0;
  for (const auto& e : result.entries) wrapped += e.wrapped ? 1 : 0;
  console->Out("Published " + std::to_string(result.entries.size()) + " files (" + FormatBytes(result.totalBytes) +
               (wrapped ? ", " + std::to_string(wrapped) + " as single-file packages" : "") + ") to " +
               p.positional[1]);
  console->Out("NewVer.dat digest " + result.manifestDigest);
  if (result.signatures > 0) {
    console->Out("NewVer.sig holds " + std::to_string(result.signatures) +
                 (result.signatures == 1 ? " signature" : " signatures"));
  }
  if (result.removedStaleSignature) {
    console->Err("warning: removed the NewVer.sig of an earlier release; launchers that trust a key refuse "
                 "this unsigned release");
  }
  return kExitOk;
}

}  // namespace pw::tool
