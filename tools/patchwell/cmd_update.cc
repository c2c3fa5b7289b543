// patchwell update: a real host of UpdateGame.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "support/signature.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/paths.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/update_host.h"

namespace pw::tool {

namespace {

const char kHelp[] =
    "Usage: patchwell update GAME_DIR BASE_URL [--mode url|socket] [--trust-key PUBLIC.pem]\n"
    "                       [--json]\n"
    "\n"
    "Brings the installation in GAME_DIR up to date from the update server at BASE_URL,\n"
    "by loading the update library and running it as a game launcher does.\n"
    "\n"
    "With --trust-key the run installs only a release whose NewVer.sig verifies with one\n"
    "of the given public keys (ECDSA P-256 PEM, from 'patchwell keygen'); anything else\n"
    "ends the run before a game file is fetched.\n"
    "\n"
    "Options:\n"
    "  --mode url|socket      download with the system URL downloader (url) or with the\n"
    "                         library's own HTTP client (socket, the default)\n"
    "  --trust-key PUBLIC.pem trust this key's signatures; give it more than once to trust\n"
    "                         several (an old and a new key while moving between them)\n"
    "  --json                 print one JSON object per library callback instead of bars\n"
    "  -h, --help         show this help\n"
    "\n"
    "Ctrl-C stops the run cleanly at the next step; running the command again resumes.\n"
    "Exit status: 0 the installation is up to date, 1 the run failed or was stopped,\n"
    "2 usage error.";

// The text of a small file (a key), or false with "<path>: <reason>".
bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
  FILE* f = plat::OpenFile(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot open it";
    return false;
  }
  char buf[4096];
  size_t n;
  text->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text->size() <= 65536) text->append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad || text->size() > 65536) {
    *error = path + (bad ? ": cannot read it" : ": too large for a key file");
    return false;
  }
  return true;
}

}  // namespace

int CmdUpdate(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"mode", 0, true}, {"json", 0, false}, {"trust-key", 0, true}}, &p, &error)) {
    return ctx.Usage(error);
  }
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing GAME_DIR and BASE_URL" : "missing BASE_URL");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  std::string mode = p.Get("mode", "socket");
  if (mode != "url" && mode != "socket") return ctx.Usage("--mode must be 'url' or 'socket', not '" + mode + "'");

  UpdateHostOptions opts;
  opts.mode = mode == "url" ? PW_MODE_URL : PW_MODE_SOCKET;
  opts.json = p.Has("json");
  opts.baseUrl = p.positional[1];
  if (opts.baseUrl.find("://") == std::string::npos) {
    return ctx.Usage("BASE_URL must be a URL such as http://updates.example.com/game/");
  }
  plat::FileInfo info;
  if (!plat::Stat(p.positional[0].c_str(), &info) || !info.isDirectory) {
    return ctx.Fail("game directory " + p.positional[0] + " does not exist or is not a directory");
  }
  // The library makes the game directory current and then still names files through it,
  // so it must be absolute.
  opts.gameDir = AbsolutePath(p.positional[0]);
  if (opts.gameDir.size() > UpdateHost::kMaxSettingLength) return ctx.Usage("GAME_DIR is longer than 254 bytes");
  if (opts.baseUrl.size() > UpdateHost::kMaxSettingLength) return ctx.Usage("BASE_URL is longer than 254 bytes");

  // The keys, in the one form the library reads, checked here so that a wrong file is
  // told as such and not as a failed run.
  std::vector<P256Point> keys;
  for (const std::string& path : p.GetAll("trust-key")) {
    std::string text;
    if (!ReadTextFile(path, &text, &error)) return ctx.Fail("--trust-key " + error);
    std::vector<P256Point> inFile;
    Status s = ParseTrustedKeys(text, &inFile);
    if (s.ok() && inFile.empty()) s = Status::InvalidArgument("it holds no key");
    if (!s.ok()) return ctx.Fail("--trust-key " + path + ": " + s.message());
    keys.insert(keys.end(), inFile.begin(), inFile.end());
  }
  for (const P256Point& key : keys) opts.trustedKeys += PublicKeyPem(key);
  opts.trustedKeyCount = keys.size();
  if (opts.trustedKeys.size() >= PW_TRUSTED_KEYS_SIZE) {
    return ctx.Fail("--trust-key: " + std::to_string(keys.size()) + " keys do not fit the library's " +
                    std::to_string(PW_TRUSTED_KEYS_SIZE) + "-byte buffer");
  }

  UpdateGameFn updateGame = LoadUpdateGame(&error);
  if (!updateGame) return ctx.Fail(error);

  UpdateHost host(opts, ctx.console);
  InstallInterruptHandler();
  UpdateHost::SetActive(&host);
  updateGame(&UpdateHost::Trampoline, opts.mode);
  UpdateHost::SetActive(nullptr);
  // A script trusts exit status 0 to mean "installed": make sure the local manifest
  // agrees with the server's before saying so.
  std::vector<std::string> missing;
  if (host.upToDate()) missing = ServerFilesNotInstalled(opts.gameDir);
  if (!missing.empty()) host.Contradict();
  host.Finish();
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size() && i < 5; ++i) list += (i ? ", " : "") + missing[i];
    if (missing.size() > 5) list += ", ...";
    return ctx.Fail("the run reported success, but " + std::to_string(missing.size()) +
                    (missing.size() == 1 ? " file" : " files") + " of the server manifest " +
                    (missing.size() == 1 ? "is" : "are") + " not installed (" + list +
                    "); see UpdateLog.txt in the game directory");
  }
  return host.ExitStatus();
}

}  // namespace pw::tool
