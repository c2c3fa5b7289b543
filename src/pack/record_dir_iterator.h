// Lists the direct children of one directory of a package's index records, for the
// reader and the writer alike.  `Records` supplies Record(i), RecordCount() and NameOf(i).
#pragma once

#include <cstdint>

#include "pack/format.h"
#include "pack/stream.h"
#include "support/strings.h"

namespace pw {

template <typename Records>
class RecordDirIterator : public DirIterator {
 public:
  // `dir` is the index of a directory start record of `records`, which outlives this.
  RecordDirIterator(const Records* records, int32_t dir)
      : records_(records), cursor_(dir + 1),
        end_(dir + 1 + static_cast<int32_t>(records->Record(dir).sizeOrSpan)) {}
  void Close() override { cursor_ = end_; }
  // A file yields its size, a directory its number of direct children; the walk skips
  // over each subdirectory's records and never leaves the directory's span.
  DirEntry* Next() override {
    if (cursor_ >= end_ || cursor_ < 0 || cursor_ >= records_->RecordCount()) return nullptr;
    const IndexRecord& rec = records_->Record(cursor_);
    if (!rec.IsFile() && !rec.IsDirStart()) {
      cursor_ = end_;
      return nullptr;
    }
    entry_.isDirectory = rec.IsDirStart() ? 1 : 0;
    entry_.size = rec.IsDirStart() ? rec.dataOrCount : rec.sizeOrSpan;
    CopyBounded(entry_.name, records_->NameOf(cursor_), sizeof entry_.name - 1);
    const int64_t next = static_cast<int64_t>(cursor_) + (rec.IsDirStart() ? rec.sizeOrSpan + 2 : 1);
    cursor_ = next > end_ ? end_ : static_cast<int32_t>(next);
    return &entry_;
  }

 private:
  const Records* records_;
  int32_t cursor_;
  int32_t end_;
  DirEntry entry_;
};

}  // namespace pw
