// Files that appear whole or not at all.
//
// Every file the library or the tool replaces (a manifest, a package index, an installed
// plain file, a single-file package, the tool's outputs) is written the same way: the
// content goes to the temporary file "<target>.pwtmp" beside the target; Commit flushes it
// to the disk, closes it and renames it over the target.  The data is on the disk before
// the rename, so a crash leaves either the old target or the whole new one, never a
// target whose blocks were not written yet.  Whenever anything fails, the temporary file
// is removed and the target is left as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "support/status.h"

namespace pw {

class AtomicFile {
 public:
  // Appended to the target's path to name the temporary file.
  static constexpr const char kTempSuffix[] = ".pwtmp";

  AtomicFile() = default;
  // Abandons the temporary file unless Commit succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Abandons any file in progress and creates (truncates) the temporary file of `target`
  // for binary writing.  A temporary file left read-only by an earlier run is made
  // writable first.  The parent directory must exist; the target itself is not touched.
  Status Open(const std::string& target);
  // Writes all `size` bytes at the current position.  After a failed write every later
  // Write and the Commit fail too.
  Status Write(const void* data, size_t size);
  // The temporary file, for writers that move about in it (to fill in a header at the
  // end) or that write through a FILE*.  Null when nothing is open.  Errors of writes
  // made through it are caught by Commit (the stream's error indicator).
  FILE* file() const { return file_; }
  // Flushes the temporary file to the disk, closes it and renames it over the target.
  // A target the rename may not replace because it is read-only (Windows) is made
  // writable and the rename tried again (and made read-only again if that fails too).
  // On failure the temporary file is removed and the target is untouched; the status
  // says why (kNoSpace for a full disk).
  Status Commit();
  // Closes and removes the temporary file; the target is untouched.
  void Abandon();

  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }

 private:
  FILE* file_ = nullptr;
  std::string target_;
  std::string temp_;
  int writeErrno_ = 0;  // errno of the first failed write, 0 while all went well
  bool failed_ = false;
};

// Writes `size` bytes at `data` (or `content`) to `path` through an AtomicFile.
Status WriteFileAtomically(const std::string& path, const void* data, size_t size);
inline Status WriteFileAtomically(const std::string& path, const std::string& content) {
  return WriteFileAtomically(path, content.data(), content.size());
}

}  // namespace pw
