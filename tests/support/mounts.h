// Mounts for tests that need a small disk or a file the system refuses to write: a tmpfs
// of a given size, or one file bound over another, read-only if asked.  The tests run as
// root; where mounting is not permitted the calls fail with a reason the test can skip
// with.  POSIX (Linux) only.
#pragma once

#include <cstdint>
#include <string>

namespace pw::test {

class ScopedMount {
 public:
  ScopedMount() = default;
  // Unmounts what is still mounted.
  ~ScopedMount() { Unmount(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // Mounts a tmpfs of `bytes` bytes on the existing directory `dir`.  False with the
  // reason in *why.
  bool Tmpfs(const std::string& dir, uint64_t bytes, std::string* why);
  // Binds the file `source` over the existing file `target`, read-only when asked: the
  // target then reads as the source, and no rename may replace it (EBUSY).  False with
  // the reason in *why.
  bool BindFile(const std::string& source, const std::string& target, bool readOnly, std::string* why);
  // Undoes the mount (detaching it lazily if it is busy); nothing when none is mounted.
  void Unmount();
  bool Mounted() const { return !target_.empty(); }

 private:
  std::string target_;
};

}  // namespace pw::test
