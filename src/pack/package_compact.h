// Package compaction: copies a package triple into a new triple that holds only what the
// index still refers to, dropping the content of replaced and deleted entries and the
// names nobody points at any more.
#pragma once

#include <cstdint>

#include "support/status.h"

namespace pw {

// Progress of a compaction.  Codes: kCompactFileCopied and kCompactFileDone after each
// file entry (in that order), kCompactDirStart after a directory start record,
// kCompactDirEnd at a directory end record.  `path` is the source base path followed by
// the directory names (and, for files, the file name), joined with "/"; it is valid only
// during the call.
class CompactObserver {
 public:
  virtual ~CompactObserver() = default;
  virtual void OnCompactProgress(int code, const char* path) = 0;
};

inline constexpr int kCompactFileCopied = 1;
inline constexpr int kCompactFileDone = 2;
inline constexpr int kCompactDirStart = 11;
inline constexpr int kCompactDirEnd = 12;

// Copies the package with base path `srcBase` (files "<srcBase>.idx", ".nam", ".dat")
// into a new triple with base path `dstBase`, created or truncated.  The new index has
// the same records in the same order with the data and name offsets renewed and a dead
// byte count of 0; the new data file holds each entry exactly as stored (entry header,
// block table, blocks; nothing is deciphered or decompressed) in index order from
// offset 0, and the new name table the names in index order.  Memory stays at one
// block and a piece of 64 KiB of a block table, whatever the package's size or the
// block counts its entries claim.
//
// The source is only read, and is refused as corrupt (kCorrupt) rather than trusted: a
// block size no reader accepts, records that do not form one well-nested tree, an entry
// or block or name outside its file, a block longer than the block size, blocks that
// overlap, an entry header whose block count disagrees with the record's size, short
// reads.  A destination that names the source is refused (kInvalidArgument) before
// anything is opened for writing.  A file that cannot be opened, read or written fails
// with the system's reason (kNoSpace for a full disk).  After a failure the destination
// files are left as far as they were written; the caller deletes them (package_swap.h
// does).  `observer` may be null.
Status CompactPackage(const char* srcBase, const char* dstBase,
                      CompactObserver* observer = nullptr);

}  // namespace pw
