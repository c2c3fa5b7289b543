// Publishing a game tree as an update server tree: every file at its manifest key's path
// under the output directory (as a plain copy, or wrapped as an enciphered single-file
// package from a size on), then "NewVer.dat" written by the library's own manifest writer
// and "Update.txt" holding the MD5 of "NewVer.dat" as 32 lowercase hexadecimal characters
// and a line feed; a signed release also has "NewVer.sig", the signatures of "NewVer.dat"
// (support/signature.h).
//
// A package triple in the source tree (name.idx, name.nam, name.dat) is published as the
// files it holds, under the key prefix "name/", read with the built-in key: so a release
// made from an installed game directory serves the same keys its scan would list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pw::tool {

struct ReleaseEntry {
  std::string key;        // manifest key ("/" separators, relative to the source tree)
  uint32_t size = 0;      // content bytes
  uint8_t md5[16] = {};   // MD5 of the content
  bool wrapped = false;   // served as a single-file package
  bool fromPackage = false;
  bool reused = false;    // taken from an earlier release (ReleaseOptions::reuse), not written
};

struct ReleaseResult {
  std::vector<ReleaseEntry> entries;    // in manifest key order
  std::vector<std::string> skipped;     // the updater's own files found in the source
                                        // (IsUpdaterFile: never published)
  // Keys worth a word to the operator: empty files of the game's package directories,
  // which the update client removes from a package instead of storing.
  std::vector<std::string> emptyInPackage;
  std::string manifestDigest;           // hex MD5 of "NewVer.dat" (the Update.txt text)
  uint64_t totalBytes = 0;
  size_t signatures = 0;                // signatures written to "NewVer.sig" (in a dry
                                        // run: that it would write)
  // An unsigned release removed (in a dry run: would remove) the "NewVer.sig" of an
  // earlier signed one, which would not match the new manifest.
  bool removedStaleSignature = false;
};

// Progress of a release: phase 0 while hashing, 1 while writing; `done` of `total`
// entries; `key` is the entry just handled.  Returns nothing; a caller that wants the
// release to stop makes ReleaseOptions::stop answer true.
using ReleaseProgress = std::function<void(int phase, size_t done, size_t total, const std::string& key)>;

struct ReleaseOptions {
  // Files of at least this many bytes are wrapped as single-file packages; negative:
  // every file is a plain copy.
  int64_t singleFileMin = -1;
  // PEM private keys (ECDSA P-256, see signing.h): each signs "NewVer.dat", and the
  // signatures go to "NewVer.sig" in this order.  None: an unsigned release.
  std::vector<std::string> signKeyFiles;
  // Hash and describe only: `result` is filled (entries, manifest digest, the signatures
  // it would write or the earlier "NewVer.sig" it would remove), the signing keys are
  // loaded, nothing is written and the output directory is not created.
  bool dryRun = false;
  // An unchanged file need not be written again: given an entry (key, digest, size,
  // wrapped), returns the path of an existing file that holds exactly the bytes this
  // release would write for it, or "".  The file is hard-linked into place (copied
  // where links cannot be made).  Empty: every file is written.
  std::function<std::string(const ReleaseEntry&)> reuse;
  // Asked between files; true ends the release with the error "interrupted".
  std::function<bool()> stop;
  // Called once the tree is checked and hashed, before anything is written: false (with
  // a reason) ends the release with nothing written.
  std::function<bool(std::string* error)> beforeWrite;
};

// Builds the server tree of `srcDir` in `outDir` (created when missing).  A negative
// `singleFileMin` serves every file as a plain copy; otherwise files of at least that
// many bytes are wrapped as single-file packages.  The updater's own files (IsUpdaterFile)
// are left out.  Everything is checked before anything is written: every key the update
// client refuses (CheckKey: longer than 254 bytes, a control byte or colon, a name that
// Windows reads as another file or a device, ...), names with a backslash, '%', '#' or
// one of < > " | ? *, two names equal but for letter case; files of 2 GiB or more;
// overlapping source and output directories.  Then the content files are
// written, then "NewVer.dat", and "Update.txt" last, each through a temporary file and a
// rename, so clients never see a manifest whose files are not in place.  The same tree
// (contents, names and modification times) gives the same bytes.  false with a one-line
// reason in *error on failure.  `result` and `progress` may be null.
bool BuildRelease(const std::string& srcDir, const std::string& outDir, int64_t singleFileMin,
                  std::string* error, ReleaseResult* result = nullptr, const ReleaseProgress& progress = {});
// BuildRelease with every option.  With signing keys, every key is loaded before anything is
// written, and "NewVer.sig" (the DER signatures of the SHA-256 digest of the exact bytes
// of "NewVer.dat", back to back, each checked with the library's own verification) is
// written through a temporary file after "NewVer.dat" and before "Update.txt".  Without
// keys, a "NewVer.sig" left by an earlier signed release is removed before "Update.txt"
// is written.
bool BuildRelease(const std::string& srcDir, const std::string& outDir, const ReleaseOptions& options,
                  std::string* error, ReleaseResult* result = nullptr, const ReleaseProgress& progress = {});

}  // namespace pw::tool
