/*
 * Reads a package made of three streams (index, data and names). Open takes each stream from a
 * cache or from disk. LoadIndex decodes every index record, checks it against the name table, and
 * builds one NameHashTable per directory that has children; lookups then walk those tables down
 * from the root record 0. A file record becomes a PackageEntryStream, whose LoadBlock calls back
 * into ReadBlock to read one stored block through the reader's cipher and shared block buffer.
 * Open must come before LoadIndex, lookups find nothing until LoadIndex succeeds, and Close drops
 * both the streams and the index.
 */
#include "pack/package_reader.h"
#include "pack/block_codec.h"
#include "pack/record_dir_iterator.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "support/strings.h"

namespace pw {

// ---- CachedFileLookup / NameHashTable ----------------------------------------------------

CachedFileLookup::~CachedFileLookup() = default;

// Starts at the first bucket prime with every bucket empty (-1), so Find works on a table that
// holds nothing yet.
NameHashTable::NameHashTable() : heads_(kBucketPrimes[0], -1) {}

// Rehashes by relinking the existing nodes into a new head array. nodes_ itself is not moved, so
// node indices and stored name pointers stay valid and only the next links change. Chains may come
// out in reversed order, which Find does not depend on.
void NameHashTable::Grow(uint32_t buckets) {
  std::vector<int32_t> heads(buckets, -1);
  for (int32_t head : heads_) {
    for (int32_t n = head; n >= 0;) {
      int32_t next = nodes_[n].next;
      uint32_t b = HashName(nodes_[n].name) % buckets;
      nodes_[n].next = heads[b];
      heads[b] = n;
      n = next;
    }
  }
  heads_.swap(heads);
}

// Duplicates are refused before any growth, so a refused insert leaves the table unchanged. Growth
// keeps the bucket count at or above the node count. With 53 buckets, inserting the 54th name
// (count_ 53) gives 54 > 53, so the table rehashes into NextBucketPrime(54) buckets before b is
// taken modulo the new size.
bool NameHashTable::Insert(const char* name, int32_t value) {
  if (Find(name) >= 0) return false;
  if (count_ + 1 > heads_.size()) Grow(NextBucketPrime(count_ + 1));
  uint32_t b = HashName(name) % heads_.size();
  // The new node becomes the head of its bucket and links to the previous head.
  nodes_.push_back(Node{heads_[b], name, value});
  heads_[b] = static_cast<int32_t>(nodes_.size() - 1);
  ++count_;
  return true;
}

// Names compare with StrICmp, so a lookup in another letter case succeeds only when HashName sends
// both spellings to the same bucket. The lower-case lookups in the tests rely on this. Returns -1
// when the chain ends without a match.
int32_t NameHashTable::Find(const char* name) const {
  uint32_t b = HashName(name) % heads_.size();
  for (int32_t n = heads_[b]; n >= 0; n = nodes_[n].next) {
    if (StrICmp(nodes_[n].name, name) == 0) return nodes_[n].value;
  }
  return -1;
}

// ---- PackageReader -----------------------------------------------------------------------

PackageReader::PackageReader() = default;

PackageReader::~PackageReader() { Close(); }

// Closing first lets a reader be reopened, and a failed open leaves it closed. On the first file
// that fails, every stream opened so far is closed and that file's status is returned.
Status PackageReader::Open(const char* basePath, CachedFileLookup* cache) {
  Close();
  if (!basePath) return Status::InvalidArgument("no package path");
  const char* exts[3] = {kExtIndex, kExtData, kExtNames};
  Stream* opened[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    char name[1024];
    Status failure;
    if (!FormPackageFileName(name, sizeof name, basePath, exts[i])) {
      failure = Status::InvalidArgument(std::string("package path too long: ") + basePath);
    } else {
      const uint8_t* bytes = nullptr;
      int32_t size = 0;
      if (cache && cache->FindCachedFile(name, &bytes, &size)) {
        // A cached file is read through a memory stream over the cache's own bytes, so this file
        // never touches the disk.
        opened[i] = OpenMemoryStream(const_cast<uint8_t*>(bytes), size);
        if (!opened[i]) failure = Status::IoError(std::string("cannot read cached ") + name);
      } else {
        // Clearing errno makes the status report this open's error rather than one left over from
        // an earlier call.
        errno = 0;
        opened[i] = OpenFileStream(name, "rb");
        if (!opened[i]) failure = ErrnoStatus(std::string("cannot open ") + name, errno);
      }
    }
    if (!opened[i]) {
      for (Stream* s : opened) CloseStream(s);
      return failure;
    }
  }
  index_ = opened[0];
  data_ = opened[1];
  nameFile_ = opened[2];
  // Close releases only the streams opened here, and this flag is what tells it so.
  ownsStreams_ = true;
  return Status::Ok();
}

// Also forgets the index, so RecordCount is 0 and every lookup fails until the next load.
void PackageReader::Close() {
  if (ownsStreams_) {
    CloseStream(index_);
    CloseStream(data_);
    CloseStream(nameFile_);
  }
  index_ = data_ = nameFile_ = nullptr;
  ownsStreams_ = false;
  records_.clear();
  names_.clear();
  blockBuf_.clear();
  dataSize_ = 0;
}

void PackageReader::SetKeyString(const char* keyText) { cipher_.SetKey(keyText); }

// The index is cleared before loading and again on failure, so a refused package never leaves part
// of an index behind. That is why lookups after a failed load return -1.
Status PackageReader::LoadIndex() {
  records_.clear();
  names_.clear();
  if (!index_ || !data_ || !nameFile_) return Status::InvalidArgument("no package is open");
  Status s;
  try {
    s = LoadIndexRecords();
  } catch (const std::bad_alloc&) {
    // The sizes were bounded before anything was allocated; memory may still run out
    // in a crowded 32-bit process, and that is a failure to load, not a crash.
    s = Status::IoError("out of memory loading the package index");
  }
  if (!s.ok()) {
    records_.clear();
    names_.clear();
    blockBuf_.clear();
  }
  return s;
}

Status PackageReader::LoadIndexRecords() {
  uint8_t hb[kPackageHeaderSize];
  if (!ReadStreamAt(index_, 0, hb, kPackageHeaderSize)) {
    return Status::Corrupt("the index is shorter than its header");
  }
  header_.DecodeFrom(hb);
  if (!header_.HasSignature() || header_.version < kPackageVersion ||
      !IsValidBlockSize(header_.blockSize)) {
    return Status::Corrupt("the index header is not that of a package");
  }

  // Sizes are checked before anything is allocated for them: no package this library
  // reads or writes holds more than kMaxIndexRecords records or kMaxNameTableBytes of
  // names.
  const int32_t indexSize = index_->GetSize();
  if (indexSize < 0) return Status::IoError("the size of the index cannot be told");
  // The header was read in full, so the index is at least a header long. Only whole records are
  // counted here; a trailing partial record is caught by the chunk loop.
  const uint32_t recordCount = static_cast<uint32_t>(indexSize - kPackageHeaderSize) / kIndexRecordSize;
  if (recordCount > kMaxIndexRecords) {
    return Status::Corrupt("the index holds more than " + std::to_string(kMaxIndexRecords) + " records");
  }
  int32_t nameSize = nameFile_->GetSize();
  if (nameSize < 0) return Status::IoError("the size of the name table cannot be told");
  if (static_cast<uint32_t>(nameSize) > kMaxNameTableBytes) {
    return Status::Corrupt("the name table is larger than " + std::to_string(kMaxNameTableBytes) + " bytes");
  }
  records_.reserve(recordCount);

  // The whole name table, so that every name is a pointer into memory.
  names_.resize(static_cast<size_t>(nameSize));
  if (nameSize > 0 && !ReadStreamAt(nameFile_, 0, names_.data(), nameSize)) {
    return Status::IoError("the name table cannot be read");
  }

  int32_t dataSize = data_->GetSize();
  if (dataSize < 0) return Status::IoError("the size of the data file cannot be told");
  dataSize_ = dataSize;

  // The records, read in chunks of whole records; a trailing partial record fails.
  IndexTreeChecker checker;
  // Reads up to 2048 records per call. A read may stop inside a record: whole records are decoded,
  // the rest is moved to the front, and the next read appends to it. If a read leaves 2.5 records'
  // worth, two are decoded and the half record waits.
  const int32_t kChunk = kIndexRecordSize * 2048;
  std::vector<uint8_t> chunk(kChunk);
  int32_t have = 0;
  for (;;) {
    int32_t r = index_->Read(chunk.data() + have, kChunk - have);
    if (r < 1) break;
    have += r;
    int32_t used = 0;
    while (have - used >= kIndexRecordSize) {
      Slot slot;
      slot.rec.DecodeFrom(chunk.data() + used);
      used += kIndexRecordSize;
      if (!checker.Add(slot.rec)) {
        return Status::Corrupt("index record " + std::to_string(records_.size()) +
                               " does not fit the tree");
      }
      if (records_.size() == kMaxIndexRecords) {  // an index that grew since it was opened
        return Status::Corrupt("the index holds more than " + std::to_string(kMaxIndexRecords) + " records");
      }
      // Directory ends carry no name; every other record must point at a terminated name inside
      // the table.
      if (!slot.rec.IsDirEnd() &&
          !NameAtOffset(names_.data(), names_.size(), slot.rec.nameOffset)) {
        return Status::Corrupt("index record " + std::to_string(records_.size()) +
                               " names nothing in the name table");
      }
      records_.push_back(std::move(slot));
    }
    std::memmove(chunk.data(), chunk.data() + used, static_cast<size_t>(have - used));
    have -= used;
  }
  // Bytes left over after the stream runs dry mean the index ends inside a record.
  if (have != 0) return Status::Corrupt("the index ends inside a record");
  if (!checker.Finish()) return Status::Corrupt("the index is not one complete tree");

  // Sized only after the header's block size has been validated.
  blockBuf_.assign(header_.blockSize, 0);

  // One name table per directory that has children (made at its first child, so that
  // empty directories cost no table); the checker guarantees the starts and ends nest.
  std::vector<size_t> open{0};
  for (size_t i = 1; i < records_.size(); ++i) {
    Slot& s = records_[i];
    if (s.rec.IsDirEnd()) {
      open.pop_back();
      continue;
    }
    // A record after the root's end would have no parent directory.
    if (open.empty()) return Status::Corrupt("a record lies outside the root");
    std::unique_ptr<NameHashTable>& table = records_[open.back()].table;
    if (!table) table = std::make_unique<NameHashTable>();
    if (!table->Insert(NameOf(static_cast<int32_t>(i)), static_cast<int32_t>(i))) {
      return Status::Corrupt(std::string("two entries are named ") +
                             NameOf(static_cast<int32_t>(i)) + " in one directory");
    }
    // A directory is pushed only after it has been entered in its parent, so its own children land
    // in its own table.
    if (s.rec.IsDirStart()) open.push_back(i);
  }
  return Status::Ok();
}

// Gives "" rather than null for indices out of range, for directory ends and for offsets that
// resolve to nothing, so callers can always use the text.
const char* PackageReader::NameOf(int32_t i) const {
  if (i < 0 || i >= RecordCount() || records_[i].rec.IsDirEnd()) return "";
  const char* n = NameAtOffset(names_.data(), names_.size(), records_[i].rec.nameOffset);
  return n ? n : "";
}

// An empty directory gets no table, so every lookup in it returns -1.
int32_t PackageReader::FindChild(int32_t dirIndex, const char* name) const {
  if (dirIndex < 0 || dirIndex >= RecordCount() || !name) return -1;
  const Slot& s = records_[dirIndex];
  if (!s.rec.IsDirStart() || !s.table) return -1;
  return s.table->Find(name);
}

// Walks from the root record 0 one component at a time; an empty path has no components and yields
// 0. Each step needs the current record to be a directory start, so a file in the middle of a path
// ends the walk with -1.
int32_t PackageReader::FindPath(const char* path) const {
  if (records_.empty()) return -1;
  PathComponents parts;
  if (!parts.Split(path)) return -1;
  int32_t cur = 0;
  for (int i = 0; i < parts.Count(); ++i) {
    if (!records_[cur].rec.IsDirStart()) return -1;
    cur = FindChild(cur, parts.At(i));
    if (cur < 0) return -1;
  }
  return cur;
}

int32_t PackageReader::GetEntrySize(const char* path) const {
  int32_t i = FindPath(path);
  // i < 1 excludes both a failed lookup (-1) and the root (0).
  if (i < 1 || !records_[i].rec.IsFile()) return -1;
  return static_cast<int32_t>(records_[i].rec.sizeOrSpan);
}

// Checks that the entry header plus one 4-byte table word per block fits in the data file before
// reading. The sum uses 64-bit arithmetic, so a huge data offset cannot wrap. For the test's file
// a (10 bytes, block size 8), b is 2 and the entry starts at 0, so header + 8 bytes must fit
// within dataSize_. The stored block count must then equal b.
bool PackageReader::EntryHeaderMatches(int32_t index) {
  const IndexRecord& rec = records_[index].rec;
  int32_t b = BlockCount(rec.sizeOrSpan, header_.blockSize);
  if (b < 0) return false;
  int64_t start = rec.dataOrCount;
  if (start + kEntryHeaderSize + 4 * static_cast<int64_t>(b) > dataSize_) return false;
  uint8_t eb[kEntryHeaderSize];
  if (!ReadStreamAt(data_, start, eb, kEntryHeaderSize)) return false;
  EntryHeader eh;
  eh.DecodeFrom(eb);
  return eh.blockCount == static_cast<uint32_t>(b);
}

Stream* PackageReader::OpenFile(const char* path) { return OpenFileAt(FindPath(path)); }

// Checks the record and its entry header before allocating. A stream whose first block cannot be
// set up is deleted, so the caller gets either a started stream or null.
Stream* PackageReader::OpenFileAt(int32_t index) {
  if (index < 0 || index >= RecordCount() || !records_[index].rec.IsFile()) return nullptr;
  if (!EntryHeaderMatches(index)) return nullptr;
  auto* s = new (std::nothrow) PackageEntryStream(this, index);
  if (s && !s->Open()) {
    delete s;
    return nullptr;
  }
  return s;
}

DirIterator* PackageReader::OpenDir(const char* path) { return OpenDirAt(FindPath(path)); }

DirIterator* PackageReader::OpenDirAt(int32_t index) {
  if (index < 0 || index >= RecordCount() || !records_[index].rec.IsDirStart()) return nullptr;
  // std::nothrow makes an allocation failure return null instead of throwing.
  return new (std::nothrow) RecordDirIterator<PackageReader>(this, index);
}

// The block number is bounded by the record's own block count before the data file is touched.
// Stored blocks start right after the entry header. Every call passes the same blockBuf_ as
// scratch, so all streams of this reader share it.
int32_t PackageReader::ReadBlock(int32_t index, int32_t block, uint8_t* out) {
  if (index < 0 || index >= RecordCount() || !out || !data_) return 0;
  const IndexRecord& rec = records_[index].rec;
  if (!rec.IsFile()) return 0;
  int32_t b = BlockCount(rec.sizeOrSpan, header_.blockSize);
  if (block < 0 || block >= b) return 0;
  return ReadStoredBlock(data_, dataSize_, static_cast<int64_t>(rec.dataOrCount) + kEntryHeaderSize,
                         b, block, header_.blockSize, blockBuf_.data(), &cipher_, out);
}

// ---- PackageEntryStream ------------------------------------------------------------------

PackageEntryStream::PackageEntryStream(PackageReader* reader, int32_t index)
    : reader_(reader), index_(index) {}

// Starts the block stream with the record's size and the package block size; reads then arrive
// through LoadBlock.
bool PackageEntryStream::Open() {
  return Start(reader_->Record(index_).sizeOrSpan, reader_->BlockSize());
}

uint32_t PackageEntryStream::GetTime() { return reader_->Record(index_).time; }

// Copies the digest stored in the index record; nothing is computed from the content, and the
// result is always 0.
int32_t PackageEntryStream::GetDigest(uint8_t digest[16]) {
  std::memcpy(digest, reader_->Record(index_).digest, 16);
  return 0;
}

int32_t PackageEntryStream::LoadBlock(int32_t k, uint8_t* out) {
  return reader_->ReadBlock(index_, k, out);
}

}  // namespace pw
