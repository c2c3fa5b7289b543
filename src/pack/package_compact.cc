// Package compaction.  Works on the three files of each package directly, below the
// package classes: one index record, one entry header, one block table and one block
// are in memory at a time, and stored bytes are copied as they are.
//
// Nothing read from the source is trusted.  Every offset is checked against the size
// of the file it points into before it is used, block tables are read in pieces of a
// fixed size whatever the block count, and the index must form one sound tree
// (IndexTreeChecker) or the copy is abandoned.
#include "pack/package_compact.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "pack/format.h"
#include "platform/platform.h"
#include "support/containers.h"
#include "support/strings.h"

namespace pw {

namespace {

// A source file with its size, read through stdio with the position kept here so that
// reads that follow on from each other need no seek.
struct SourceFile {
  FILE* f = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;

  Status Open(const char* path) {
    errno = 0;
    f = plat::OpenFile(path, "rb");
    if (!f) return ErrnoStatus(std::string("cannot open ") + path, errno);
    plat::FileInfo info;
    if (!plat::StatOpenFile(f, &info) || info.isDirectory || info.size < 0) {
      return Status::IoError(std::string("not a readable file: ") + path);
    }
    size = static_cast<uint64_t>(info.size);
    pos = 0;
    return Status::Ok();
  }
  bool SeekTo(uint64_t offset) {
    if (offset == pos) return true;
    if (offset > size || offset > static_cast<uint64_t>(LONG_MAX)) return false;
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
    pos = offset;
    return true;
  }
  // Reads exactly n bytes; false on a short read.
  bool ReadExact(void* buf, size_t n) {
    if (n == 0) return true;
    const size_t got = std::fread(buf, 1, n, f);
    pos += got;
    return got == n;
  }
  // Reads up to n bytes; the number read.
  size_t ReadSome(void* buf, size_t n) {
    const size_t got = std::fread(buf, 1, n, f);
    pos += got;
    return got;
  }
};

// A destination file, written strictly front to back; the position is counted so that
// record offsets never depend on ftell.
struct DestFile {
  FILE* f = nullptr;
  uint64_t pos = 0;
  int err = 0;  // errno of the first failed write

  bool WriteExact(const void* buf, size_t n) {
    if (n == 0) return true;
    errno = 0;
    if (std::fwrite(buf, 1, n, f) != n) {
      if (err == 0) err = errno ? errno : EIO;
      return false;
    }
    pos += n;
    return true;
  }
  // The current end as an offset a record can hold.
  bool Offset(uint32_t* out) const {
    if (pos > 0xffffffffu) return false;
    *out = static_cast<uint32_t>(pos);
    return true;
  }
};

class Compactor {
 public:
  explicit Compactor(CompactObserver* observer) : observer_(observer) {}
  ~Compactor() { (void)CloseAll(); }

  Status Run(const char* srcBase, const char* dstBase);

 private:
  Status OpenAll(const char* srcBase, const char* dstBase);
  Status CloseAll();
  // What went wrong when a copy step returned false: a write of the destination (its
  // errno), a read of the source (I/O), or else a source that is not a sound package.
  Status StepFailure(const char* dstBase) const;
  bool CopyHeader();
  bool CopyRecord(IndexRecord* rec, bool isRoot);
  bool CopyEntry(IndexRecord* rec);
  bool ReadTableWords(uint64_t tableStart, uint32_t first, uint32_t count);
  bool ReadBlockHeader(uint64_t tableEnd, uint64_t rel, BlockHeader* h,
                       uint8_t raw[kBlockHeaderSize]);
  bool CopyName(IndexRecord* rec);
  void Report(int code, const char* name);

  CompactObserver* observer_;
  SourceFile srcIdx_, srcDat_, srcNam_;
  DestFile dstIdx_, dstDat_, dstNam_;
  PackageHeader header_;
  GrowBuffer block_;                // one block's stored bytes
  GrowArray<uint32_t> table_;       // a piece of the source block table of one entry
  uint8_t name_[kNameBufferSize];   // length byte, name, NUL
  size_t nameLen_ = 0;              // bytes in name_ including the length byte
  IndexTreeChecker tree_;
  PathStack path_{'/'};
};

Status Compactor::OpenAll(const char* srcBase, const char* dstBase) {
  char names[6][1024];
  const char* exts[3] = {kExtIndex, kExtData, kExtNames};
  for (int i = 0; i < 3; ++i) {
    if (!FormPackageFileName(names[i], sizeof names[i], srcBase, exts[i]) ||
        !FormPackageFileName(names[3 + i], sizeof names[3 + i], dstBase, exts[i])) {
      return Status::InvalidArgument("package path too long");
    }
  }
  // Opening the destination for writing truncates it: it must not be the source.  The
  // names are compared as the file system resolves them, ignoring letter case as the
  // platform's paths do.
  for (int i = 0; i < 3; ++i) {
    if (StrICmp(plat::NativePath(names[i]).c_str(), plat::NativePath(names[3 + i]).c_str()) == 0) {
      return Status::InvalidArgument(std::string("the compacted copy would overwrite ") + names[i]);
    }
  }
  for (int i = 0; i < 3; ++i) {
    SourceFile* src[3] = {&srcIdx_, &srcDat_, &srcNam_};
    if (Status s = src[i]->Open(names[i]); !s.ok()) return s;
  }
  DestFile* dst[3] = {&dstIdx_, &dstDat_, &dstNam_};
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    dst[i]->f = plat::OpenFile(names[3 + i], "wb");
    if (!dst[i]->f) return ErrnoStatus(std::string("cannot create ") + names[3 + i], errno);
  }
  return Status::Ok();
}

// Closes every open file.  The destination files are flushed to the disk first, so a
// caller that swaps them in for the source does not swap in half-written files after a
// crash.  Fails when a destination file could not be written out completely.
Status Compactor::CloseAll() {
  Status result;
  for (SourceFile* s : {&srcIdx_, &srcDat_, &srcNam_}) {
    if (s->f) std::fclose(s->f);
    s->f = nullptr;
  }
  for (DestFile* d : {&dstIdx_, &dstDat_, &dstNam_}) {
    if (!d->f) continue;
    errno = 0;
    if (!plat::FlushToDisk(d->f) && result.ok()) {
      result = ErrnoStatus("cannot write the compacted package", errno ? errno : EIO);
    }
    errno = 0;
    if (std::fclose(d->f) != 0 && result.ok()) {
      result = ErrnoStatus("cannot write the compacted package", errno ? errno : EIO);
    }
    d->f = nullptr;
  }
  return result;
}

Status Compactor::StepFailure(const char* dstBase) const {
  for (const DestFile* d : {&dstIdx_, &dstDat_, &dstNam_}) {
    if (d->err != 0) return ErrnoStatus(std::string("cannot write ") + dstBase, d->err);
  }
  for (const SourceFile* s : {&srcIdx_, &srcDat_, &srcNam_}) {
    if (s->f && std::ferror(s->f)) return Status::IoError("cannot read the package");
  }
  return Status::Corrupt("the package is damaged");
}

bool Compactor::CopyHeader() {
  uint8_t raw[kPackageHeaderSize];
  if (!srcIdx_.ReadExact(raw, sizeof raw)) return false;
  header_.DecodeFrom(raw);
  // The block size sizes the block buffer and every block count; anything no reader
  // accepts is corruption.  The other fields are copied as they are.
  if (!IsValidBlockSize(header_.blockSize)) return false;
  header_.deadBytes = 0;
  header_.EncodeTo(raw);
  if (!dstIdx_.WriteExact(raw, sizeof raw)) return false;
  return block_.Resize(header_.blockSize) && block_.Data() != nullptr;
}

// Copies the name of a file or directory record and points the record at the copy.
bool Compactor::CopyName(IndexRecord* rec) {
  // The length byte and the name with its NUL must lie inside the name table.
  if (static_cast<uint64_t>(rec->nameOffset) + 1 > srcNam_.size) return false;
  if (!srcNam_.SeekTo(rec->nameOffset) || !srcNam_.ReadExact(name_, 1)) return false;
  const size_t len = name_[0];
  if (len < 1 || static_cast<uint64_t>(rec->nameOffset) + 1 + len > srcNam_.size) return false;
  if (!srcNam_.ReadExact(name_ + 1, len)) return false;
  if (name_[len] != 0) return false;  // not terminated where its length says
  nameLen_ = 1 + len;
  uint32_t offset;
  if (!dstNam_.Offset(&offset) || !dstNam_.WriteExact(name_, nameLen_)) return false;
  rec->nameOffset = offset;
  return true;
}

// Reads `count` words of a block table, starting at word `first`, into table_.
bool Compactor::ReadTableWords(uint64_t tableStart, uint32_t first, uint32_t count) {
  if (!table_.Resize(count) || (count && !table_.Data())) return false;
  if (!srcDat_.SeekTo(tableStart + 4 * static_cast<uint64_t>(first))) return false;
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t word[4];
    if (!srcDat_.ReadExact(word, 4)) return false;
    table_[k] = GetU32(word);
  }
  return true;
}

// Reads the header of the block `rel` bytes after the end of the table, checking that
// the block lies inside the file and is no longer than the block size.
bool Compactor::ReadBlockHeader(uint64_t tableEnd, uint64_t rel, BlockHeader* h, uint8_t raw[kBlockHeaderSize]) {
  if (tableEnd + rel + kBlockHeaderSize > srcDat_.size) return false;
  if (!srcDat_.SeekTo(tableEnd + rel) || !srcDat_.ReadExact(raw, kBlockHeaderSize)) return false;
  h->DecodeFrom(raw);
  if (h->storedLength > header_.blockSize) return false;
  return tableEnd + rel + kBlockHeaderSize + h->storedLength <= srcDat_.size;
}

// Copies the entry of a file record (entry header, block table, blocks) to the end of
// the destination data file and points the record at the copy.
//
// The blocks are taken where the block table says.  In every package written by this
// library they follow the table back to back, and then the copy is byte for byte the
// same, table included; blocks that must be found elsewhere are accepted as long as
// they lie in the file in order without overlapping, and get a table for their new,
// back-to-back places.
//
// The table is read in pieces of kTableChunkWords words, once for each of three passes
// (check the blocks, write the new table, copy the blocks), so that memory stays at one
// piece and one block whatever block count an entry claims.
bool Compactor::CopyEntry(IndexRecord* rec) {
  const int32_t count = BlockCount(rec->sizeOrSpan, header_.blockSize);
  if (count < 0) return false;
  const uint64_t blocks = static_cast<uint64_t>(count);
  const uint64_t entry = rec->dataOrCount;

  // Entry header.
  if (entry + kEntryHeaderSize > srcDat_.size) return false;
  uint8_t raw[kEntryHeaderSize];
  if (!srcDat_.SeekTo(entry) || !srcDat_.ReadExact(raw, sizeof raw)) return false;
  EntryHeader eh;
  eh.DecodeFrom(raw);
  if (eh.blockCount != blocks) return false;

  // Every block needs a table word and a block header: a count the rest of the file
  // cannot hold is corrupt.
  const uint64_t tableStart = entry + kEntryHeaderSize;
  if (blocks * (4 + kBlockHeaderSize) > srcDat_.size - tableStart) return false;
  const uint64_t tableEnd = tableStart + 4 * blocks;
  const auto n = static_cast<uint32_t>(blocks);
  constexpr uint32_t kTableChunkWords = 16384;

  // First pass: every block in order, without overlap, inside the file.
  uint64_t nextFree = 0;  // relative to the end of the table
  uint8_t bh[kBlockHeaderSize];
  BlockHeader h;
  for (uint32_t first = 0; first < n; first += kTableChunkWords) {
    const uint32_t m = n - first < kTableChunkWords ? n - first : kTableChunkWords;
    if (!ReadTableWords(tableStart, first, m)) return false;
    for (uint32_t k = 0; k < m; ++k) {
      const uint64_t rel = table_[k];
      if (rel < nextFree) return false;  // out of order or overlapping
      if (!ReadBlockHeader(tableEnd, rel, &h, bh)) return false;
      nextFree = rel + kBlockHeaderSize + h.storedLength;
    }
  }

  // Second pass: the entry header and the new table, the blocks back to back.
  uint32_t newEntry;
  if (!dstDat_.Offset(&newEntry) || !dstDat_.WriteExact(raw, sizeof raw)) return false;
  uint64_t newRel = 0;
  for (uint32_t first = 0; first < n; first += kTableChunkWords) {
    const uint32_t m = n - first < kTableChunkWords ? n - first : kTableChunkWords;
    if (!ReadTableWords(tableStart, first, m)) return false;
    for (uint32_t k = 0; k < m; ++k) {
      if (!ReadBlockHeader(tableEnd, table_[k], &h, bh)) return false;
      if (newRel > 0xffffffffu) return false;
      uint8_t word[4];
      PutU32(word, static_cast<uint32_t>(newRel));
      if (!dstDat_.WriteExact(word, 4)) return false;
      newRel += kBlockHeaderSize + h.storedLength;
    }
  }

  // Third pass: the blocks.  They must add up to what the new table says (the source
  // did not change under us).
  const uint64_t blocksStart = dstDat_.pos;
  for (uint32_t first = 0; first < n; first += kTableChunkWords) {
    const uint32_t m = n - first < kTableChunkWords ? n - first : kTableChunkWords;
    if (!ReadTableWords(tableStart, first, m)) return false;
    for (uint32_t k = 0; k < m; ++k) {
      if (!ReadBlockHeader(tableEnd, table_[k], &h, bh)) return false;
      if (!dstDat_.WriteExact(bh, sizeof bh)) return false;
      if (!srcDat_.ReadExact(block_.Data(), h.storedLength)) return false;
      if (!dstDat_.WriteExact(block_.Data(), h.storedLength)) return false;
    }
  }
  if (dstDat_.pos - blocksStart != newRel) return false;
  rec->dataOrCount = newEntry;
  return true;
}

void Compactor::Report(int code, const char* name) {
  if (!observer_) return;
  if (name == nullptr) {
    observer_->OnCompactProgress(code, path_.Text());
    return;
  }
  if (path_.Push(name) != 0) return;
  observer_->OnCompactProgress(code, path_.Text());
  path_.Pop();
}

bool Compactor::CopyRecord(IndexRecord* rec, bool isRoot) {
  switch (rec->type) {
    case kRecordFile: {
      if (!CopyEntry(rec) || !CopyName(rec)) return false;
      const char* name = reinterpret_cast<const char*>(name_ + 1);
      Report(kCompactFileCopied, name);
      Report(kCompactFileDone, name);
      return true;
    }
    case kRecordDirStart:
      if (!CopyName(rec)) return false;
      // The root's name is empty; its path is the base path itself.
      if (!isRoot && observer_ && path_.Push(reinterpret_cast<const char*>(name_ + 1)) != 0) {
        return false;
      }
      Report(kCompactDirStart, nullptr);
      return true;
    case kRecordDirEnd:
      Report(kCompactDirEnd, nullptr);
      if (observer_ && path_.Count() > 1) path_.Pop();
      return true;
    default:
      return false;  // the tree check has refused it already
  }
}

Status Compactor::Run(const char* srcBase, const char* dstBase) {
  if (!srcBase || !dstBase) return Status::InvalidArgument("no package path");
  if (Status s = OpenAll(srcBase, dstBase); !s.ok()) return s;
  if (observer_ && path_.Push(srcBase) != 0) return Status::IoError("out of memory");
  if (!CopyHeader()) return StepFailure(dstBase);

  bool isRoot = true;
  for (;;) {
    uint8_t raw[kIndexRecordSize];
    const size_t got = srcIdx_.ReadSome(raw, sizeof raw);
    if (got == 0) break;
    if (got != sizeof raw) return StepFailure(dstBase);  // a partial record: damaged
    IndexRecord rec;
    rec.DecodeFrom(raw);
    if (!tree_.Add(rec)) return Status::Corrupt("the index of the package is not a sound tree");
    if (!CopyRecord(&rec, isRoot)) return StepFailure(dstBase);
    isRoot = false;
    rec.EncodeTo(raw);
    if (!dstIdx_.WriteExact(raw, sizeof raw)) return StepFailure(dstBase);
  }
  if (std::ferror(srcIdx_.f)) return Status::IoError("cannot read the index of the package");
  if (!tree_.Finish()) return Status::Corrupt("the index of the package is not a complete tree");
  return CloseAll();
}

}  // namespace

Status CompactPackage(const char* srcBase, const char* dstBase, CompactObserver* observer) {
  Compactor c(observer);
  return c.Run(srcBase, dstBase);
}

}  // namespace pw
