/*
 * Builds and edits a package of three files: a data file of block-encoded entries, a name table of
 * length-prefixed names, and an index of fixed-size records, with the whole index and name table
 * held in memory. The index is a preorder tree in which each directory start record carries its
 * span (the records up to its end) in sizeOrSpan and its child count in dataOrCount, and is closed
 * by a directory end record, while file records carry a data offset and a content size. A package
 * is filled either sequentially, with BeginDir, AddFileHere and EndDir building the tree from the
 * root in order, or by path on a complete tree, with MakeDirPath, AddFile, ReplaceFile and Delete
 * splicing records in place. Content and names are appended to their files as they arrive, but the
 * index is written only through WriteIndexFile, at Commit or Close, after the other two files are
 * flushed.
 */
#include "pack/package_writer.h"
#include "pack/record_dir_iterator.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "pack/block_codec.h"
#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/md5.h"
#include "support/strings.h"

namespace pw {

namespace {

// Entries are placed and found with the standard I/O positioning calls, whose offsets are
// signed 32-bit on some systems: the data file and name table stay below 2 GiB.
constexpr int64_t kMaxFileOffset = 0x7fffffff;

// A zero-length read counts as done without calling fread, so an empty name table reads fine;
// otherwise the result is true only when all n bytes arrived.
bool ReadFull(FILE* f, void* buf, size_t n) { return n == 0 || std::fread(buf, 1, n, f) == n; }

// Opens one file of the triple; null with errno set when it cannot be opened.
FILE* OpenPart(const char* base, const char* ext, const char* mode) {
  char name[1024];
  // A name that FormPackageFileName cannot form reports ENAMETOOLONG, so callers can read errno
  // just as they would after a failed open.
  if (!FormPackageFileName(name, sizeof name, base, ext)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return plat::OpenFile(name, mode);
}

// Returned by the path-style editors when TreeReady fails: there is no root with its end yet, or a
// sequential directory is still open.
Status NotReady() { return Status::InvalidArgument("no complete package tree is open"); }

}  // namespace

PackageEditor::~PackageEditor() = default;

PackageWriter::PackageWriter() = default;

// Close writes the index if it changed; its status has no caller to reach here and is dropped.
PackageWriter::~PackageWriter() { (void)Close(); }

// Clears only the in-memory tree and the state flags; the file handles and base_ are left to the
// callers, which close or replace them around this call.
void PackageWriter::Reset() {
  recs_.clear();
  nameTable_.clear();
  dirStack_.clear();
  dirNames_.clear();
  header_ = PackageHeader();
  open_ = false;
  isNew_ = false;
  indexChanged_ = false;
}

// Blocks are encoded through cipher_ as they are written, so the key affects entries written after
// this call, not bytes already in the data file.
void PackageWriter::SetKeyString(const char* keyText) { cipher_.SetKey(keyText); }

// ---- opening and closing -------------------------------------------------------------

Status PackageWriter::Create(const char* basePath, uint32_t blockSize) {
  (void)Close();
  // The length check keeps the strcpy into base_ below within its buffer.
  if (!basePath || std::strlen(basePath) >= sizeof base_) {
    return Status::InvalidArgument("package path missing or too long");
  }
  if (!IsValidBlockSize(blockSize)) {
    return Status::InvalidArgument("block size " + std::to_string(blockSize) + " is out of range");
  }
  // The package exists only once Close has written its index: until then (and after a
  // crash or a failure in between) there is no index, so no triple that a reader or an
  // installer would take for a package.  An index already there belongs to the package
  // being replaced and goes first.
  char indexName[1024];
  if (!FormPackageFileName(indexName, sizeof indexName, basePath, kExtIndex)) {
    return Status::InvalidArgument("package path too long");
  }
  errno = 0;
  if (plat::Exists(indexName) && !plat::DeleteFile(indexName)) {
    return ErrnoStatus(std::string("cannot replace the index of package ") + basePath, errno);
  }
  errno = 0;
  // Opening with "wb" truncates any data and names of the package being replaced; the names file
  // is tried only once the data file has opened.
  FILE* dat = OpenPart(basePath, kExtData, "wb");
  FILE* nam = dat ? OpenPart(basePath, kExtNames, "wb") : nullptr;
  // Captured before any fclose, which may change errno.
  const int err = errno;
  if (!nam) {
    if (dat) std::fclose(dat);
    return ErrnoStatus(std::string("cannot create package ") + basePath, err);
  }
  Reset();
  std::strcpy(base_, basePath);
  data_ = dat;
  names_ = nam;
  // Only the block size is set; the rest of the header keeps its defaults until the index is
  // written.
  header_.blockSize = blockSize;
  open_ = true;
  isNew_ = true;
  // Marked as changed so that Close writes an index even when nothing was added.
  indexChanged_ = true;
  return Status::Ok();
}

// Loads the index and the whole name table of an existing package, checks them record by record,
// and keeps the data and names files open for appending; all three files must open.
Status PackageWriter::OpenForUpdate(const char* basePath) {
  (void)Close();
  if (!basePath || std::strlen(basePath) >= sizeof base_) {
    return Status::InvalidArgument("package path missing or too long");
  }
  errno = 0;
  // The files are opened in the order index, data, names, each only if the previous one opened, so
  // errno belongs to the first that failed.
  FILE* idx = OpenPart(basePath, kExtIndex, "rb+");
  FILE* dat = idx ? OpenPart(basePath, kExtData, "rb+") : nullptr;
  FILE* nam = dat ? OpenPart(basePath, kExtNames, "rb+") : nullptr;
  const int openErr = errno;
  // Every failure below closes whatever opened, clears any partly loaded state, and prefixes the
  // message with the package path.
  auto fail = [&](Status why) {
    if (idx) std::fclose(idx);
    if (dat) std::fclose(dat);
    if (nam) std::fclose(nam);
    Reset();
    return why.Prefixed(std::string("package ") + basePath);
  };
  if (!nam) return fail(ErrnoStatus("cannot open its files for update", openErr));
  // Clears records left from an earlier package before new ones are pushed.
  Reset();

  uint8_t hb[kPackageHeaderSize];
  if (!ReadFull(idx, hb, sizeof hb)) return fail(Status::Corrupt("the index is shorter than its header"));
  header_.DecodeFrom(hb);
  // Only the one version this writer knows is edited, and only with a valid block size.
  if (header_.version != kPackageVersion || !IsValidBlockSize(header_.blockSize)) {
    return fail(Status::Corrupt("the index header is not one this writer edits"));
  }

  try {
    // The whole name table, so that lookups never touch the disk.
    if (std::fseek(nam, 0, SEEK_END) != 0) return fail(ErrnoStatus("cannot read the name table", errno));
    // The size is bounded by kMaxFileOffset before it is used as a vector size, so the casts that
    // follow are exact.
    long nameSize = std::ftell(nam);
    if (nameSize < 0 || nameSize > kMaxFileOffset || std::fseek(nam, 0, SEEK_SET) != 0) {
      return fail(Status::IoError("the size of the name table cannot be told"));
    }
    // Sizes are checked before anything is allocated for them (see kMaxIndexRecords).
    if (static_cast<unsigned long>(nameSize) > kMaxNameTableBytes) {
      return fail(Status::Corrupt("the name table is larger than " +
                                  std::to_string(kMaxNameTableBytes) + " bytes"));
    }
    plat::FileInfo idxInfo;
    if (!plat::StatOpenFile(idx, &idxInfo) || idxInfo.size < kPackageHeaderSize) {
      return fail(Status::IoError("the size of the index cannot be told"));
    }
    // Counts whole records after the header; a trailing partial record is caught by the read loop.
    // For example, a header followed by 2.5 records counts 2 here.
    const uint64_t recordCount = static_cast<uint64_t>(idxInfo.size - kPackageHeaderSize) / kIndexRecordSize;
    if (recordCount > kMaxIndexRecords) {
      return fail(Status::Corrupt("the index holds more than " + std::to_string(kMaxIndexRecords) +
                                  " records"));
    }
    // reserve and resize may throw bad_alloc, which the catch below turns into an error status.
    recs_.reserve(static_cast<size_t>(recordCount));
    nameTable_.resize(static_cast<size_t>(nameSize));
    if (!ReadFull(nam, nameTable_.data(), nameTable_.size())) {
      return fail(Status::IoError("cannot read the name table"));
    }

    // The records, in chunks of whole records; a trailing partial record fails.
    IndexTreeChecker checker;
    // Reading 2048 records at a time bounds the buffer, whatever the size of the index.
    const size_t kChunk = kIndexRecordSize * 2048;
    std::vector<uint8_t> chunk(kChunk);
    size_t have = 0;
    for (;;) {
      // Fills the buffer after the leftover bytes of a record that the previous read split.
      size_t r = std::fread(chunk.data() + have, 1, kChunk - have, idx);
      if (r == 0) break;
      have += r;
      size_t used = 0;
      while (have - used >= static_cast<size_t>(kIndexRecordSize)) {
        Slot s;
        s.rec.DecodeFrom(chunk.data() + used);
        used += kIndexRecordSize;
        // The checker sees the records in file order and rejects the first one that breaks the
        // nesting.
        if (!checker.Add(s.rec)) {
          return fail(Status::Corrupt("index record " + std::to_string(recs_.size()) +
                                      " does not fit the tree"));
        }
        // Directory end records carry no name and keep hash 0.
        s.hash = 0;
        if (!s.rec.IsDirEnd()) {
          // A null result means the record's name offset leads to no name inside the loaded table.
          const char* n = NameAtOffset(nameTable_.data(), nameTable_.size(), s.rec.nameOffset);
          if (!n) {
            return fail(Status::Corrupt("index record " + std::to_string(recs_.size()) +
                                        " names nothing in the name table"));
          }
          s.hash = HashName(n);
        }
        // recordCount came from the file size before reading, so the bound is checked again for
        // each record pushed.
        if (recs_.size() == kMaxIndexRecords) {  // an index that grew since it was measured
          return fail(Status::Corrupt("the index holds more than " +
                                      std::to_string(kMaxIndexRecords) + " records"));
        }
        recs_.push_back(s);
      }
      // Moves the partial record at the tail (fewer than kIndexRecordSize bytes) to the front, so
      // the next fread completes it.
      std::memmove(chunk.data(), chunk.data() + used, have - used);
      have -= used;
    }
    if (std::ferror(idx)) return fail(Status::IoError("cannot read the index"));
    if (have != 0) return fail(Status::Corrupt("the index ends inside a record"));
    // Once all records are in, the checker judges the tree as a whole.
    if (!checker.Finish()) return fail(Status::Corrupt("the index is not one complete tree"));
  } catch (const std::bad_alloc&) {
    // Bounded above, yet memory may run out in a crowded 32-bit process: the package
    // then does not open, and nothing crashes.
    return fail(Status::IoError("out of memory loading the index"));
  }

  // The index is rewritten through a temporary file at Close; its handle is not needed
  // (and on some systems an open handle would keep the rename from replacing it).
  std::fclose(idx);
  idx = nullptr;
  std::strcpy(base_, basePath);
  data_ = dat;
  names_ = nam;
  open_ = true;
  isNew_ = false;
  // A freshly loaded index matches the disk until an edit changes it; OpenCommittedFile relies on
  // this.
  indexChanged_ = false;
  return Status::Ok();
}

// Flushes and closes the data file, then the names file, closing each even after an earlier error;
// the first error is the one returned.
Status PackageWriter::CloseFiles() {
  Status result;
  for (FILE** f : {&data_, &names_}) {
    if (!*f) continue;
    errno = 0;
    if (!plat::FlushToDisk(*f) && result.ok()) {
      // The comparison runs before *f is nulled, so it tells the two files apart for the message.
      const char* ext = *f == names_ ? kExtNames : kExtData;
      result = ErrnoStatus(std::string("cannot flush ") + base_ + "." + ext, plat::WriteErrno());
    }
    errno = 0;
    if (std::fclose(*f) != 0 && result.ok()) {
      result = ErrnoStatus(std::string("cannot close a file of package ") + base_, errno);
    }
    *f = nullptr;
  }
  return result;
}

// Closes any sequential directories still open, then the files, and writes the index only when
// both files reached disk. Reset runs whatever the outcome, so the writer is closed afterwards.
Status PackageWriter::Close() {
  if (!open_) return Status::Ok();
  while (!dirStack_.empty()) EndDir();
  Status result = CloseFiles();
  // Never publish an index whose data may not be on disk.
  if (result.ok() && indexChanged_) result = WriteIndexFile();
  Reset();
  return result;
}

// Makes the current state durable while keeping the package open. It is refused while a sequential
// directory is open, because that directory's end record is not yet in recs_.
Status PackageWriter::Commit() {
  if (!open_) return Status::Ok();
  if (!dirStack_.empty()) {
    return Status::InvalidArgument(std::string("a directory of ") + base_ + " is still open");
  }
  // The data and the names first: an index on disk never points at bytes that are not.
  for (FILE* f : {data_, names_}) {
    errno = 0;
    if (!plat::FlushToDisk(f)) {
      const char* ext = f == names_ ? kExtNames : kExtData;
      return ErrnoStatus(std::string("cannot flush ") + base_ + "." + ext, plat::WriteErrno());
    }
  }
  // When the index did not change, the flush alone suffices.
  if (!indexChanged_) return Status::Ok();
  if (Status s = WriteIndexFile(); !s.ok()) return s;
  // The flag is cleared only after a successful write, so a failed Commit is written again by the
  // next Commit or Close.
  indexChanged_ = false;
  return Status::Ok();
}

// Closes the data and names files without FlushToDisk and without writing the index. After Create
// no index exists; after OpenForUpdate the last index written stays on disk as it was.
void PackageWriter::Abandon() {
  for (FILE** f : {&data_, &names_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
  Reset();
}

namespace {

// A file of a package read back from the data file on disk through a handle of its own,
// at the place an index record gives: what a reader opening the committed index would
// read, without loading that index again.
class CommittedEntryStream : public BlockStream {
 public:
  // Keeps its own copy of the record, so the stream does not depend on later changes to the
  // writer's records.
  CommittedEntryStream(const IndexRecord& rec, uint32_t blockSize) : rec_(rec), blockSize_(blockSize) {}
  ~CommittedEntryStream() override { CloseStream(data_); }

  bool Open(const char* dataPath, const char* keyText) {
    // A negative count means the size does not fit the block arithmetic.
    blocks_ = BlockCount(rec_.sizeOrSpan, blockSize_);
    if (blocks_ < 0) return false;
    data_ = OpenFileStream(dataPath, "rb");
    if (!data_) return false;
    dataSize_ = data_->GetSize();
    const int64_t start = rec_.dataOrCount;
    // The entry header and its offset table of 4 bytes per block must lie inside the data file
    // before any block is read.
    if (dataSize_ < 0 || start + kEntryHeaderSize + 4 * static_cast<int64_t>(blocks_) > dataSize_) return false;
    uint8_t eb[kEntryHeaderSize];
    if (!ReadStreamAt(data_, start, eb, kEntryHeaderSize)) return false;
    EntryHeader eh;
    eh.DecodeFrom(eb);
    // The block count stored with the entry must agree with the one derived from the record's
    // size.
    if (eh.blockCount != static_cast<uint32_t>(blocks_)) return false;
    cipher_.SetKey(keyText);
    try {
      // One buffer of block size holds a stored block for every LoadBlock call; an empty entry
      // needs none.
      if (blocks_ > 0) stored_.resize(blockSize_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return Start(rec_.sizeOrSpan, blockSize_);
  }
  uint32_t GetTime() override { return rec_.time; }
  int32_t GetDigest(uint8_t digest[16]) override {
    std::memcpy(digest, rec_.digest, 16);
    return 0;
  }

 protected:
  // Returns 0 for k outside the entry; otherwise reads block k through the entry's offset table,
  // which starts right after the entry header.
  int32_t LoadBlock(int32_t k, uint8_t* out) override {
    if (k < 0 || k >= blocks_) return 0;
    return ReadStoredBlock(data_, dataSize_, static_cast<int64_t>(rec_.dataOrCount) + kEntryHeaderSize, blocks_, k,
                           blockSize_, stored_.data(), &cipher_, out);
  }

 private:
  IndexRecord rec_;
  uint32_t blockSize_;
  int32_t blocks_ = 0;
  Stream* data_ = nullptr;
  int64_t dataSize_ = 0;
  EntryCipher cipher_;
  std::vector<uint8_t> stored_;
};

}  // namespace

// Returns a stream over a file as the last written index describes it. It is refused while edits
// are uncommitted, because recs_ may then differ from the index on disk. Index 0 is the root and
// never a file.
Stream* PackageWriter::OpenCommittedFile(const char* path, const char* keyText) {
  if (!open_ || indexChanged_) return nullptr;
  const int32_t i = FindPath(path);
  if (i < 1 || !recs_[i].rec.IsFile()) return nullptr;
  char dataName[1024];
  if (!FormPackageFileName(dataName, sizeof dataName, base_, kExtData)) return nullptr;
  // With nothrow new, an allocation failure returns null like every other failure here.
  auto* s = new (std::nothrow) CommittedEntryStream(recs_[i].rec, header_.blockSize);
  if (s && !s->Open(dataName, keyText)) {
    delete s;
    return nullptr;
  }
  return s;
}

// Serializes the header and all records into one buffer and passes it to WriteFileAtomically under
// the index's final name.
Status PackageWriter::WriteIndexFile() {
  // A last check of the tree: an index that could not be read back is never written.
  IndexTreeChecker checker;
  for (const Slot& s : recs_) {
    if (!checker.Add(s.rec)) return Status::Corrupt("the index in memory is not a sound tree");
  }
  if (!checker.Finish()) return Status::Corrupt("the index in memory is not a complete tree");

  char finalName[1024];
  if (!FormPackageFileName(finalName, sizeof finalName, base_, kExtIndex)) {
    return Status::InvalidArgument("package path too long");
  }
  // The buffer is the header plus the records; for example, 3 records take kPackageHeaderSize + 3
  // * kIndexRecordSize bytes.
  std::vector<uint8_t> bytes(kPackageHeaderSize + recs_.size() * kIndexRecordSize);
  header_.EncodeTo(bytes.data());
  uint8_t* p = bytes.data() + kPackageHeaderSize;
  for (const Slot& s : recs_) {
    s.rec.EncodeTo(p);
    p += kIndexRecordSize;
  }
  return WriteFileAtomically(finalName, bytes.data(), bytes.size());
}

// ---- names and entries -----------------------------------------------------------------

const char* PackageWriter::NameOf(int32_t i) const {
  // Out-of-range indices, end records and bad offsets all give "", so callers such as StrICmp
  // never receive null.
  if (i < 0 || i >= RecordCount() || recs_[i].rec.IsDirEnd()) return "";
  const char* n = NameAtOffset(nameTable_.data(), nameTable_.size(), recs_[i].rec.nameOffset);
  return n ? n : "";
}

Status PackageWriter::FileError(FILE* f, const char* what) const {
  const char* ext = f == names_ ? kExtNames : kExtData;
  // EIO is reported when the failed stdio call left errno at 0.
  return ErrnoStatus(std::string(what) + " " + base_ + "." + ext, errno ? errno : EIO);
}

Status PackageWriter::WriteAll(FILE* f, const void* data, size_t n) const {
  errno = 0;
  // Zero bytes succeed without a write call.
  if (n == 0 || std::fwrite(data, 1, n, f) == n) return Status::Ok();
  const char* ext = f == names_ ? kExtNames : kExtData;
  return ErrnoStatus(std::string("cannot write ") + base_ + "." + ext, plat::WriteErrno());
}

// Appends a name to the names file and to its in-memory copy as a length byte (the length plus the
// terminator), followed by the name and its NUL. *offset receives the position of the length byte;
// for "abc" that is 5 bytes with length byte 4.
Status PackageWriter::WriteName(const char* name, uint32_t* offset) {
  size_t len = std::strlen(name);
  if (len > static_cast<size_t>(kMaxNameLength)) {
    return Status::InvalidArgument(std::string("name longer than 254 characters: ") + name);
  }
  errno = 0;
  if (std::fseek(names_, 0, SEEK_END) != 0) return FileError(names_, "cannot seek in");
  long pos = std::ftell(names_);
  // The table in memory mirrors the file; anything else means the file changed under us.
  if (pos < 0 || static_cast<size_t>(pos) != nameTable_.size()) {
    return Status::IoError(std::string("the name table of ") + base_ + " changed on disk");
  }
  // The 2 covers the length byte and the terminator.
  if (static_cast<int64_t>(pos) + static_cast<int64_t>(len) + 2 > kMaxNameTableBytes) {
    return Status::InvalidArgument(std::string("the name table of ") + base_ + " is full");
  }
  // Room in memory first, so that the table can always mirror what reaches the file;
  // it grows by half at a time, never past the limit.
  const size_t needed = nameTable_.size() + len + 2;
  if (nameTable_.capacity() < needed) {
    // Growth by half: a capacity of 1000 becomes 1500, or `needed` if that is larger, capped at
    // kMaxNameTableBytes.
    size_t grown = nameTable_.capacity() + nameTable_.capacity() / 2;
    if (grown > kMaxNameTableBytes) grown = kMaxNameTableBytes;
    try {
      nameTable_.reserve(grown > needed ? grown : needed);
    } catch (const std::bad_alloc&) {
      return Status::IoError(std::string("out of memory adding a name to ") + base_);
    }
  }
  // The length byte counts the terminator too.
  uint8_t l = static_cast<uint8_t>(len + 1);
  Status s = WriteAll(names_, &l, 1);
  if (s.ok()) s = WriteAll(names_, name, len + 1);
  // Whatever reached the file is part of it now, written in full or not.
  nameTable_.push_back(static_cast<char>(l));
  nameTable_.insert(nameTable_.end(), name, name + len + 1);
  if (!s.ok()) return s;
  *offset = static_cast<uint32_t>(pos);
  return Status::Ok();
}

// Appends one entry at the end of the data file: an entry header with the block count, a table of
// one 32-bit offset per block relative to the table's end, then each block as a block header and
// the bytes EncodeBlock returns. It fills the record's MD5 of the raw content, its time, data
// offset and size; the name offset is left to the caller.
Status PackageWriter::WriteEntry(Stream* stream, int compressMode, IndexRecord* rec) {
  if (!stream) return Status::InvalidArgument("no content stream");
  const uint32_t bs = header_.blockSize;
  int32_t size = stream->GetSize();
  if (size < 0) return Status::InvalidArgument("the size of the content cannot be told");
  int32_t blocks = BlockCount(static_cast<uint32_t>(size), bs);
  if (blocks < 0) return Status::InvalidArgument("the content is too large");

  errno = 0;
  if (std::fseek(data_, 0, SEEK_END) != 0) return FileError(data_, "cannot seek in");
  long endPos = std::ftell(data_);
  if (endPos < 0) return FileError(data_, "cannot seek in");
  const int64_t start = endPos;
  // tableEnd is where the first block goes.
  const int64_t tableEnd = start + kEntryHeaderSize + 4 * static_cast<int64_t>(blocks);
  // A stored block is never longer than its content, so this bounds the whole entry.
  if (tableEnd + kBlockHeaderSize * static_cast<int64_t>(blocks) + size > kMaxFileOffset) {
    return Status::InvalidArgument(std::string("the data file of ") + base_ + " would exceed 2 GiB");
  }
  const auto sourceEnded = [size](int64_t got) {
    return Status::Corrupt("the source ended after " + std::to_string(got) + " of " +
                           std::to_string(size) + " bytes");
  };
  const auto sourceLonger = [size]() {
    return Status::Corrupt("the source holds more than the " + std::to_string(size) +
                           " bytes it announced");
  };

  EntryHeader eh;
  eh.blockCount = static_cast<uint32_t>(blocks);
  uint8_t ehb[kEntryHeaderSize];
  eh.EncodeTo(ehb);
  if (Status s = WriteAll(data_, ehb, sizeof ehb); !s.ok()) return s;

  Md5Context md5;
  Md5Init(&md5);
  if (blocks > 0) {
    // readBuf_ is reused across entries and grows to the block size only once.
    if (readBuf_.size() < bs) readBuf_.resize(bs);

    // The block area starts after the table, which is written as its offsets become
    // known, in pieces of at most kTableChunkWords words: the memory it takes does not
    // grow with the block count a source announces.  Its room is skipped, not filled: a
    // source that fails early leaves at most a partial table in dead space.
    errno = 0;
    if (std::fseek(data_, static_cast<long>(tableEnd), SEEK_SET) != 0) {
      return FileError(data_, "cannot seek in");
    }
    constexpr int32_t kTableChunkWords = 16384;
    std::vector<uint8_t> table(4 * static_cast<size_t>(blocks < kTableChunkWords ? blocks : kTableChunkWords));
    int32_t chunkStart = 0;  // the block whose offset is the first word of `table`
    // pos tracks where the next block goes in the data file.
    int64_t pos = tableEnd;
    // Writes the words of blocks chunkStart..upTo-1 in place, then returns to the end.
    const auto flushTable = [&](int32_t upTo) -> Status {
      errno = 0;
      const int64_t at = start + kEntryHeaderSize + 4 * static_cast<int64_t>(chunkStart);
      if (std::fseek(data_, static_cast<long>(at), SEEK_SET) != 0) return FileError(data_, "cannot seek in");
      // The words for blocks chunkStart..upTo-1 sit at the front of table.
      if (Status s = WriteAll(data_, table.data(), 4 * static_cast<size_t>(upTo - chunkStart)); !s.ok()) {
        return s;
      }
      if (std::fseek(data_, static_cast<long>(pos), SEEK_SET) != 0) return FileError(data_, "cannot seek in");
      chunkStart = upTo;
      return Status::Ok();
    };
    for (int32_t k = 0; k < blocks; ++k) {
      // table holds one chunk; when it is full, its words are written and it is reused from
      // chunkStart = k. With 40000 blocks, flushes happen at k = 16384 and k = 32768, and the last
      // 7232 words go out after the loop.
      if (k - chunkStart == kTableChunkWords) {
        if (Status s = flushTable(k); !s.ok()) return s;
      }
      int64_t left = static_cast<int64_t>(size) - static_cast<int64_t>(k) * bs;
      // Every block but possibly the last is full: a size of 10000 with a block size of 4096 gives
      // wants of 4096, 4096 and 1808.
      int32_t want = left < bs ? static_cast<int32_t>(left) : static_cast<int32_t>(bs);
      int32_t got = 0;
      while (got < want) {
        int32_t r = stream->Read(readBuf_.data() + got, want - got);
        // A read of 0 or less before the block is full means the source is shorter than its
        // GetSize announced; the error reports how many bytes were obtained.
        if (r < 1) return sourceEnded(static_cast<int64_t>(k) * bs + got);
        got += r;
      }
      Md5Update(&md5, readBuf_.data(), want);

      BlockHeader bh;
      // compressMode 1 asks EncodeBlock to compress; it returns the bytes to store and sets
      // bh.storedLength to their count.
      const uint8_t* stored = EncodeBlock(readBuf_.data(), static_cast<uint32_t>(want),
                                          compressMode == 1, &cipher_, &packBuf_, &bh);
      // Offsets are relative to tableEnd: block 0 gets 0, and block 1 gets kBlockHeaderSize plus
      // block 0's stored length.
      PutU32(table.data() + 4 * (k - chunkStart), static_cast<uint32_t>(pos - tableEnd));
      uint8_t hb[kBlockHeaderSize];
      bh.EncodeTo(hb);
      if (Status s = WriteAll(data_, hb, sizeof hb); !s.ok()) return s;
      if (Status s = WriteAll(data_, stored, bh.storedLength); !s.ok()) return s;
      pos += kBlockHeaderSize + bh.storedLength;
    }
    // The table has room for exactly the announced blocks: a source with more to give
    // does not fit the entry.
    uint8_t extra;
    if (!stream->IsEOF() && stream->Read(&extra, 1) > 0) return sourceLonger();

    // Writes the last, possibly partial chunk, then returns to the end of the file for the next
    // append.
    if (Status s = flushTable(blocks); !s.ok()) return s;
    if (std::fseek(data_, 0, SEEK_END) != 0) return FileError(data_, "cannot seek in");
  } else {
    uint8_t extra;
    // An empty entry has no table, but a source that still yields a byte fails just the same.
    if (!stream->IsEOF() && stream->Read(&extra, 1) > 0) return sourceLonger();
  }

  // The digest covers the content as read, before encoding.
  Md5Final(&md5, rec->digest);
  rec->time = stream->GetTime();
  // These casts are exact: start lies below kMaxFileOffset by the check above.
  rec->dataOrCount = static_cast<uint32_t>(start);
  rec->sizeOrSpan = static_cast<uint32_t>(size);
  return Status::Ok();
}

// Adds content sizes to the header's dead-byte count, saturating at the 32-bit maximum instead of
// wrapping.
void PackageWriter::AddDead(uint64_t bytes) {
  uint64_t total = static_cast<uint64_t>(header_.deadBytes) + bytes;
  header_.deadBytes = total > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(total);
}

// ---- lookups -----------------------------------------------------------------------------

int32_t PackageWriter::FindChild(int32_t dirIndex, const char* name) const {
  // Scans only the direct children. end is the index of the directory's end record (start + span +
  // 1); a file advances by 1, and a child directory is skipped with its span plus its start and
  // end. For example, with records [root span 3, dir span 1, file, dir end, root end], the scan
  // from 1 jumps to 4 and stops.
  if (dirIndex < 0 || dirIndex >= RecordCount() || !name) return -1;
  const IndexRecord& d = recs_[dirIndex].rec;
  if (!d.IsDirStart()) return -1;
  // A child matches only when its stored hash equals h and StrICmp finds the names equal.
  const uint32_t h = HashName(name);
  int64_t end = static_cast<int64_t>(dirIndex) + d.sizeOrSpan + 1;
  if (end > RecordCount()) end = RecordCount();
  for (int64_t i = dirIndex + 1; i < end;) {
    const Slot& s = recs_[static_cast<size_t>(i)];
    if (s.rec.IsFile()) {
      if (s.hash == h && StrICmp(NameOf(static_cast<int32_t>(i)), name) == 0) {
        return static_cast<int32_t>(i);
      }
      i += 1;
    } else if (s.rec.IsDirStart()) {
      if (s.hash == h && StrICmp(NameOf(static_cast<int32_t>(i)), name) == 0) {
        return static_cast<int32_t>(i);
      }
      i += static_cast<int64_t>(s.rec.sizeOrSpan) + 2;
    } else {
      break;
    }
  }
  return -1;
}

// Follows parts from the root at record 0, collecting the directory indices it passes into
// w->chain, root first. When a component is missing, w->index is the last directory found and
// missingAt is the first missing component. The result is false only when there is no root or a
// file stands before the last component.
bool PackageWriter::WalkPath(const PathComponents& parts, Walk* w) const {
  w->chain.clear();
  w->index = -1;
  if (recs_.empty() || !recs_[0].rec.IsDirStart()) return false;
  int32_t cur = 0;
  w->chain.push_back(0);
  for (int i = 0; i < parts.Count(); ++i) {
    if (!recs_[cur].rec.IsDirStart()) return false;  // a file before the last component
    int32_t c = FindChild(cur, parts.At(i));
    if (c < 0) {
      w->index = cur;
      w->missingAt = i;
      return true;
    }
    cur = c;
    // Files are not pushed, so the chain ends at the last directory reached: the parent for an
    // insertion.
    if (recs_[cur].rec.IsDirStart()) w->chain.push_back(cur);
  }
  w->index = cur;
  w->missingAt = parts.Count();
  return true;
}

// Returns the index of the entry the whole path names, or -1 if any component is missing; a path
// of no components gives the root, 0.
int32_t PackageWriter::FindPath(const char* path) const {
  PathComponents parts;
  Walk w;
  if (!parts.Split(path) || !WalkPath(parts, &w) || w.missingAt != parts.Count()) return -1;
  return w.index;
}

// Returns the deepest existing entry on the path, with the missing components joined into *rest.
// For a/b/c with only a present, it gives a's index and rest holds the components from b on.
int32_t PackageWriter::FindDeepest(const char* path, std::string* rest) const {
  PathComponents parts;
  Walk w;
  if (rest) rest->clear();
  if (!parts.Split(path) || !WalkPath(parts, &w)) return -1;
  if (rest) *rest = parts.JoinFrom(w.missingAt);
  return w.index;
}

// ---- path style ----------------------------------------------------------------------------

bool PackageWriter::TreeReady() const {
  // Requires at least the root's start and end, record 0 a directory, and no sequential directory
  // still open.
  return open_ && dirStack_.empty() && recs_.size() >= 2 && recs_[0].rec.IsDirStart();
}

// Inserts block as the parent's last child, just before its end record at parent + span + 1. The
// parent gains one child, and every directory on chain, the parent and its ancestors, grows by the
// block's length.
void PackageWriter::InsertUnder(const std::vector<int32_t>& chain, std::vector<Slot>& block) {
  const int32_t parent = chain.back();
  // For a parent at 0 with span 3, the block goes in at 4, and the parent's end moves after the
  // block.
  const size_t at = static_cast<size_t>(parent) + recs_[parent].rec.sizeOrSpan + 1;
  recs_.insert(recs_.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  // The parent and its ancestors lie before the insertion point: their indices hold.
  recs_[parent].rec.dataOrCount += 1;
  for (int32_t a : chain) recs_[a].rec.sizeOrSpan += static_cast<uint32_t>(block.size());
}

// Builds m nested directory starts, then the optional inner record, then m end records, ready for
// InsertUnder. With m = 2 and a file, the block is [dir0 span 3 count 1, dir1 span 1 count 1,
// file, end, end]; with m = 0, it is the inner record alone.
std::vector<PackageWriter::Slot> PackageWriter::NestedBlock(
    const std::vector<uint32_t>& nameOffsets, const std::vector<uint32_t>& hashes,
    const Slot* inner) {
  const size_t m = nameOffsets.size();
  const uint32_t innerCount = inner ? 1 : 0;
  std::vector<Slot> block;
  block.reserve(2 * m + innerCount);
  for (size_t j = 0; j < m; ++j) {
    Slot s{};
    s.rec.type = kRecordDirStart;
    s.rec.nameOffset = nameOffsets[j];
    s.hash = hashes[j];
    // Directory j holds directories j+1..m-1 (start and end each) and the inner record.
    s.rec.sizeOrSpan = static_cast<uint32_t>(2 * (m - 1 - j)) + innerCount;
    s.rec.dataOrCount = (j + 1 < m) ? 1 : innerCount;
    block.push_back(s);
  }
  if (inner) block.push_back(*inner);
  for (size_t j = 0; j < m; ++j) {
    Slot s{};
    s.rec.type = kRecordDirEnd;
    block.push_back(s);
  }
  return block;
}

namespace {

// Why a path cannot take something new: split into too many components, a component
// before the last names a file, or the whole path exists already.
Status PathRefused(const char* path, bool split, bool walked) {
  const std::string p = path ? path : "";
  if (!split) return Status::InvalidArgument("more than 64 path components: " + p);
  if (!walked) return Status::InvalidArgument("a file stands where a directory is needed: " + p);
  return Status::InvalidArgument("exists already: " + p);
}

Status NameTooLong(const char* name) {
  return Status::InvalidArgument(std::string("name longer than 254 characters: ") + name);
}

}  // namespace

// For example, with 10 records and 2 open directories, adding 2 needs 14 to be within
// kMaxIndexRecords.
Status PackageWriter::RoomForRecords(size_t more) const {
  // The ends of directories still open in the sequential style are records to come.
  if (recs_.size() + dirStack_.size() + more <= kMaxIndexRecords) return Status::Ok();
  return Status::InvalidArgument(std::string("the index of ") + base_ + " is full (" +
                                 std::to_string(kMaxIndexRecords) + " records)");
}

// Creates every missing directory on the path in one insertion under the deepest existing one; the
// call is refused when the whole path exists already.
Status PackageWriter::MakeDirPath(const char* path) {
  if (!TreeReady()) return NotReady();
  PathComponents parts;
  Walk w;
  const bool split = parts.Split(path);
  const bool walked = split && WalkPath(parts, &w);
  if (!walked || w.missingAt == parts.Count()) return PathRefused(path, split, walked);
  for (int i = w.missingAt; i < parts.Count(); ++i) {
    // Only the new components are checked; the existing ones are already in the table.
    if (std::strlen(parts.At(i)) > static_cast<size_t>(kMaxNameLength)) return NameTooLong(parts.At(i));
  }
  if (Status s = RoomForRecords(2 * static_cast<size_t>(parts.Count() - w.missingAt)); !s.ok()) {
    return s;
  }
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> hashes;
  for (int i = w.missingAt; i < parts.Count(); ++i) {
    uint32_t off = 0;
    // Names reach the table before the tree changes, so a later failure leaves names in the table
    // that no record uses.
    if (Status s = WriteName(parts.At(i), &off); !s.ok()) return s;
    offsets.push_back(off);
    hashes.push_back(HashName(parts.At(i)));
  }
  std::vector<Slot> block = NestedBlock(offsets, hashes, nullptr);
  InsertUnder(w.chain, block);
  indexChanged_ = true;
  return Status::Ok();
}

// Writes the content first, then names for the missing directories and the file, then splices them
// in with the file innermost. For example, a/b/f.txt with only a present adds [b start, file, b
// end] under a.
Status PackageWriter::AddFile(const char* path, Stream* stream, int compressMode) {
  if (!TreeReady()) return NotReady();
  if (!stream) return Status::InvalidArgument("no content stream");
  PathComponents parts;
  Walk w;
  const bool split = parts.Split(path);
  const bool walked = split && WalkPath(parts, &w);
  if (!walked || w.missingAt == parts.Count()) return PathRefused(path, split, walked);
  for (int i = w.missingAt; i < parts.Count(); ++i) {
    if (std::strlen(parts.At(i)) > static_cast<size_t>(kMaxNameLength)) return NameTooLong(parts.At(i));
  }
  // The new directories (a start and an end each) and the file itself.
  if (Status s = RoomForRecords(2 * static_cast<size_t>(parts.Count() - 1 - w.missingAt) + 1); !s.ok()) {
    return s;
  }
  Slot file{};
  file.rec.type = kRecordFile;
  if (Status s = WriteEntry(stream, compressMode, &file.rec); !s.ok()) return s;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> hashes;
  const int last = parts.Count() - 1;
  for (int i = w.missingAt; i < last; ++i) {
    uint32_t off = 0;
    if (Status s = WriteName(parts.At(i), &off); !s.ok()) return s;
    offsets.push_back(off);
    hashes.push_back(HashName(parts.At(i)));
  }
  if (Status s = WriteName(parts.At(last), &file.rec.nameOffset); !s.ok()) return s;
  file.hash = HashName(parts.At(last));
  std::vector<Slot> block = NestedBlock(offsets, hashes, &file);
  InsertUnder(w.chain, block);
  indexChanged_ = true;
  return Status::Ok();
}

// Appends the new content as a fresh entry and points the record at it; the old content stays in
// the data file and its size is added to deadBytes. The record is copied before WriteEntry fills
// it, so the name offset and type are kept.
Status PackageWriter::ReplaceFile(const char* path, Stream* stream, int compressMode) {
  if (!TreeReady()) return NotReady();
  if (!stream) return Status::InvalidArgument("no content stream");
  int32_t i = FindPath(path);
  if (i < 0) return Status::NotFound(std::string("no entry ") + (path ? path : ""));
  // Index 0 is the root.
  if (i < 1 || !recs_[i].rec.IsFile()) {
    return Status::InvalidArgument(std::string("not a file: ") + (path ? path : ""));
  }
  IndexRecord updated = recs_[i].rec;
  if (Status s = WriteEntry(stream, compressMode, &updated); !s.ok()) return s;
  AddDead(recs_[i].rec.sizeOrSpan);
  recs_[i].rec = updated;
  indexChanged_ = true;
  return Status::Ok();
}

// Removes a file, or a directory together with its whole span, then lowers the parent's child
// count and the spans along the chain.
Status PackageWriter::Delete(const char* path) {
  if (!TreeReady()) return NotReady();
  const std::string p = path ? path : "";
  PathComponents parts;
  Walk w;
  if (!parts.Split(path)) return Status::InvalidArgument("more than 64 path components: " + p);
  if (parts.Count() == 0) return Status::InvalidArgument("the root cannot be removed");
  if (!WalkPath(parts, &w) || w.missingAt != parts.Count() || w.index < 1) {
    return Status::NotFound("no entry " + p);
  }
  const int32_t target = w.index;
  const IndexRecord& rec = recs_[target].rec;
  std::vector<int32_t>& chain = w.chain;
  if (rec.IsDirStart()) chain.pop_back();  // the chain then ends at the parent
  // A directory occupies its span plus its start and end records, so span 3 removes 5 records.
  const size_t n = rec.IsDirStart() ? static_cast<size_t>(rec.sizeOrSpan) + 2 : 1;
  // Neither can happen in a tree that passed the checks on loading.
  if (chain.empty() || static_cast<size_t>(target) + n > recs_.size()) {
    return Status::Corrupt("the index in memory is not a sound tree");
  }
  uint64_t dead = 0;
  // Only file content counts as dead; directories have no data.
  for (size_t k = 0; k < n; ++k) {
    const IndexRecord& r = recs_[target + k].rec;
    if (r.IsFile()) dead += r.sizeOrSpan;
  }
  recs_.erase(recs_.begin() + target, recs_.begin() + target + static_cast<std::ptrdiff_t>(n));
  // The chain holds ancestors of target, which lie before it, so the erase did not move them.
  recs_[chain.back()].rec.dataOrCount -= 1;
  for (int32_t a : chain) recs_[a].rec.sizeOrSpan -= static_cast<uint32_t>(n);
  AddDead(dead);
  indexChanged_ = true;
  return Status::Ok();
}

// ---- sequential style ------------------------------------------------------------------------

bool PackageWriter::TakenInOpenDir(const char* name, uint32_t hash) const {
  // Looks only in the innermost open directory's map from hash to record index, confirming each
  // hash match by name.
  auto range = dirNames_.back().equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    if (StrICmp(NameOf(it->second), name) == 0) return true;
  }
  return false;
}

// Opens a directory in the sequential style: the first call creates the root, and later calls
// create a child of the innermost open directory. The start record is pushed now; its count and
// span are filled in by AddFileHere and EndDir, and its end record is appended at EndDir.
Status PackageWriter::BeginDir(const char* name) {
  if (!open_) return Status::InvalidArgument("no package is open");
  if (!name) return Status::InvalidArgument("no directory name");
  // There is only one root: once it is closed, the stack is empty but records exist.
  if (dirStack_.empty() && !recs_.empty()) {
    return Status::InvalidArgument("the package has its root already");
  }
  uint32_t h = HashName(name);
  if (!dirStack_.empty() && TakenInOpenDir(name, h)) {
    return Status::InvalidArgument(std::string("exists already: ") + name);
  }
  if (Status st = RoomForRecords(2); !st.ok()) return st;  // the start and its end
  Slot s{};
  s.rec.type = kRecordDirStart;
  s.hash = h;
  if (Status st = WriteName(name, &s.rec.nameOffset); !st.ok()) return st;
  int32_t index = RecordCount();
  recs_.push_back(s);
  // The new directory becomes a name in its parent's map; the root has no parent map.
  if (!dirStack_.empty()) dirNames_.back().emplace(h, index);
  dirStack_.push_back(index);
  // Adds a fresh map for the new directory's own children, kept parallel to dirStack_.
  dirNames_.emplace_back();
  indexChanged_ = true;
  return Status::Ok();
}

// Only the innermost open directory's count and span grow here; each ancestor takes the new record
// into its span when EndDir closes the directory below it.
Status PackageWriter::AddFileHere(const char* name, Stream* stream, int compressMode) {
  if (!open_ || dirStack_.empty()) return Status::InvalidArgument("no directory is open");
  if (!name || !stream) return Status::InvalidArgument("no name or no content stream");
  if (std::strlen(name) > static_cast<size_t>(kMaxNameLength)) return NameTooLong(name);
  uint32_t h = HashName(name);
  if (TakenInOpenDir(name, h)) return Status::InvalidArgument(std::string("exists already: ") + name);
  if (Status st = RoomForRecords(1); !st.ok()) return st;
  Slot s{};
  s.rec.type = kRecordFile;
  s.hash = h;
  // Content is written before the name, so a content failure adds nothing to the name table.
  if (Status st = WriteEntry(stream, compressMode, &s.rec); !st.ok()) return st;
  if (Status st = WriteName(name, &s.rec.nameOffset); !st.ok()) return st;
  int32_t index = RecordCount();
  recs_.push_back(s);
  dirNames_.back().emplace(h, index);
  IndexRecord& dir = recs_[dirStack_.back()].rec;
  dir.dataOrCount += 1;
  dir.sizeOrSpan += 1;
  indexChanged_ = true;
  return Status::Ok();
}

// Appends the end record and folds the closed directory into its parent: one more child, and a
// span grown by the child's span plus its start and end. For example, a child with span 1 (one
// file) adds 3 to its parent's span; closing the root leaves the stack empty.
void PackageWriter::EndDir() {
  if (dirStack_.empty()) return;
  Slot end{};
  end.rec.type = kRecordDirEnd;
  recs_.push_back(end);
  int32_t closing = dirStack_.back();
  dirStack_.pop_back();
  dirNames_.pop_back();
  if (!dirStack_.empty()) {
    IndexRecord& parent = recs_[dirStack_.back()].rec;
    parent.dataOrCount += 1;
    parent.sizeOrSpan += recs_[closing].rec.sizeOrSpan + 2;
  }
  indexChanged_ = true;
}

// ---- listings ------------------------------------------------------------------------------

DirIterator* PackageWriter::OpenDir(const char* path) { return OpenDirAt(FindPath(path)); }

// Returns null for anything that is not a directory start, and also when allocation fails; the
// iterator is given this writer and the directory's index.
DirIterator* PackageWriter::OpenDirAt(int32_t index) {
  if (index < 0 || index >= RecordCount() || !recs_[index].rec.IsDirStart()) return nullptr;
  return new (std::nothrow) RecordDirIterator<PackageWriter>(this, index);
}

}  // namespace pw
