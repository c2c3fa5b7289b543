#include "tools/patchwell/publish.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "manifest/key_rules.h"
#include "manifest/ver_file.h"
#include "platform/platform.h"
#include "support/atomic_file.h"
#include "tools/patchwell/manifest_check.h"
#include "tools/patchwell/system.h"

namespace pw::tool {

namespace {

namespace fs = std::filesystem;

// A release folder's name: the 32 lowercase hexadecimal digits of its manifest digest.
bool IsReleaseName(const std::string& name) {
  if (name.size() != 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ".info" record of a release: how its files were built, so that the next release
// knows which of them it may take over.
std::string InfoText(int64_t singleFileMin) { return "single-file-min " + std::to_string(singleFileMin) + "\n"; }

bool ReadInfo(const std::string& path, int64_t* singleFileMin) {
  FILE* f = plat::OpenFile(path.c_str(), "rb");
  if (!f) return false;
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  long long v = 0;
  if (n == 0 || std::sscanf(buf, "single-file-min %lld", &v) != 1) return false;
  *singleFileMin = v;
  return true;
}

// The manifest of the release served before, as a lookup by exact key.
struct Previous {
  std::string digest;     // "" when no release is served
  std::string dir;        // its folder
  FileVerMap manifest;
  bool haveInfo = false;  // its build record was read: its files may be taken over
  int64_t singleFileMin = -1;
};

// Compares the new release's entries with the previous manifest.
void Describe(const ReleaseResult& release, const FileVerMap& before, PublishResult* out) {
  std::map<std::string, const ReleaseEntry*> now;
  for (const ReleaseEntry& e : release.entries) now.emplace(e.key, &e);
  for (const ReleaseEntry& e : release.entries) {
    auto it = before.find(e.key);
    if (it == before.end() || it->first != e.key) {
      out->added.push_back(e.key);
    } else if (it->second.size != e.size || std::memcmp(it->second.md5, e.md5, 16) != 0) {
      out->changed.push_back(e.key);
    } else {
      ++out->unchanged;
    }
  }
  for (const auto& [key, v] : before) {
    if (!now.count(key)) out->removed.push_back(key);
  }
}

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// A name for this publish's build folder that another publish running at the same time
// does not pick: the clock's ticks at the start.
std::string BuildSuffix() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// In the live layout: every release folder (and its record, and a build a crash left
// behind) but the ones named in `keep`, relative to OUT_DIR.
std::vector<std::string> LiveLeftovers(const std::string& outDir, const std::vector<std::string>& keep) {
  std::vector<std::string> gone;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Join(outDir, kReleasesDir), ec)) {
    const std::string name = e.path().filename().string();
    std::string stem = name;
    if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".info") == 0) stem.resize(stem.size() - 5);
    const bool leftoverBuild = name.rfind(".build-", 0) == 0;
    if (!leftoverBuild && (!IsReleaseName(stem) || std::find(keep.begin(), keep.end(), stem) != keep.end())) continue;
    gone.push_back(std::string(kReleasesDir) + "/" + name);
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

// In place: the files below OUT_DIR the new manifest does not list, except the
// updater's own files at the top (the manifest, the digest file, and whatever else
// "NewVer." or "Update." names there, such as a signature).
std::vector<std::string> InPlaceLeftovers(const std::string& outDir, const ReleaseResult& release) {
  std::map<std::string, bool, VerKeyLess> listed;
  for (const ReleaseEntry& e : release.entries) listed.emplace(e.key, true);
  std::vector<std::string> gone;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(outDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
    const std::string key = fs::relative(it->path(), outDir, ec).generic_string();
    if (key.find('/') == std::string::npos &&
        (key.rfind("NewVer.", 0) == 0 || key.rfind("Update.", 0) == 0)) {
      continue;
    }
    if (!listed.count(key)) gone.push_back(key);
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

// Removes what a prune found (relative paths below OUT_DIR), then the directories of
// the in-place tree that it left empty.
void RemoveLeftovers(const std::string& outDir, const std::vector<std::string>& gone, bool inPlace) {
  for (const std::string& rel : gone) RemoveTree(Join(outDir, rel));
  if (!inPlace) return;
  // Deepest first: a directory emptied by its children's removal goes too.
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(outDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  for (const fs::path& d : dirs) {
    if (fs::is_empty(d, ec)) fs::remove(d, ec);
  }
}

bool PublishInPlace(const std::string& srcDir, const std::string& outDir, const PublishOptions& options,
                    PublishResult* r, std::string* error, const ReleaseProgress& progress) {
  // The web server of a live tree serves its link: files written beside it would not
  // be served, and a prune would remove the served release.
  std::string served;
  if (LinkTargetName(Join(outDir, kCurrentLink), &served)) {
    *error = outDir + " holds releases published live (" + std::string(kCurrentLink) + " -> " + kReleasesDir + "/" +
             served + "); publish to it without --in-place";
    return false;
  }
  r->layout = "in-place";
  r->servedDir = outDir;
  r->releaseDir = outDir;
  FileVerMap before;
  const std::string manifest = Join(outDir, kServerManifest);
  std::string ignored;
  if (plat::Exists(manifest.c_str())) ReadManifestStrict(manifest, &before, &ignored);
  r->previousSigned = plat::Exists(Join(outDir, kManifestSignature).c_str());
  ReleaseOptions ro;
  ro.singleFileMin = options.singleFileMin;
  ro.signKeyFiles = options.signKeyFiles;
  ro.dryRun = options.dryRun;
  ro.stop = options.stop;
  if (!BuildRelease(srcDir, outDir, ro, error, &r->release, progress)) return false;
  Describe(r->release, before, r);
  r->written = options.dryRun ? 0 : r->release.entries.size();
  if (options.prune && fs::exists(outDir)) {
    r->pruned = InPlaceLeftovers(outDir, r->release);
    if (!options.dryRun) RemoveLeftovers(outDir, r->pruned, true);
  }
  return true;
}

bool PublishLive(const std::string& srcDir, const std::string& outDir, const PublishOptions& options,
                 PublishResult* r, std::string* error, const ReleaseProgress& progress) {
  r->layout = "live";
  r->servedDir = Join(outDir, kCurrentLink);
  const std::string releases = Join(outDir, kReleasesDir);
  const std::string link = Join(outDir, kCurrentLink);

  // A tree published in place has its manifest at the top, and the web server serves
  // OUT_DIR itself: switching layouts silently would leave it serving the old release.
  std::string servedName;
  const bool served = LinkTargetName(link, &servedName);
  if (!served && (plat::Exists(Join(outDir, kServerManifest).c_str()) || plat::Exists(Join(outDir, kDigestFile).c_str()))) {
    *error = outDir + " holds a release published in place; publish to it with --in-place, or publish to a new "
             "directory and point the web server at its \"current\"";
    return false;
  }
  if (!served && plat::Exists(link.c_str())) {
    *error = link + " exists and is not a link to a release";
    return false;
  }

  // The switch needs a symbolic link: find out before a whole release is written, once
  // the tree is checked (beforeWrite), where the release will be or beside it.
  auto canSwitch = [&outDir, served](std::string* why) {
    if (served) return true;
    std::string probeDir = outDir;
    if (!fs::is_directory(probeDir)) probeDir = fs::path(outDir).parent_path().string();
    if (probeDir.empty()) probeDir = ".";
    if (!fs::is_directory(probeDir)) return true;  // the release itself will say what is wrong
    const std::string probe = Join(probeDir, ".pwlink-probe");
    Status s = SwitchLink(probe, ".");
    RemoveLink(probe);
    if (s.ok()) return true;
    *why = "cannot publish live to " + outDir + ": " + s.message() +
           " (the live layout switches releases with a symbolic link; publish with --in-place here)";
    return false;
  };

  Previous prev;
  if (served) {
    prev.digest = servedName;
    prev.dir = Join(releases, servedName);
    std::string ignored;
    ReadManifestStrict(Join(prev.dir, kServerManifest), &prev.manifest, &ignored);
    prev.haveInfo = ReadInfo(prev.dir + ".info", &prev.singleFileMin);
    r->previousSigned = plat::Exists(Join(prev.dir, kManifestSignature).c_str());
  }
  r->previousDigest = prev.digest;

  ReleaseOptions ro;
  ro.singleFileMin = options.singleFileMin;
  ro.signKeyFiles = options.signKeyFiles;
  ro.stop = options.stop;
  ro.beforeWrite = canSwitch;
  // A file of the served release holds exactly what this release would write when its
  // name and content are the same and it was wrapped the same way.
  ro.reuse = [&prev, &options](const ReleaseEntry& e) -> std::string {
    if (!prev.haveInfo) return "";
    auto it = prev.manifest.find(e.key);
    if (it == prev.manifest.end() || it->first != e.key || it->second.size != e.size ||
        std::memcmp(it->second.md5, e.md5, 16) != 0) {
      return "";
    }
    const bool wrappedBefore = prev.singleFileMin >= 0 && static_cast<int64_t>(e.size) >= prev.singleFileMin;
    if (wrappedBefore != (options.singleFileMin >= 0 && static_cast<int64_t>(e.size) >= options.singleFileMin)) return "";
    const std::string path = Join(prev.dir, e.key);
    plat::FileInfo info;
    if (!plat::Stat(path.c_str(), &info) || info.isDirectory) return "";
    if (!wrappedBefore && info.size != static_cast<int64_t>(e.size)) return "";
    return path;
  };

  if (options.dryRun) {
    ro.dryRun = true;
    if (!BuildRelease(srcDir, Join(releases, ".build-dry-run"), ro, error, &r->release, progress)) return false;
    Describe(r->release, prev.manifest, r);
    r->releaseDir = Join(releases, r->release.manifestDigest);
    r->alreadyPublished = r->release.manifestDigest == prev.digest;
    // The folder of the same release keeps no signature this publish would not make.
    r->release.removedStaleSignature =
        r->release.signatures == 0 && plat::Exists(Join(r->releaseDir, kManifestSignature).c_str());
    for (const ReleaseEntry& e : r->release.entries) {
      const bool reusable = !ro.reuse(e).empty();
      (reusable ? r->reused : r->written) += 1;
    }
    if (options.prune) r->pruned = LiveLeftovers(outDir, {r->release.manifestDigest, prev.digest});
    return true;
  }

  // Built under a name no server serves, renamed into place once complete: a crash
  // leaves a ".build-" folder that --prune removes, never a half release.  Nothing is
  // created before every name of the tree has been checked.
  const std::string build = Join(releases, ".build-" + BuildSuffix());
  RemoveTree(build);
  if (!BuildRelease(srcDir, build, ro, error, &r->release, progress)) {
    RemoveTree(build);
    return false;
  }
  for (const ReleaseEntry& e : r->release.entries) (e.reused ? r->reused : r->written) += 1;
  Describe(r->release, prev.manifest, r);

  const std::string name = r->release.manifestDigest;
  const std::string dir = Join(releases, name);
  r->releaseDir = dir;
  if (fs::exists(dir)) {
    // The same release is there already (republished, or switched back to): its files
    // are the same bytes.  Its signatures become this publish's: any of them signs the
    // same manifest, so a client reading the file while it is replaced gets a valid one.
    const std::string signature = Join(dir, kManifestSignature);
    if (r->release.signatures > 0) {
      std::error_code ec;
      fs::rename(Join(build, kManifestSignature), signature, ec);
      if (ec) {
        RemoveTree(build);
        *error = "cannot put the new signatures in place as " + signature + ": " + ec.message();
        return false;
      }
    } else if (plat::Exists(signature.c_str())) {
      if (!plat::DeleteFile(signature.c_str())) {
        RemoveTree(build);
        *error = "cannot remove " + signature + ", a signature this unsigned publish does not make";
        return false;
      }
      r->release.removedStaleSignature = true;
    }
    RemoveTree(build);
    r->alreadyPublished = true;
  } else {
    if (Status s = WriteFileAtomically(dir + ".info", InfoText(options.singleFileMin)); !s.ok()) {
      RemoveTree(build);
      *error = s.message();
      return false;
    }
    std::error_code ec;
    fs::rename(build, dir, ec);
    if (ec) {
      RemoveTree(build);
      *error = "cannot rename " + build + " to " + dir + ": " + ec.message();
      return false;
    }
  }
  // The switch: one rename.  Relative, so the tree can be moved or mounted elsewhere.
  if (Status s = SwitchLink(link, std::string(kReleasesDir) + "/" + name); !s.ok()) {
    *error = s.message() + "; the release is complete in " + dir + " but not served";
    return false;
  }
  if (options.prune) {
    r->pruned = LiveLeftovers(outDir, {name, prev.digest});
    RemoveLeftovers(outDir, r->pruned, false);
  }
  return true;
}

}  // namespace

bool Publish(const std::string& srcDir, const std::string& outDir, const PublishOptions& options,
             PublishResult* result, std::string* error, const ReleaseProgress& progress) {
  *result = PublishResult();
  return options.inPlace ? PublishInPlace(srcDir, outDir, options, result, error, progress)
                         : PublishLive(srcDir, outDir, options, result, error, progress);
}

}  // namespace pw::tool
