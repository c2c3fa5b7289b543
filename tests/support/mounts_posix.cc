/*
 * Mounts and unmounts through the Linux mount calls: each mount method first undoes any earlier
 * mount and records its target only once the kernel accepts it, so the destructor releases just
 * what is still mounted.
 */
#include "tests/support/mounts.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace pw::test {

namespace {

std::string Refused(const std::string& what, int err) {
  std::string why = what + ": " + std::strerror(err);
  if (err == EPERM || err == EACCES) why += " (mounting needs root with CAP_SYS_ADMIN; not permitted here)";
  return why;
}

}  // namespace

bool ScopedMount::Tmpfs(const std::string& dir, uint64_t bytes, std::string* why) {
  Unmount();
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *why = Refused("cannot mount a tmpfs on " + dir, errno);
    return false;
  }
  target_ = dir;
  return true;
}

bool ScopedMount::BindFile(const std::string& source, const std::string& target, bool readOnly,
                           std::string* why) {
  Unmount();
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = Refused("cannot bind " + source + " over " + target, errno);
    return false;
  }
  // Recorded before the read-only remount so that, if that fails, Unmount removes the bind just
  // made.
  target_ = target;
  if (readOnly &&
      ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    *why = Refused("cannot make " + target + " read-only", errno);
    Unmount();
    return false;
  }
  return true;
}

void ScopedMount::Unmount() {
  if (target_.empty()) return;
  // A busy mount point refuses a plain unmount; MNT_DETACH hides it at once and the kernel
  // finishes the unmount later.
  if (::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  target_.clear();
}

}  // namespace pw::test
