// Swapping a compacted package into place, and finishing a swap that a crash interrupted.
// The update client's tidy pass and the tool's `pack compact` both swap this way.
//
// The package "<base>" is compacted into the temporary triple "<temp>" (".idx", ".nam",
// ".dat").  The swap cannot lose the package: the temporary triple is complete and on the
// disk before the marker "<temp>.swap" (a text naming the package) is written, itself on
// the disk; then each temporary file is renamed over its counterpart in the fixed order
// idx, nam, dat, and the marker is removed last.  A crash therefore leaves either no
// marker (the old package is whole; stray temporary files are overwritten by the next
// compaction) or a marker whose remaining temporary files are a tail of that order,
// which RecoverPackageSwap finishes.
#pragma once

#include <functional>
#include <string>

#include "pack/package_compact.h"
#include "support/status.h"

namespace pw {

class PackageSwap {
 public:
  // The package "<base>" and the temporary triple "<tempBase>"; the marker is
  // "<tempBase>.swap".
  PackageSwap(std::string base, std::string tempBase);

  // The marker of the swaps that use the temporary triple "<tempBase>".
  static std::string MarkerPath(const std::string& tempBase) { return tempBase + ".swap"; }

  const std::string& base() const { return base_; }
  const std::string& tempBase() const { return tempBase_; }
  const std::string& marker() const { return marker_; }

  // Compacts the package into the temporary triple, which is then complete and on the
  // disk (CompactPackage).  On failure the temporary files are removed.
  Status Compact(CompactObserver* observer = nullptr) const;
  // True when all three files of the package may be written and replaced now (on
  // Windows: no program holds one of them open, see plat::CanReplace), so that the
  // renames can replace them.
  bool PackageWritable() const;
  // Writes the marker holding `text` (through an AtomicFile, so it is on the disk).  On
  // failure the marker and the temporary files are removed; the package is untouched.
  Status WriteMarker(const std::string& text) const;
  // Renames every temporary file still present over its counterpart in the order idx,
  // nam, dat, then removes the marker.  When the very first rename fails, no file of the
  // package has been replaced: the swap is discarded (Discard) and *packageWhole is
  // true.  When a later one fails, the package is half swapped (*packageWhole false): the
  // marker stays, the swap is under way and only a recovery may finish it; the temporary
  // triple must not be used for anything else meanwhile.
  Status Finish(bool* packageWhole = nullptr) const;
  // Removes the temporary files and the marker (also one whose writing a crash
  // interrupted).
  void Discard() const;
  bool MarkerExists() const;

  // The whole swap: Compact, then (kIoError, temporary files removed) refuse a package
  // that is not writable, WriteMarker(markerText), Finish.
  Status Run(const std::string& markerText, CompactObserver* observer = nullptr) const;

 private:
  std::string base_;
  std::string tempBase_;
  std::string marker_;
};

// What RecoverPackageSwap found.
enum class SwapRecovery {
  kNothing,    // no marker (or one that cannot be opened): nothing was touched
  kFinished,   // the interrupted swap was finished and the marker removed
  kDiscarded,  // no swap in progress, or one not begun that cannot begin now: the marker and
               // the temporaries went, the package is as it was
};

// Looks for the marker "<tempBase>.swap" of an interrupted swap.  When there is one, its
// text (blanks and line ends trimmed) goes to *markerText and `packageFor` tells the base
// path of the package it names ("" when it names none this caller swaps).  When it names
// one and the temporary files still present are a tail of the order idx, nam, dat, the
// renames are finished and the marker removed (kFinished).  Otherwise the files are not
// what a swap in progress leaves: the temporary files and the marker are removed and the
// package is left as it is (kDiscarded), as it is when all three temporary files are
// present (no rename had happened) and the first rename fails now.  Fails, leaving the
// marker for a later attempt, when a rename fails after some file was already replaced.
Status RecoverPackageSwap(const std::string& tempBase,
                          const std::function<std::string(const std::string&)>& packageFor,
                          SwapRecovery* outcome, std::string* markerText = nullptr);

}  // namespace pw
