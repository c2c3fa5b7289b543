// Publishing a release to a live server tree (`patchwell release`).
//
// The live layout: every release is a complete tree of its own, and the web server's
// root is one symbolic link that names the release being served.
//
//   OUT_DIR/current -> releases/<digest>     the server's document root
//   OUT_DIR/releases/<digest>/               one release: its files, NewVer.dat, NewVer.sig
//                                            (a signed release), Update.txt
//   OUT_DIR/releases/<digest>.info           how it was built (outside every served tree)
//
// <digest> is the MD5 of the release's NewVer.dat, the text of its Update.txt.  A new
// release is built beside the served one (files whose name and content did not change
// are hard links to the served release's files, not written again), renamed into
// releases/ once complete, and served by renaming a new link over "current": one
// rename, after which every request is answered from the new tree.  Until then no file
// of the served tree has changed.
//
// A signed release has its "NewVer.sig" inside its own folder, written there after its
// "NewVer.dat" and before its "Update.txt" (BuildRelease), so the link never names a
// release whose signature is missing or belongs to another manifest.  The folder's name
// is the manifest's digest, so the same tree published again finds its folder there:
// its "NewVer.sig" is then made what this publish signed (replaced through a rename,
// every version of it signing the same manifest), or removed when this publish signs
// nothing.
//
//
// The in-place layout (--in-place) is the one of earlier versions: the files are
// written straight into OUT_DIR, content first, "NewVer.dat" next, "Update.txt" last.
//
// What neither layout can do: a client asks for base URL + file name and carries no
// release identity, so a client still fetching files of the previous release when the
// switch happens is answered from the new one.  Such a file fails the MD5 of the
// manifest the client holds, is not recorded, and is fetched again by its next run,
// which then sees the new release (docs/DEPLOYMENT.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/patchwell/release.h"

namespace pw::tool {

struct PublishOptions {
  int64_t singleFileMin = -1;  // as ReleaseOptions
  std::vector<std::string> signKeyFiles;  // as ReleaseOptions: none, an unsigned release
  bool inPlace = false;        // the in-place layout
  bool dryRun = false;         // say what would happen, write nothing
  // Remove what no kept release lists: in the live layout every release but the served
  // one and the one before it; in place, the files the new manifest does not list.
  bool prune = false;
  std::function<bool()> stop;  // as ReleaseOptions
};

struct PublishResult {
  ReleaseResult release;           // the entries, the manifest digest
  std::string layout;              // "live" or "in-place"
  std::string servedDir;           // what the web server's root must be
  std::string releaseDir;          // where this release's files are
  std::string previousDigest;      // the release served before ("" when none)
  bool alreadyPublished = false;   // the same release was there: only the switch ran
  size_t written = 0;              // files written
  size_t reused = 0;               // files taken over from the previous release
  // Compared with the previous release's manifest (everything is "added" when there is
  // none); keys in manifest order.
  std::vector<std::string> added, changed, removed;
  size_t unchanged = 0;
  // The release served before had a "NewVer.sig" (release.signatures and
  // release.removedStaleSignature tell what this one has).
  bool previousSigned = false;
  std::vector<std::string> pruned;  // what --prune removed (or would remove), relative
                                    // to OUT_DIR
};

// Publishes `srcDir` into `outDir` (see above).  false with a one-line reason in *error;
// a live publish that fails leaves the served release as it was.  `result` may not be
// null.
bool Publish(const std::string& srcDir, const std::string& outDir, const PublishOptions& options,
             PublishResult* result, std::string* error, const ReleaseProgress& progress = {});

// The link the web server serves in the live layout, and the folder of the releases.
inline constexpr char kCurrentLink[] = "current";
inline constexpr char kReleasesDir[] = "releases";

}  // namespace pw::tool
