// patchwell update: a real host of UpdateGame.
#include <cstdio>
#include <cstring>
#include <vector>

#include "pack/stream.h"
#include "platform/platform.h"
#include "support/signature.h"
#include "support/status.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/paths.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"
#include "tools/patchwell/update_host.h"

namespace pw::tool {

namespace {

// The help text printed for -h; the options it names are the ones in the ParseArgs table of
// CmdUpdate.
const char kHelp[] =
    "Usage: patchwell update GAME_DIR BASE_URL [--mode url|socket] [--trust-key PUBLIC.pem]\n"
    "                       [--json] [-q | -v]\n"
    "\n"
    "Brings the installation in GAME_DIR up to date from the update server at BASE_URL,\n"
    "by loading the update library and running it as a game launcher does.  GAME_DIR is\n"
    "created when it does not exist yet (a first installation).\n"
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
    "  -q, --quiet            print only the library's messages and a failure\n"
    "  -v, --verbose          also name the library loaded and every file fetched\n"
    "  -h, --help             show this help\n"
    "\n"
    "Ctrl-C stops the run cleanly at the next step; running the command again resumes.\n"
    "Exit status: 0 the installation is up to date, 1 the run failed, 2 usage error,\n"
    "130 stopped by Ctrl-C.";

// A first installation goes into a directory that need not exist yet, as rsync and
// curl --create-dirs make theirs.  0 when GAME_DIR is a directory now, else the status
// (the reason has been printed).
int PrepareGameDir(const CommandContext& ctx, const std::string& dir) {
  plat::FileInfo info;
  // An existing path must be a directory; when Stat fails for any reason, MakeDirs is tried, and
  // its error is the one reported.
  if (plat::Stat(dir.c_str(), &info)) {
    return info.isDirectory ? kExitOk : ctx.Fail("game directory " + dir + " is not a directory");
  }
  if (Status s = MakeDirs(dir.c_str()); !s.ok()) {
    return ctx.Fail("cannot create the game directory " + dir + ": " + s.message());
  }
  return kExitOk;
}

// The text of a small file (a key), or false with "<path>: <reason>".
bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
  // Opened in binary mode, so the key text is read byte for byte.
  FILE* f = plat::OpenFile(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot open it";
    return false;
  }
  char buf[4096];
  size_t n;
  text->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text->size() <= 65536) text->append(buf, n);
  // ferror must be asked before fclose, because the stream cannot be queried once it is closed.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad || text->size() > 65536) {
    *error = path + (bad ? ": cannot read it" : ": too large for a key file");
    return false;
  }
  return true;
}

}  // namespace

// Checks the arguments into an UpdateRequest and hands it to RunUpdate, which verify --repair also
// calls with a request of its own.
int CmdUpdate(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args,
                 {{"mode", 0, true}, {"json", 0, false}, {"trust-key", 0, true}, {kQuietOption, 'q', false},
                  {kVerboseOption, 'v', false}},
                 &p, &error)) {
    return ctx.Usage(error);
  }
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  UpdateRequest req;
  if (!GetVerbosity(p, &req.verbosity, &error)) return ctx.Usage(error);
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing GAME_DIR and BASE_URL" : "missing BASE_URL");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  // socket is the default mode; any other value than url or socket is a usage error.
  std::string mode = p.Get("mode", "socket");
  if (mode != "url" && mode != "socket") return ctx.Usage("--mode must be 'url' or 'socket', not '" + mode + "'");
  req.gameDir = p.positional[0];
  req.baseUrl = p.positional[1];
  req.mode = mode == "url" ? PW_MODE_URL : PW_MODE_SOCKET;
  req.json = p.Has("json");
  // A bad key file ends the command through ctx.Fail before the game directory is created or the
  // library loaded.
  if (!ReadTrustedKeys(p.GetAll("trust-key"), &req, &error)) return ctx.Fail(error);
  return RunUpdate(ctx, req);
}

// Every file must yield at least one key, and the keys of all files are concatenated in the order
// given; with no files the request ends up with an empty key string and a count of 0.
bool ReadTrustedKeys(const std::vector<std::string>& files, UpdateRequest* req, std::string* error) {
  // The keys, in the one form the library reads, checked here so that a wrong file is
  // told as such and not as a failed run.
  std::vector<P256Point> keys;
  for (const std::string& path : files) {
    std::string text;
    if (!ReadTextFile(path, &text, error)) {
      *error = "--trust-key " + *error;
      return false;
    }
    std::vector<P256Point> inFile;
    Status s = ParseTrustedKeys(text, &inFile);
    // A file that parses but holds no key is treated as an error, like one that does not parse.
    if (s.ok() && inFile.empty()) s = Status::InvalidArgument("it holds no key");
    if (!s.ok()) {
      *error = "--trust-key " + path + ": " + s.message();
      return false;
    }
    keys.insert(keys.end(), inFile.begin(), inFile.end());
  }
  req->trustedKeys.clear();
  // The string passed on is rebuilt from the parsed keys with PublicKeyPem, not copied from the
  // files, so the library receives only the key form it reads.
  for (const P256Point& key : keys) req->trustedKeys += PublicKeyPem(key);
  req->trustedKeyCount = keys.size();
  // The comparison is >=, so the concatenated PEM text must be strictly shorter than
  // PW_TRUSTED_KEYS_SIZE.
  if (req->trustedKeys.size() >= PW_TRUSTED_KEYS_SIZE) {
    *error = "--trust-key: " + std::to_string(keys.size()) + " keys do not fit the library's " +
             std::to_string(PW_TRUSTED_KEYS_SIZE) + "-byte buffer";
    return false;
  }
  return true;
}

// Checks the URL and the lengths, prepares the game directory, loads the library, runs it with
// this host active, then checks the installed manifest against the server's before choosing the
// exit status.
int RunUpdate(const CommandContext& ctx, const UpdateRequest& req) {
  UpdateHostOptions opts;
  opts.mode = req.mode;
  opts.json = req.json;
  opts.verbosity = req.verbosity;
  opts.baseUrl = req.baseUrl;
  opts.trustedKeys = req.trustedKeys;
  opts.trustedKeyCount = req.trustedKeyCount;
  // Only the presence of "://" is checked, so any scheme passes here.
  if (opts.baseUrl.find("://") == std::string::npos) {
    return ctx.Usage("BASE_URL must be a URL such as http://updates.example.com/game/");
  }
  // The library makes the game directory current and then still names files through it,
  // so it must be absolute.
  opts.gameDir = AbsolutePath(req.gameDir);
  // The length is checked on the absolute path, so a short relative GAME_DIR can still be rejected
  // once it is expanded.
  if (opts.gameDir.size() > UpdateHost::kMaxSettingLength) return ctx.Usage("GAME_DIR is longer than 254 bytes");
  if (opts.baseUrl.size() > UpdateHost::kMaxSettingLength) return ctx.Usage("BASE_URL is longer than 254 bytes");
  // Receives the path as the user gave it; a non-zero status has already been printed and is
  // returned unchanged.
  if (int status = PrepareGameDir(ctx, req.gameDir)) return status;

  std::string error, library;
  // Returns null with a reason in error on failure; library receives the name of the loaded
  // library for the -v line.
  UpdateGameFn updateGame = LoadUpdateGame(&error, &library);
  if (!updateGame) return ctx.Fail(error);
  if (req.verbosity == Verbosity::kVerbose && !opts.json) ctx.console->Out("Using the library " + library);

  UpdateHost host(opts, ctx.console);
  InstallInterruptHandler();
  // Trampoline is a plain function passed to the library; SetActive ties it to this host for the
  // length of the updateGame call and is cleared right after.
  UpdateHost::SetActive(&host);
  updateGame(&UpdateHost::Trampoline, opts.mode);
  UpdateHost::SetActive(nullptr);
  // A script trusts exit status 0 to mean "installed": make sure the local manifest
  // agrees with the server's before saying so.
  std::vector<std::string> missing;
  // The cross-check runs only when the host reports the installation up to date; otherwise missing
  // stays empty and the host's own status stands.
  if (host.upToDate()) missing = ServerFilesNotInstalled(opts.gameDir);
  // Contradict is called before Finish, so the host is told of the mismatch before it ends its
  // output.
  if (!missing.empty()) host.Contradict();
  host.Finish();
  if (!missing.empty()) {
    std::string list;
    // At most five names are listed, with ", ..." after them when there are more: 7 missing files
    // give five names, ", ...", and "7 files ... are not installed".
    for (size_t i = 0; i < missing.size() && i < 5; ++i) list += (i ? ", " : "") + EscapeName(missing[i]);
    if (missing.size() > 5) list += ", ...";
    return ctx.Fail("the run reported success, but " + std::to_string(missing.size()) +
                    (missing.size() == 1 ? " file" : " files") + " of the server manifest " +
                    (missing.size() == 1 ? "is" : "are") + " not installed (" + list +
                    "); see UpdateLog.txt in the game directory");
  }
  return host.ExitStatus();
}

}  // namespace pw::tool
