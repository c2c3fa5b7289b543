// patchwell scan / verify: reading an installation the way the update client does,
// through the library's file manager (packages are read as the files they hold).
#include <cstring>
#include <vector>

#include "manifest/file_ver_mgr.h"
#include "manifest/key_rules.h"
#include "pack/file_manager.h"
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

const char kVerifyHelp[] =
    "Usage: patchwell verify GAME_DIR [MANIFEST]\n"
    "\n"
    "Compares the installation in GAME_DIR with MANIFEST (default: GAME_DIR/NewVer.dat,\n"
    "the server manifest of the last update) and lists the files that are missing or\n"
    "whose content differs.  Files inside the game's packages are read as the client\n"
    "reads them.\n"
    "\n"
    "Exit status: 0 every file matches, 1 something is missing or different (or the\n"
    "manifest cannot be read), 2 usage error.";

// Shows the scan's progress on the console; Ctrl-C stops the scan.
class ScanProgressBar : public SilentReporter {
 public:
  explicit ScanProgressBar(Console* console) : console_(console) {}
  int ScanProgress(uint32_t hashed, uint32_t total) override {
    double f = total ? static_cast<double>(hashed) / total : 0;
    console_->Status("Scanning " + RenderBar(f, 30) + " " + std::to_string(hashed) + "/" +
                     std::to_string(total) + " files");
    return InterruptRequested() ? 1 : 0;
  }
  // What the scan leaves out (a damaged package, a file that cannot be read) goes to the
  // error output, one line each.
  void Log(const char* text) override {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    console_->ClearStatus();
    console_->Err(line);
  }

 private:
  Console* console_;
};

// Restores the current directory when it goes.
class CurrentDirGuard {
 public:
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
  return plat::Stat(path.c_str(), &info) && info.isDirectory;
}

// The content digest of a file as the client reads it back; false when it cannot be
// opened or read in full.
bool DigestOf(FileManager& fm, const std::string& key, uint8_t digest[16], int64_t* size) {
  Stream* s = fm.OpenFile(key.c_str(), nullptr);
  if (!s) return false;
  Md5Context md5;
  Md5Init(&md5);
  std::vector<uint8_t> buf(65536);
  int64_t total = 0;
  for (;;) {
    int32_t n = s->Read(buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) break;
    Md5Update(&md5, buf.data(), n);
    total += n;
  }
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
  mgr.ScanDir(root.c_str(), kPackageKey);
  ctx.console->ClearStatus();
  if (mgr.Scanner().ScanStopped() || InterruptRequested()) return ctx.Fail("scan interrupted; nothing written");

  uint32_t total = mgr.Scanner().TotalFiles();
  size_t recorded = mgr.m_mapLocal.size();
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
    snprintf(size, sizeof size, "%10u", static_cast<unsigned>(v.size));
    ctx.console->Out(std::string(Md5ToHex(v.md5, hex)) + "  " + size + "  " + key);
    bytes += v.size;
  }
  ctx.console->Out(std::to_string(shown.size()) + (shown.size() == 1 ? " file, " : " files, ") + FormatBytes(bytes));
  return kExitOk;
}

int CmdVerify(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return ctx.Usage(error);
  if (p.help) {
    ctx.console->Out(kVerifyHelp);
    return kExitOk;
  }
  if (p.positional.empty()) return ctx.Usage("missing GAME_DIR");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  const std::string& game = p.positional[0];
  if (!IsDirectory(game)) return ctx.Fail("game directory " + game + " does not exist or is not a directory");
  std::string manifestPath = p.positional.size() == 2 ? p.positional[1] : game + "/NewVer.dat";
  if (p.positional.size() == 1 && !plat::Exists(manifestPath.c_str())) {
    return ctx.Fail("no NewVer.dat in " + game + "; name the manifest to compare with");
  }
  FileVerMap manifest;
  if (!ReadManifestStrict(manifestPath, &manifest, &error)) return ctx.Fail(error);

  CurrentDirGuard restore;
  if (plat::ChangeDir(game.c_str()) != 0) return ctx.Fail("cannot enter " + game);
  FileManager fm;
  fm.SetAccessMode(0);
  fm.SetKey(kPackageKey);
  size_t ok = 0, missing = 0, changed = 0, pending = 0, done = 0;
  InstallInterruptHandler();
  for (const auto& [key, v] : manifest) {
    if (InterruptRequested()) {
      ctx.console->ClearStatus();
      return ctx.Fail("interrupted");
    }
    ctx.console->Status("Verifying " + RenderBar(static_cast<double>(done++) / manifest.size(), 30) + " " + key);
    uint8_t digest[16];
    int64_t size = 0;
    Status rule = CheckKey(key);
    if (!rule.ok()) {
      // The update client never fetches such a key: it cannot be installed.
      ctx.console->Out("unsafe   " + PrintableKey(key) + " (" + rule.message() + ")");
      ++changed;
      continue;
    }
    bool present = DigestOf(fm, key, digest, &size);
    if (present && std::memcmp(digest, v.md5, 16) == 0) {
      ++ok;
      continue;
    }
    // The two game executables are never replaced in place: their new content waits
    // beside them as ".new" for the launcher to move.
    const std::string waiting = InstallTarget(key);
    uint8_t newDigest[16];
    int64_t newSize = 0;
    if (waiting != key && DigestOf(fm, waiting, newDigest, &newSize) && std::memcmp(newDigest, v.md5, 16) == 0) {
      ctx.console->Out(std::string("pending  ") + key + " (the new version waits in " + waiting + ")");
      ++pending;
      continue;
    }
    if (!fm.Exists(key.c_str())) {
      ctx.console->Out("missing  " + key);
      ++missing;
    } else {
      ctx.console->Out("changed  " + key + (present ? "" : " (cannot be read in full)"));
      ++changed;
    }
  }
  ctx.console->ClearStatus();
  std::string summary = std::to_string(manifest.size()) + (manifest.size() == 1 ? " file: " : " files: ") +
                        std::to_string(ok) + " ok, " + std::to_string(missing) + " missing, " +
                        std::to_string(changed) + " changed";
  if (pending) summary += ", " + std::to_string(pending) + " pending";
  ctx.console->Out(summary);
  return ok == manifest.size() ? kExitOk : kExitFailure;
}

}  // namespace pw::tool
