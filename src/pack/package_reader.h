// Reading packages: PackageReader opens a package triple read-only, keeps its index and
// name table in memory with one name hash table per directory, and hands out streams
// that decipher and inflate one entry block by block (see block_codec.h).
//
// Nothing read from the files is trusted: an index whose records do not form one sound
// tree, a name outside the name table, a block whose stored length exceeds the block size
// or whose position lies outside the data file, an entry header whose block count
// disagrees with the record, all make the load, the open or the block read fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pack/block_codec.h"
#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"
#include "support/status.h"

namespace pw {

// What a reader needs from a memory cache of whole files (the file manager's FileCache
// implements it): the bytes of a cached file by path.
class CachedFileLookup {
 public:
  virtual ~CachedFileLookup();
  // When the cache holds `path`, true with *data and *size describing its bytes, which
  // stay valid as long as the file stays cached; otherwise false.
  virtual bool FindCachedFile(const char* path, const uint8_t** data, int32_t* size) = 0;
};

// Maps the names of one directory's children to their record indices.  Chained, with
// bucket counts from kBucketPrimes (53 at first), grown so that the bucket count always
// exceeds the node count.  Names are compared ignoring ASCII case and hashed with
// HashName.  The table keeps the name pointers it is given: the caller keeps the texts
// alive (the reader points into its name buffer).
class NameHashTable {
 public:
  NameHashTable();
  // Adds a name; false when it is present already (in any letter case).
  bool Insert(const char* name, int32_t value);
  // The value of a name, or -1.
  int32_t Find(const char* name) const;
  uint32_t Count() const { return count_; }
  uint32_t BucketCount() const { return static_cast<uint32_t>(heads_.size()); }

 private:
  struct Node {
    int32_t next;
    const char* name;
    int32_t value;
  };
  void Grow(uint32_t buckets);
  std::vector<int32_t> heads_;  // index into nodes_, -1 for an empty bucket
  std::vector<Node> nodes_;
  uint32_t count_ = 0;
};

class PackageReader {
 public:
  PackageReader();
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // Opens "<base>.idx", "<base>.dat" and "<base>.nam", in that order: from `cache` when
  // it holds the file (then reading touches memory only), otherwise from disk.  The
  // cache is borrowed and must outlive the reader.  Fails when any of the three cannot
  // be opened (kNotFound for a missing file; nothing stays open then).
  Status Open(const char* basePath, CachedFileLookup* cache);
  // Reads and checks the header, all index records and the whole name table, and builds
  // every directory's name table.  Fails with kCorrupt (and the reader holds no records)
  // when the header is not that of a package (signature, version 2 or more, a usable
  // block size), the index holds more than kMaxIndexRecords records or the name table
  // more than kMaxNameTableBytes (checked before anything is allocated for them), the
  // index ends in a partial record, the records do not form one sound tree, a name lies
  // outside the name table, or a directory holds two children of the same name; with
  // kIoError when memory runs out; with kInvalidArgument when the reader is not open.
  Status LoadIndex();
  // Closes the three files and forgets the index.  Streams opened from the reader must
  // be closed before.
  void Close();
  // Sets the key of the entry cipher: a non-empty text (at most 127 characters kept)
  // makes every block be deciphered; null or empty reads blocks as stored.
  void SetKeyString(const char* keyText);

  // Record index of a path (components at '/' and '\\', letter case ignored); 0 for the
  // empty path; -1 when a component is missing, a component before the last is not a
  // directory, or the path has more than 64 components.
  int32_t FindPath(const char* path) const;
  // Record index of the child `name` of directory `dirIndex`, or -1.
  int32_t FindChild(int32_t dirIndex, const char* name) const;
  // Size of the file a path names; -1 when it is missing, a directory or the root.
  int32_t GetEntrySize(const char* path) const;
  // A new stream over the file a path (or record index) names, owned by the caller and
  // to be closed before the reader; null unless the record is a file whose entry header
  // matches it.
  Stream* OpenFile(const char* path);
  Stream* OpenFileAt(int32_t index);
  // A new listing of a directory's direct children, owned by the caller; null unless
  // the path (or index) names a directory start.
  DirIterator* OpenDir(const char* path);
  DirIterator* OpenDirAt(int32_t index);
  // Reads block `block` of file record `index` into `out` (room for BlockSize() bytes).
  // The number of content bytes, 0 for an invalid request or a block that cannot be
  // read in full, -1 for a block that is corrupt (stored length above the block size,
  // position outside the data file) or does not inflate.
  int32_t ReadBlock(int32_t index, int32_t block, uint8_t* out);

  uint32_t BlockSize() const { return header_.blockSize; }
  const PackageHeader& Header() const { return header_; }
  int32_t RecordCount() const { return static_cast<int32_t>(records_.size()); }
  // Record i (0 <= i < RecordCount()) and its name ("" for a directory end).
  const IndexRecord& Record(int32_t i) const { return records_[i].rec; }
  const char* NameOf(int32_t i) const;

 private:
  struct Slot {
    IndexRecord rec;
    std::unique_ptr<NameHashTable> table;  // directory starts with children only
  };
  Status LoadIndexRecords();
  bool EntryHeaderMatches(int32_t index);  // the entry header agrees with the record

  EntryCipher cipher_;
  PackageHeader header_;
  std::vector<Slot> records_;
  std::vector<char> names_;
  std::vector<uint8_t> blockBuf_;  // stored bytes of one block, shared by all streams
  Stream* index_ = nullptr;
  Stream* data_ = nullptr;
  Stream* nameFile_ = nullptr;
  bool ownsStreams_ = false;
  int64_t dataSize_ = 0;
};

// One file of a package, read through its reader (which must outlive it).
class PackageEntryStream : public BlockStream {
 public:
  PackageEntryStream(PackageReader* reader, int32_t index);
  bool Open();  // false when the first block state cannot be set up
  uint32_t GetTime() override;
  int32_t GetDigest(uint8_t digest[16]) override;  // the digest stored in the record

 protected:
  int32_t LoadBlock(int32_t k, uint8_t* out) override;

 private:
  PackageReader* reader_;
  int32_t index_;
};

}  // namespace pw
