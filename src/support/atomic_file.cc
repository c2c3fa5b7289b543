/*
 * Writes a file as a temporary beside the target and renames it over the target only after
 * everything written has reached the disk. Open creates the temporary. Write appends to it and
 * keeps the first error. Commit checks, flushes, closes and renames. Abandon closes and deletes
 * any temporary still recorded. temp_ marks ownership: it is cleared once the file is renamed into
 * place or was never created, so the destructor removes only an uncommitted file of ours.
 */
#include "support/atomic_file.h"

#include <cerrno>

#include "platform/platform.h"

namespace pw {

AtomicFile::~AtomicFile() { Abandon(); }

Status AtomicFile::Open(const std::string& target) {
  // A second Open on the same object first removes the earlier unfinished temporary.
  Abandon();
  target_ = target;
  temp_ = target + kTempSuffix;
  failed_ = false;
  writeErrno_ = 0;
  file_ = plat::OpenFile(temp_.c_str(), "wb");
  if (!file_) {
    // errno is saved before the Exists and attribute calls, which may overwrite it.
    int err = errno;
    // A temporary file an earlier run left read-only cannot be truncated until it is
    // made writable.
    if (plat::Exists(temp_.c_str()) && plat::SetNormalAttributes(temp_.c_str())) {
      file_ = plat::OpenFile(temp_.c_str(), "wb");
      if (!file_) err = errno;
    }
    if (!file_) {
      Status s = ErrnoStatus("cannot create " + temp_, err);
      temp_.clear();  // never ours: nothing to remove
      return s;
    }
  }
  return Status::Ok();
}

Status AtomicFile::Write(const void* data, size_t size) {
  if (!file_) return Status::InvalidArgument("no file open for " + target_);
  // The saved errno is reported again, so later calls show the first cause (such as a full disk)
  // rather than a later symptom.
  if (failed_) return ErrnoStatus("cannot write " + temp_, writeErrno_);
  errno = 0;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    failed_ = true;
    writeErrno_ = plat::WriteErrno();
    return ErrnoStatus("cannot write " + temp_, writeErrno_);
  }
  return Status::Ok();
}

Status AtomicFile::Commit() {
  if (!file_) return Status::InvalidArgument("no file open for " + target_);
  // The first error found is the one reported: an earlier Write, then the stream's error
  // indicator, then the flush. fclose runs in every case so the handle is released.
  int err = failed_ ? writeErrno_ : 0;
  bool ok = !failed_;
  errno = 0;
  if (ok && std::ferror(file_)) {
    ok = false;
    err = EIO;
  }
  if (ok && !plat::FlushToDisk(file_)) {
    ok = false;
    err = plat::WriteErrno();
  }
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    err = errno ? errno : EIO;
  }
  file_ = nullptr;
  if (!ok) {
    Status s = ErrnoStatus("cannot write " + temp_, err);
    Abandon();
    return s;
  }

  if (!plat::RenameReplace(temp_.c_str(), target_.c_str())) {
    err = errno;
    bool renamed = false;
    // Windows refuses to replace a read-only file (an installation copied from a disc).
    plat::FileInfo info;
    if (plat::Stat(target_.c_str(), &info) && !info.isDirectory &&
        plat::SetNormalAttributes(target_.c_str())) {
      renamed = plat::RenameReplace(temp_.c_str(), target_.c_str());
      // Makes the target read-only again only if it was read-only before, so a failed retry leaves
      // it as it was.
      if (!renamed && info.readOnly) plat::SetReadOnly(target_.c_str());
    }
    if (!renamed) {
      Status s = ErrnoStatus("cannot rename " + temp_ + " to " + target_, err);
      Abandon();
      return s;
    }
  }
  // With temp_ empty, the destructor's Abandon has nothing to delete.
  temp_.clear();
  return Status::Ok();
}

void AtomicFile::Abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    plat::DeleteFile(temp_.c_str());
    temp_.clear();
  }
}

Status WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  AtomicFile f;
  Status s = f.Open(path);
  if (s.ok()) s = f.Write(data, size);
  if (s.ok()) s = f.Commit();
  return s;
}

}  // namespace pw
