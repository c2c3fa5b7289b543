// Output files that appear whole or not at all: the content goes to a temporary file
// beside the target, which is renamed over the target only when everything was written.
#pragma once

#include <cstdio>
#include <string>

namespace pw::tool {

class AtomicFile {
 public:
  AtomicFile() = default;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates "<target>.pwtmp" for binary writing (its parent directory must exist).
  // false, with a one-line reason in *error, when it cannot be created.
  bool Open(const std::string& target, std::string* error);
  FILE* file() { return file_; }
  // Writes all bytes; false (and the file counts as failed) on a short write.
  bool Write(const void* data, size_t size);
  // Flushes and closes the temporary file and renames it over the target.  false, with
  // a reason in *error, when any write failed or the rename did not happen; the
  // temporary file is then removed and the target is untouched.
  bool Commit(std::string* error);
  // Closes and removes the temporary file.
  void Abandon();

  const std::string& tempPath() const { return temp_; }

 private:
  FILE* file_ = nullptr;
  std::string target_;
  std::string temp_;
  bool failed_ = false;
};

// Writes `content` to `path` through an AtomicFile.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error);

}  // namespace pw::tool
