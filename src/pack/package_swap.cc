#include "pack/package_swap.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/strings.h"

namespace pw {

namespace {

// The order of the renames, which recovery relies on.
constexpr const char* kSwapOrder[3] = {".idx", ".nam", ".dat"};
// The marker names a package; anything longer than this is not a marker we wrote.
constexpr size_t kMaxMarkerText = 1023;

void DeleteTemporaries(const std::string& tempBase) {
  for (const char* ext : kSwapOrder) plat::DeleteFile((tempBase + ext).c_str());
}

// Renames the temporary files still present over the package's, in the swap order.
// *renamed counts the renames that succeeded.
Status RenamePresent(const std::string& tempBase, const std::string& base, int* renamed) {
  *renamed = 0;
  for (const char* ext : kSwapOrder) {
    const std::string from = tempBase + ext;
    if (!plat::Exists(from.c_str())) continue;
    const std::string to = base + ext;
    errno = 0;
    if (!plat::RenameReplace(from.c_str(), to.c_str())) {
      return ErrnoStatus("cannot replace " + to + " by " + from, errno);
    }
    ++*renamed;
  }
  return Status::Ok();
}

// All three temporary files are there: no rename of the swap has happened yet.
bool NothingRenamed(const std::string& tempBase) {
  for (const char* ext : kSwapOrder) {
    if (!plat::Exists((tempBase + ext).c_str())) return false;
  }
  return true;
}

}  // namespace

PackageSwap::PackageSwap(std::string base, std::string tempBase)
    : base_(std::move(base)), tempBase_(std::move(tempBase)), marker_(MarkerPath(tempBase_)) {}

Status PackageSwap::Compact(CompactObserver* observer) const {
  Status s = CompactPackage(base_.c_str(), tempBase_.c_str(), observer);
  if (!s.ok()) DeleteTemporaries(tempBase_);
  return s;
}

bool PackageSwap::PackageWritable() const {
  for (const char* ext : kSwapOrder) {
    if (!plat::CanReplace((base_ + ext).c_str())) return false;
  }
  return true;
}

Status PackageSwap::WriteMarker(const std::string& text) const {
  Status s = WriteFileAtomically(marker_, text);
  if (!s.ok()) Discard();
  return s;
}

Status PackageSwap::Finish(bool* packageWhole) const {
  if (packageWhole) *packageWhole = true;
  const bool untouched = NothingRenamed(tempBase_);
  int renamed = 0;
  if (Status s = RenamePresent(tempBase_, base_, &renamed); !s.ok()) {
    if (untouched && renamed == 0) {
      // Not one file of the package was replaced: it is whole, and the swap is given up.
      Discard();
      return s;
    }
    if (packageWhole) *packageWhole = false;
    return s;
  }
  plat::DeleteFile(marker_.c_str());
  return Status::Ok();
}

void PackageSwap::Discard() const {
  DeleteTemporaries(tempBase_);
  plat::DeleteFile(marker_.c_str());
  // A marker whose writing a crash interrupted.
  plat::DeleteFile((marker_ + AtomicFile::kTempSuffix).c_str());
}

bool PackageSwap::MarkerExists() const { return plat::Exists(marker_.c_str()); }

Status PackageSwap::Run(const std::string& markerText, CompactObserver* observer) const {
  if (Status s = Compact(observer); !s.ok()) return s;
  if (!PackageWritable()) {
    Discard();
    return Status::IoError("the files of package " + base_ + " may not be written");
  }
  if (Status s = WriteMarker(markerText); !s.ok()) return s;
  return Finish();
}

Status RecoverPackageSwap(const std::string& tempBase,
                          const std::function<std::string(const std::string&)>& packageFor,
                          SwapRecovery* outcome, std::string* markerText) {
  *outcome = SwapRecovery::kNothing;
  if (markerText) markerText->clear();
  const std::string marker = PackageSwap::MarkerPath(tempBase);
  FILE* f = plat::OpenFile(marker.c_str(), "rb");
  if (!f) return Status::Ok();
  std::vector<char> text(kMaxMarkerText + 1, '\0');
  const size_t n = std::fread(text.data(), 1, kMaxMarkerText, f);
  std::fclose(f);
  text[n] = '\0';
  TrimSet(text.data(), " \t\r\n");
  const std::string name = text.data();
  if (markerText) *markerText = name;

  bool present[3];
  for (int i = 0; i < 3; ++i) present[i] = plat::Exists((tempBase + kSwapOrder[i]).c_str());
  // The renames run in order, so a swap in progress leaves a tail of the triple.
  bool tail = true;
  for (int i = 1; i < 3; ++i) tail = tail && (present[i] || !present[i - 1]);

  const std::string base = packageFor(name);
  if (base.empty() || !tail) {
    DeleteTemporaries(tempBase);
    plat::DeleteFile(marker.c_str());
    *outcome = SwapRecovery::kDiscarded;
    return Status::Ok();
  }
  const bool untouched = NothingRenamed(tempBase);
  int renamed = 0;
  if (Status s = RenamePresent(tempBase, base, &renamed); !s.ok()) {
    if (!untouched || renamed != 0) return s;
    // The swap had not begun and cannot begin now: the package is whole, the swap goes.
    DeleteTemporaries(tempBase);
    plat::DeleteFile(marker.c_str());
    *outcome = SwapRecovery::kDiscarded;
    return Status::Ok();
  }
  plat::DeleteFile(marker.c_str());
  *outcome = SwapRecovery::kFinished;
  return Status::Ok();
}

}  // namespace pw
