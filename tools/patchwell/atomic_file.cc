/*
 * Writes a file through a temporary sibling "<target>.pwtmp" and renames it over the target only
 * in Commit. The calls go in order: Open, any number of Writes, then Commit or Abandon. A failed
 * write is remembered in failed_ and reported at Commit. Every failure path and the destructor
 * remove the temporary file.
 */
#include "tools/patchwell/atomic_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace pw::tool {

AtomicFile::~AtomicFile() { Abandon(); }

bool AtomicFile::Open(const std::string& target, std::string* error) {
  // Abandon runs first, so reopening the same object discards an earlier unfinished temporary
  // file.
  Abandon();
  target_ = target;
  temp_ = target + ".pwtmp";
  failed_ = false;
  file_ = plat::OpenFile(temp_.c_str(), "wb");
  if (!file_) {
    *error = "cannot create " + temp_ + ": " + std::strerror(errno);
    // Cleared so a later Abandon does not delete a file this object never created.
    temp_.clear();
    return false;
  }
  return true;
}

bool AtomicFile::Write(const void* data, size_t size) {
  if (!file_ || failed_) return false;
  if (size && fwrite(data, 1, size, file_) != size) failed_ = true;
  return !failed_;
}

bool AtomicFile::Commit(std::string* error) {
  if (!file_) {
    *error = "no file open for " + target_;
    return false;
  }
  bool ok = !failed_ && fflush(file_) == 0 && !ferror(file_);
  // errno is saved before fclose can change it; EIO is reported when no call set one.
  int saved = errno;
  // fclose runs even when the earlier checks failed, so the handle is released on every path.
  ok = (fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (!ok) {
    *error = "cannot write " + temp_ + ": " + std::strerror(saved ? saved : EIO);
    Abandon();
    return false;
  }
  if (!plat::RenameReplace(temp_.c_str(), target_.c_str())) {
    *error = "cannot rename " + temp_ + " to " + target_;
    Abandon();
    return false;
  }
  // Cleared after the rename so the destructor's Abandon deletes nothing by that name.
  temp_.clear();
  return true;
}

void AtomicFile::Abandon() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    plat::DeleteFile(temp_.c_str());
    temp_.clear();
  }
}

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error) {
  AtomicFile f;
  if (!f.Open(path, error)) return false;
  if (!f.Write(content.data(), content.size())) {
    *error = "cannot write " + f.tempPath();
    return false;
  }
  return f.Commit(error);
}

}  // namespace pw::tool
