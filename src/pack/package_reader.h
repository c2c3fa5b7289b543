// Reading packages: PackageReader opens a package triple read-only, keeps its index and
// name table in memory with one name hash table per directory, and hands out streams
// that decipher and inflate one entry block by block.  SingleFileStream reads a
// single-file package the same way.
//
// Nothing read from the files is trusted: an index whose records do not form one sound
// tree, a name outside the name table, a block whose stored length exceeds the block size
// or whose position lies outside the data file, an entry header whose block count
// disagrees with the record, all make the load, the open or the block read fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/stream.h"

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
  // cache is borrowed and must outlive the reader.  -1 when any of the three cannot be
  // opened (nothing stays open then).
  int Open(const char* basePath, CachedFileLookup* cache);
  // Reads and checks the header, all index records and the whole name table, and builds
  // every directory's name table.  -1 (and the reader holds no records) when the header
  // is not that of a package (signature, version 2 or more, a usable block size), the
  // index ends in a partial record, the records do not form one sound tree, a name lies
  // outside the name table, or a directory holds two children of the same name.
  int LoadIndex();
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
    std::unique_ptr<NameHashTable> table;  // directory starts only
  };
  int LoadIndexRecords();
  int ReadEntryHeader(int32_t index);  // 0 when the entry header matches the record

  EntryCipher cipher_;
  char m_szKey[128] = {};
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

// A read-only stream over content stored in blocks: keeps one block inflated and moves
// block by block.  Subclasses supply the blocks.
class BlockStream : public ReadOnlyStream {
 public:
  int32_t GetSize() override { return size_; }
  // Copies up to count bytes, loading blocks as needed.  A block that cannot be loaded
  // ends the content: see failReadsNegative.
  int32_t Read(void* buffer, int32_t count) override;
  // Positions anywhere from 0 to the size (targets outside are clamped).  0, or -1 when
  // the block of the new position cannot be loaded.
  int32_t Seek(int32_t offset, int32_t origin) override;
  // True at the end, and once a block could not be loaded (so that no reader loops
  // on a stream that will never deliver again).
  bool IsEOF() override { return block_ >= blockCount_ || failed_; }
  int32_t Tell() override;

 protected:
  // Sets up the block state for `size` bytes in blocks of `blockSize` (already checked)
  // and loads block 0.  false when the content buffer cannot be allocated.
  bool Start(uint32_t size, uint32_t blockSize);
  // Loads block k into out; the number of content bytes or a negative value.
  virtual int32_t LoadBlock(int32_t k, uint8_t* out) = 0;
  // True: a failed block makes Read return -1 (single-file packages); false: Read
  // returns the bytes copied so far and 0 afterwards (package entries).
  bool failReadsNegative_ = false;

 private:
  bool Load(int32_t k);  // makes k current; false when it cannot be loaded in full

  std::vector<uint8_t> content_;
  int32_t size_ = 0;
  int32_t blockSize_ = 0;
  int32_t blockCount_ = 0;
  int32_t block_ = 0;      // current block
  int32_t have_ = 0;       // content bytes in the current block
  int32_t unread_ = 0;     // of them not yet read
  bool failed_ = false;    // the current block could not be loaded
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

// The content of a single-file package read from a borrowed source stream.
class SingleFileStream : public BlockStream {
 public:
  SingleFileStream();
  void SetKeyString(const char* keyText);
  // Reads and checks the header (signature "pkv_single", version 1 or more, a usable
  // block size, a block table inside the source).  false when it is not a single-file
  // package.  The source is borrowed and must outlive the stream.
  bool Open(Stream* source);
  uint32_t GetTime() override { return header_.time; }
  int32_t GetDigest(uint8_t digest[16]) override;  // the digest in the header

 protected:
  int32_t LoadBlock(int32_t k, uint8_t* out) override;

 private:
  EntryCipher cipher_;
  char m_szKey[128] = {};
  SingleFileHeader header_;
  Stream* source_ = nullptr;
  int64_t sourceSize_ = 0;
  int32_t blockCount_ = 0;
  std::vector<uint8_t> storedBuf_;
};

// A new SingleFileStream over source with the given key (null or "" for none), owned by
// the caller; null when the source is not a single-file package.  Does not close source.
Stream* OpenSingleFileStream(Stream* source, const char* keyText);

// Reads, deciphers and inflates one stored block.  `stored` holds storedLength bytes
// (deciphered in place when the cipher has a key); the content goes to out, at most
// blockSize bytes.  The number of content bytes, or -1 when the method is zlib and the
// bytes do not inflate within blockSize.  Shared by the package and single-file readers.
int32_t DecodeStoredBlock(uint8_t method, uint8_t* stored, uint32_t storedLength,
                          EntryCipher* cipher, bool useKey, uint8_t* out, uint32_t blockSize);

}  // namespace pw
