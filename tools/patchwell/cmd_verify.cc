// patchwell scan / verify: reading an installation the way the update client does,
// through the library's file manager (packages are read as the files they hold).
#include <cstring>
#include <vector>

#include "manifest/file_ver_mgr.h"
#include "manifest/key_rules.h"
#include "pack/file_manager.h"
#include "pack/package_reader.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "support/report.h"
#include "support/status.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/manifest_check.h"
#include "tools/patchwell/paths.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"
#include "update/package_dirs.h"

namespace pw::tool {

namespace {

// The help text printed by scan -h.
const char kScanHelp[] =
    "Usage: patchwell scan GAME_DIR [-o FILE]\n"
    "\n"
    "Builds the manifest of the installation in GAME_DIR exactly as the update client\n"
    "does when Ver.dat is missing: every file with its size and MD5, files inside the\n"
    "game's packages by their content.  With -o the manifest is written to FILE (the\n"
    "bytes the client would write as Ver.dat); without it, it is listed.  A damaged\n"
    "package or a file that cannot be read is named on the error output and left out,\n"
    "as the client leaves it out (and fetches its files again).\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write the manifest to FILE\n"
    "  -h, --help         show this help";

// The help text printed by verify -h; exit status 3 is kExitUnchecked, which CmdVerify and Repair
// return when the manifest or a package cannot be read.
const char kVerifyHelp[] =
    "Usage: patchwell verify GAME_DIR [MANIFEST] [--json] [-q | -v]\n"
    "       patchwell verify --repair GAME_DIR BASE_URL [--mode url|socket]\n"
    "                            [--trust-key PUBLIC.pem] [-q | -v]\n"
    "\n"
    "Compares the installation in GAME_DIR with MANIFEST (default: GAME_DIR/NewVer.dat,\n"
    "the server manifest of the last update) and lists the files that are missing or\n"
    "whose content differs.  Files inside the game's packages are read as the client\n"
    "reads them.\n"
    "\n"
    "--repair heals a damaged installation without a full reinstall: the files that are\n"
    "missing or differ from what GAME_DIR/Ver.dat records are dropped from Ver.dat, and\n"
    "an update from BASE_URL fetches them again (and whatever else is new).\n"
    "\n"
    "Options:\n"
    "  --repair           drop the damaged files from Ver.dat and run an update\n"
    "  --mode url|socket  the download mode of the repairing update (default socket)\n"
    "  --trust-key PUBLIC.pem\n"
    "                     the repairing update installs only releases signed by this\n"
    "                     key (as 'patchwell update --trust-key'; may be repeated)\n"
    "  --json             print one JSON object with the result instead of lines\n"
    "  -q, --quiet        print nothing but errors: the exit status tells the result\n"
    "  -v, --verbose      list the files that match too\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 every file matches (--repair: the update brought the installation up\n"
    "to date), 1 something is missing or different (--repair: the update failed), 2 usage\n"
    "error, 3 the installation could not be checked (the manifest is missing or\n"
    "unreadable, a package cannot be read), 130 stopped by Ctrl-C.";

// Shows the scan's progress on the console; Ctrl-C stops the scan.
class ScanProgressBar : public SilentReporter {
 public:
  explicit ScanProgressBar(Console* console) : console_(console) {}
  // A total of 0 draws an empty bar; returning 1 asks the scan to stop once Ctrl-C has been
  // pressed.
  int ScanProgress(uint32_t hashed, uint32_t total) override {
    double f = total ? static_cast<double>(hashed) / total : 0;
    console_->Status("Scanning " + RenderBar(f, 30) + " " + std::to_string(hashed) + "/" +
                     std::to_string(total) + " files");
    return InterruptRequested() ? 1 : 0;
  }
  // What the scan leaves out (a damaged package, a file that cannot be read) goes to the
  // error output, one line each.
  void Log(const char* text) override {
    // Trailing CR and LF characters are stripped so each logged message becomes exactly one error
    // line.
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The status bar is cleared first, so the message does not end up mixed into the progress
    // line.
    console_->ClearStatus();
    console_->Err(line);
  }

 private:
  Console* console_;
};

// Restores the current directory when it goes.
class CurrentDirGuard {
 public:
  // The directory is saved in a fixed 1024-byte buffer; when GetCurrentDir fails, ok_ stays false
  // and the destructor leaves the current directory alone.
  CurrentDirGuard() { ok_ = plat::GetCurrentDir(saved_, sizeof saved_); }
  ~CurrentDirGuard() {
    if (ok_) plat::ChangeDir(saved_);
  }

 private:
  char saved_[1024] = {};
  bool ok_ = false;
};

bool IsDirectory(const std::string& path) {
  plat::FileInfo info;
  // False both when the path does not exist and when it is not a directory.
  return plat::Stat(path.c_str(), &info) && info.isDirectory;
}

// The content digest of a file as the client reads it back; false when it cannot be
// opened or read in full.
bool DigestOf(FileManager& fm, const std::string& key, uint8_t digest[16], int64_t* size) {
  // Opening through the FileManager means a key that lives inside a package is read from the
  // package, as the client reads it.
  Stream* s = fm.OpenFile(key.c_str(), nullptr);
  if (!s) return false;
  Md5Context md5;
  Md5Init(&md5);
  std::vector<uint8_t> buf(65536);
  int64_t total = 0;
  // Reads until Read returns 0 or a negative value, hashing each chunk as it comes.
  for (;;) {
    int32_t n = s->Read(buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) break;
    Md5Update(&md5, buf.data(), n);
    total += n;
  }
  // A read that stops early leaves total below GetSize: a 100000-byte file that fails after 65536
  // bytes gives whole = false, although the digest and size are still written out.
  bool whole = total == s->GetSize();
  fm.CloseFile(s);
  Md5Final(&md5, digest);
  *size = total;
  return whole;
}

}  // namespace

int CmdScan(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"output", 'o', true}}, &p, &error)) return ctx.Usage(error);
  if (p.help) {
    ctx.console->Out(kScanHelp);
    return kExitOk;
  }
  if (p.positional.empty()) return ctx.Usage("missing GAME_DIR");
  if (p.positional.size() > 1) return ctx.Usage("unexpected argument '" + p.positional[1] + "'");
  std::string root = p.positional[0];
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (!IsDirectory(root)) return ctx.Fail("game directory " + root + " does not exist or is not a directory");

  FileVerMgr mgr;
  InstallInterruptHandler();
  ScanProgressBar bar(ctx.console);
  mgr.SetReporter(&bar);
  // The scan reads the game's packages as the files they hold, using the package key.
  mgr.ScanDir(root.c_str(), kPackageKey);
  ctx.console->ClearStatus();
  // Either the scanner's own stop or a pending Ctrl-C means nothing is written or listed.
  if (mgr.Scanner().ScanStopped() || InterruptRequested()) {
    return ctx.FailWith(kExitInterrupted, "scan interrupted; nothing written");
  }

  uint32_t total = mgr.Scanner().TotalFiles();
  size_t recorded = mgr.m_mapLocal.size();
  // Fewer recorded than counted files is only a note on standard error; the scan still succeeds.
  if (recorded < total) {
    ctx.console->Err("note: " + std::to_string(total - recorded) + " of " + std::to_string(total) +
                     " files not recorded (Thumbs.db files, paths over 254 bytes, or a file that could not be read)");
  }
  if (p.Has("output")) {
    std::string out = p.Get("output");
    if (Status w = mgr.WriteVerFile(out.c_str()); !w.ok()) return ctx.Fail("cannot write " + out + ": " + w.message());
    ctx.console->Out("Wrote " + out + ": " + std::to_string(mgr.m_mapLocal.size()) + " files");
    return kExitOk;
  }
  // The listing shows what the file would hold: the excluded names go.
  FileVerMap shown;
  for (const auto& [key, v] : mgr.m_mapLocal) {
    if (!IsUpdaterFile(key, kUpdaterNotInManifest)) shown.emplace(key, v);
  }
  uint64_t bytes = 0;
  for (const auto& [key, v] : shown) {
    char hex[33];
    char size[24];
    // The size is right-aligned in ten columns so the names line up after it.
    snprintf(size, sizeof size, "%10u", static_cast<unsigned>(v.size));
    ctx.console->Out(std::string(Md5ToHex(v.md5, hex)) + "  " + size + "  " + EscapeName(key));
    bytes += v.size;
  }
  // The summary counts only the files listed, i.e. after the updater files were filtered out.
  ctx.console->Out(std::to_string(shown.size()) + (shown.size() == 1 ? " file, " : " files, ") + FormatBytes(bytes));
  return kExitOk;
}

namespace {

// How one file of a manifest compares with the installation.
enum class FileState { kOk, kMissing, kChanged, kPending, kUnsafe };

// The empty string at the end is reached only for a value outside the five enumerators.
const char* StateName(FileState s) {
  switch (s) {
    case FileState::kOk: return "ok";
    case FileState::kMissing: return "missing";
    case FileState::kChanged: return "changed";
    case FileState::kPending: return "pending";
    case FileState::kUnsafe: return "unsafe";
  }
  return "";
}

// state starts as kOk, so a check pushed without changes records a matching file.
struct FileCheck {
  std::string key;
  FileState state = FileState::kOk;
  std::string note;  // why, for a human: "cannot be read in full", the waiting file, ...
};

// The packages the manifest's keys live in must be readable, or nothing inside them can
// be checked: "" when they are, else the reason.  The current directory is the game
// directory.
std::string UnreadablePackage(const FileVerMap& manifest) {
  // Marks the package directories named by the first path component of some key; "data/x.bin"
  // looks up "data", while a key with a leading separator (sep == 0) or none at all marks nothing.
  bool used[kPackageDirCount] = {};
  for (const auto& [key, v] : manifest) {
    size_t sep = key.find_first_of("/\\");
    if (sep != std::string::npos && sep > 0) {
      int dir = FindPackageDir(key.substr(0, sep).c_str());
      if (dir >= 0) used[dir] = true;
    }
  }
  for (int dir = 0; dir < kPackageDirCount; ++dir) {
    const std::string base = g_PackageDirs[dir];
    // Only packages that the manifest uses and whose .idx exists are opened; the first one that
    // fails to open or index ends the check with its reason.
    if (!used[dir] || !plat::Exists((base + ".idx").c_str())) continue;
    PackageReader reader;
    Status s = reader.Open(base.c_str(), nullptr);
    if (s.ok()) s = reader.LoadIndex();
    if (!s.ok()) return "cannot read the package " + base + " (.idx/.nam/.dat): " + s.message();
  }
  return "";
}

// Compares every file of `manifest` with the installation in the current directory.
// false (with `*interrupted`) when Ctrl-C stopped it.
bool CheckFiles(const FileVerMap& manifest, Console* console, std::vector<FileCheck>* out, bool* interrupted) {
  // Uses the same package key as the scan, so package contents are read as the client reads them.
  FileManager fm;
  fm.SetAccessMode(0);
  fm.SetKey(kPackageKey);
  size_t done = 0;
  InstallInterruptHandler();
  for (const auto& [key, v] : manifest) {
    // Ctrl-C is checked before each file; on a stop, out holds only the files checked so far, and
    // both callers drop them.
    if (InterruptRequested()) {
      console->ClearStatus();
      *interrupted = true;
      return false;
    }
    // The fraction is taken before done is incremented, so the first file shows an empty bar; the
    // loop body runs only for a non-empty manifest, so size is never zero here.
    console->Status("Verifying " + RenderBar(static_cast<double>(done++) / manifest.size(), 30) + " " +
                    EscapeName(key));
    FileCheck c;
    c.key = key;
    // A key that fails CheckKey is reported as unsafe without being opened at all.
    if (Status rule = CheckKey(key); !rule.ok()) {
      // The update client never fetches such a key: it cannot be installed.
      c.state = FileState::kUnsafe;
      c.note = rule.message();
      out->push_back(c);
      continue;
    }
    uint8_t digest[16];
    int64_t size = 0;
    // present is false both for a file that does not exist and for one that cannot be read in
    // full; the branches below tell these apart.
    bool present = DigestOf(fm, key, digest, &size);
    if (present && std::memcmp(digest, v.md5, 16) == 0) {
      out->push_back(c);
      continue;
    }
    // The two game executables are never replaced in place: their new content waits
    // beside them as ".new" for the launcher to move.
    const std::string waiting = InstallTarget(key);
    uint8_t newDigest[16];
    int64_t newSize = 0;
    // waiting differs from key only when InstallTarget maps the key elsewhere; the file counts as
    // pending only when the waiting file's digest matches the manifest.
    if (waiting != key && DigestOf(fm, waiting, newDigest, &newSize) && std::memcmp(newDigest, v.md5, 16) == 0) {
      c.state = FileState::kPending;
      c.note = "the new version waits in " + waiting;
    } else if (!fm.Exists(key.c_str())) {
      c.state = FileState::kMissing;
    } else {
      c.state = FileState::kChanged;
      if (!present) c.note = "cannot be read in full";
    }
    out->push_back(c);
  }
  console->ClearStatus();
  return true;
}

struct Tally {
  size_t ok = 0, missing = 0, changed = 0, pending = 0;
};

// Unsafe keys are counted as changed, so ok + missing + changed + pending always equals
// checks.size().
Tally Count(const std::vector<FileCheck>& checks) {
  Tally t;
  for (const FileCheck& c : checks) {
    switch (c.state) {
      case FileState::kOk: ++t.ok; break;
      case FileState::kMissing: ++t.missing; break;
      case FileState::kPending: ++t.pending; break;
      case FileState::kChanged:
      case FileState::kUnsafe: ++t.changed; break;
    }
  }
  return t;
}

// The human lines: one per difference (and per match with -v), then the summary.
void PrintChecks(Console* console, const std::vector<FileCheck>& checks, Verbosity verbosity) {
  if (verbosity == Verbosity::kQuiet) return;
  for (const FileCheck& c : checks) {
    if (c.state == FileState::kOk && verbosity != Verbosity::kVerbose) continue;
    std::string name = StateName(c.state);
    // The state name is padded to nine columns; "pending" (seven letters) is followed by two
    // spaces.
    name.resize(9, ' ');
    // An unsafe key keeps the spelling the update client's log gives it.
    const std::string key = c.state == FileState::kUnsafe ? PrintableKey(c.key) : EscapeName(c.key);
    console->Out(name + key + (c.note.empty() ? "" : " (" + c.note + ")"));
  }
  const Tally t = Count(checks);
  std::string summary = std::to_string(checks.size()) + (checks.size() == 1 ? " file: " : " files: ") +
                        std::to_string(t.ok) + " ok, " + std::to_string(t.missing) + " missing, " +
                        std::to_string(t.changed) + " changed";
  // The pending count appears only when it is not zero.
  if (t.pending) summary += ", " + std::to_string(t.pending) + " pending";
  console->Out(summary);
}

// The --json shape of verify (docs/USAGE.md).
std::string ChecksJson(const std::string& game, const std::string& manifest, const std::vector<FileCheck>& checks) {
  const Tally t = Count(checks);
  std::string o = "{\"command\":\"verify\",\"gameDir\":" + JsonString(game) + ",\"manifest\":" +
                  JsonString(manifest) + ",\"files\":" + std::to_string(checks.size()) +
                  ",\"ok\":" + std::to_string(t.ok) + ",\"missing\":" + std::to_string(t.missing) +
                  ",\"changed\":" + std::to_string(t.changed) + ",\"pending\":" + std::to_string(t.pending) +
                  ",\"differences\":[";
  // The differences array holds only the non-ok checks, with a comma before each one but the
  // first.
  bool first = true;
  for (const FileCheck& c : checks) {
    if (c.state == FileState::kOk) continue;
    o += std::string(first ? "" : ",") + "{\"key\":" + JsonString(c.key) + ",\"state\":\"" + StateName(c.state) +
         "\"" + (c.note.empty() ? "" : ",\"note\":" + JsonString(c.note)) + "}";
    first = false;
  }
  return o + "]}";
}

// verify --repair: the entries of Ver.dat whose files are missing or differ go, then an
// update fetches them again.
int Repair(const CommandContext& ctx, const ParsedArgs& p, Verbosity verbosity) {
  // Repair checks its own positional arguments, since CmdVerify hands over before its own checks
  // run.
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing GAME_DIR and BASE_URL" : "missing BASE_URL");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  // --json is refused because this path prints lines and then runs an update.
  if (p.Has("json")) return ctx.Usage("--json and --repair exclude each other");
  const std::string mode = p.Get("mode", "socket");
  if (mode != "url" && mode != "socket") return ctx.Usage("--mode must be 'url' or 'socket', not '" + mode + "'");
  // Made absolute so that Ver.dat is addressed the same way inside and outside the directory
  // change below.
  const std::string game = AbsolutePath(p.positional[0]);
  UpdateRequest req;
  req.gameDir = game;
  req.baseUrl = p.positional[1];
  req.mode = mode == "url" ? PW_MODE_URL : PW_MODE_SOCKET;
  req.verbosity = verbosity;
  if (req.baseUrl.find("://") == std::string::npos) {
    return ctx.Usage("BASE_URL must be a URL such as http://updates.example.com/game/");
  }
  // The keys before anything of the installation changes.
  if (std::string error; !ReadTrustedKeys(p.GetAll("trust-key"), &req, &error)) return ctx.Fail(error);
  const std::string local = game + "/" + kLocalManifest;
  // With no game directory or no Ver.dat, nothing is checked or dropped and the update is run
  // directly.
  if (IsDirectory(game) && plat::Exists(local.c_str())) {
    // What the client believes is installed is what Ver.dat records: a file recorded
    // there is never fetched again, however damaged it is on disk.
    FileVerMgr mgr;
    std::string error;
    // An unreadable Ver.dat ends the repair before anything is changed.
    if (!ReadManifestStrict(local, &mgr.m_mapLocal, &error)) {
      return ctx.FailWith(kExitUnchecked, error + "; remove it to have the next update rebuild it by a scan");
    }
    std::vector<FileCheck> checks;
    bool interrupted = false;
    {
      // The guard's scope ends before Ver.dat is rewritten and the update runs, so both start from
      // the directory the command was run in.
      CurrentDirGuard restore;
      if (plat::ChangeDir(game.c_str()) != 0) return ctx.FailWith(kExitUnchecked, "cannot enter " + game);
      std::string unreadable = UnreadablePackage(mgr.m_mapLocal);
      if (!unreadable.empty()) return ctx.FailWith(kExitUnchecked, unreadable);
      if (!CheckFiles(mgr.m_mapLocal, ctx.console, &checks, &interrupted)) {
        return ctx.FailWith(kExitInterrupted, "interrupted; nothing changed");
      }
    }
    PrintChecks(ctx.console, checks, verbosity);
    size_t dropped = 0;
    for (const FileCheck& c : checks) {
      // Ok and pending entries stay; missing, changed and unsafe ones go. erase returns 0 or 1, so
      // dropped counts only entries actually removed.
      if (c.state == FileState::kOk || c.state == FileState::kPending) continue;
      dropped += mgr.m_mapLocal.erase(c.key);
    }
    // Ver.dat is rewritten only when at least one entry was dropped.
    if (dropped > 0) {
      if (Status w = mgr.WriteVerFile(local.c_str()); !w.ok()) {
        return ctx.Fail("cannot rewrite " + local + ": " + w.message());
      }
    }
    if (verbosity != Verbosity::kQuiet) {
      ctx.console->Out(dropped ? "Dropped " + std::to_string(dropped) + (dropped == 1 ? " entry" : " entries") +
                                     " from Ver.dat; updating to fetch them again"
                               : std::string("Nothing to drop from Ver.dat; updating"));
    }
  } else if (verbosity != Verbosity::kQuiet) {
    // No record of what is installed: the update rebuilds one by scanning the files.
    ctx.console->Out("No Ver.dat in " + game + "; the update rebuilds it by scanning the installation");
  }
  // The update runs whether or not anything was dropped.
  return RunUpdate(ctx, req);
}

}  // namespace

int CmdVerify(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args,
                 {{"json", 0, false}, {"repair", 0, false}, {"mode", 0, true}, {"trust-key", 0, true},
                  {kQuietOption, 'q', false}, {kVerboseOption, 'v', false}},
                 &p, &error)) {
    return ctx.Usage(error);
  }
  if (p.help) {
    ctx.console->Out(kVerifyHelp);
    return kExitOk;
  }
  Verbosity verbosity;
  if (!GetVerbosity(p, &verbosity, &error)) return ctx.Usage(error);
  // --repair is dispatched before the checks below, so --mode and --trust-key are refused only
  // without it.
  if (p.Has("repair")) return Repair(ctx, p, verbosity);
  if (p.Has("mode")) return ctx.Usage("--mode is an option of --repair only");
  if (p.Has("trust-key")) return ctx.Usage("--trust-key is an option of --repair only");
  if (p.positional.empty()) return ctx.Usage("missing GAME_DIR");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  const bool json = p.Has("json");
  const std::string& game = p.positional[0];
  if (!IsDirectory(game)) {
    return ctx.FailWith(kExitUnchecked, "game directory " + game + " does not exist or is not a directory");
  }
  // A second positional argument replaces the default GAME_DIR/NewVer.dat; only the default has to
  // exist before it is read.
  std::string manifestPath = p.positional.size() == 2 ? p.positional[1] : game + "/NewVer.dat";
  if (p.positional.size() == 1 && !plat::Exists(manifestPath.c_str())) {
    return ctx.FailWith(kExitUnchecked, "no NewVer.dat in " + game + "; name the manifest to compare with");
  }
  FileVerMap manifest;
  if (!ReadManifestStrict(manifestPath, &manifest, &error)) return ctx.FailWith(kExitUnchecked, error);

  std::vector<FileCheck> checks;
  {
    // The guard restores the current directory when this block ends, before the result is printed.
    CurrentDirGuard restore;
    if (plat::ChangeDir(game.c_str()) != 0) return ctx.FailWith(kExitUnchecked, "cannot enter " + game);
    std::string unreadable = UnreadablePackage(manifest);
    if (!unreadable.empty()) return ctx.FailWith(kExitUnchecked, unreadable);
    bool interrupted = false;
    if (!CheckFiles(manifest, ctx.console, &checks, &interrupted)) return ctx.FailWith(kExitInterrupted, "interrupted");
  }
  if (json) {
    ctx.console->Out(ChecksJson(game, manifestPath, checks));
  } else {
    PrintChecks(ctx.console, checks, verbosity);
  }
  // Only a run in which every file is ok exits with 0; 3 ok files and 1 pending file give
  // kExitFailure.
  return Count(checks).ok == checks.size() ? kExitOk : kExitFailure;
}

}  // namespace pw::tool
