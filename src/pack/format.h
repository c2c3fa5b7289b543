// The bytes of a package on disk, and of a single-file package.
//
// A package is a triple of files sharing one base path: the index "<base>.idx" (a 64-byte
// PackageHeader and 33-byte IndexRecords in depth-first pre-order), the name table
// "<base>.nam" (length byte L, then L bytes: the name and its NUL) and the data file
// "<base>.dat" (entries: a 16-byte EntryHeader, a block table of B u32 offsets measured
// from the end of the table, then B blocks, each a 5-byte BlockHeader and its stored
// bytes).  A single-file package is a 64-byte SingleFileHeader followed by a block table
// and blocks laid out as in an entry.
//
// Every record is read and written field by field, little-endian, through its
// EncodeTo / DecodeFrom pair; nothing here casts a structure over bytes.  Decoding never
// fails by itself (it takes exactly the record's size); whether the values make sense is
// for the caller to check, with the helpers below (IsValidBlockSize, BlockCount, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pw {

// ---- constants ---------------------------------------------------------------------

inline constexpr char kPackageSignature[] = "pkvlib, 2003";
inline constexpr char kSingleFileSignature[] = "pkv_single";
inline constexpr char kExtIndex[] = "idx";
inline constexpr char kExtData[] = "dat";
inline constexpr char kExtNames[] = "nam";

inline constexpr uint32_t kPackageVersion = 2;       // written; readers accept >= 2
inline constexpr uint32_t kSingleFileVersion = 1;    // readers accept >= 1
inline constexpr uint32_t kDefaultBlockSize = 0x10000;
// The largest block size any reader or writer of this library accepts.  Larger values
// in a header are taken as corruption: every open package holds buffers of this size.
inline constexpr uint32_t kMaxBlockSize = 0x1000000;  // 16 MiB

// The most records an index and the most bytes a name table may hold.  Readers refuse
// larger packages as corrupt before allocating anything for them, and the writer never
// grows a package past them, so what the 32-bit build keeps in memory for one package
// stays bounded (a few hundred MiB at the very most) whatever its files claim.
inline constexpr uint32_t kMaxIndexRecords = 1u << 21;      // an index of 69 MB
inline constexpr uint32_t kMaxNameTableBytes = 1u << 27;    // 128 MiB

inline constexpr int kPackageHeaderSize = 64;
inline constexpr int kIndexRecordSize = 33;
inline constexpr int kBlockHeaderSize = 5;
inline constexpr int kEntryHeaderSize = 16;
inline constexpr int kSingleFileHeaderSize = 64;
inline constexpr int kSignatureSize = 16;

inline constexpr int kMaxPathComponents = 64;  // components of a path inside a package
inline constexpr int kMaxNameLength = 254;     // characters of one stored name
inline constexpr int kNameBufferSize = 260;    // room for any stored name and its NUL

enum RecordType : uint8_t {
  kRecordFile = 1,
  kRecordDirStart = 2,
  kRecordDirEnd = 3,
};

enum BlockMethod : uint8_t {
  kBlockStored = 0,  // the stored bytes are the content unchanged
  kBlockZlib = 1,    // the stored bytes are the output of zlib's compress
};

// ---- little-endian helpers -----------------------------------------------------------

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---- records -------------------------------------------------------------------------

// The 64-byte index header.  A default-constructed header is that of a new package:
// signature "pkvlib, 2003", version 2, blockSize 65536, deadBytes 0, reserved zero.
struct PackageHeader {
  char signature[kSignatureSize];  // NUL-padded text (not necessarily terminated)
  uint32_t version;
  uint32_t blockSize;
  uint32_t deadBytes;
  uint8_t reserved[36];

  PackageHeader();
  void EncodeTo(uint8_t out[kPackageHeaderSize]) const;
  void DecodeFrom(const uint8_t in[kPackageHeaderSize]);
  // True when the signature field is exactly "pkvlib, 2003" followed by zero bytes.
  bool HasSignature() const;
};

// One 33-byte index record.  The meaning of dataOrCount and sizeOrSpan depends on the
// type: a file holds its data offset and content size, a directory start its number of
// direct children and the number of records strictly inside it, a directory end zeros.
struct IndexRecord {
  uint8_t type = 0;
  uint32_t nameOffset = 0;
  uint32_t time = 0;
  uint8_t digest[16] = {};
  uint32_t dataOrCount = 0;
  uint32_t sizeOrSpan = 0;

  void EncodeTo(uint8_t out[kIndexRecordSize]) const;
  void DecodeFrom(const uint8_t in[kIndexRecordSize]);
  bool IsFile() const { return type == kRecordFile; }
  bool IsDirStart() const { return type == kRecordDirStart; }
  bool IsDirEnd() const { return type == kRecordDirEnd; }
};

// The 5-byte header in front of each block's stored bytes.
struct BlockHeader {
  uint8_t method = kBlockStored;
  uint32_t storedLength = 0;

  void EncodeTo(uint8_t out[kBlockHeaderSize]) const;
  void DecodeFrom(const uint8_t in[kBlockHeaderSize]);
};

// The 16-byte header at the start of every entry of the data file: byte 0 is 0, bytes
// 1-4 the block count, bytes 5-15 zero.  The other bytes are kept as read so that a
// header can be copied unchanged through DecodeFrom / EncodeTo.
struct EntryHeader {
  uint8_t flags = 0;
  uint32_t blockCount = 0;
  uint8_t reserved[11] = {};

  void EncodeTo(uint8_t out[kEntryHeaderSize]) const;
  void DecodeFrom(const uint8_t in[kEntryHeaderSize]);
};

// The 64-byte header of a single-file package.  The block table follows at byte 64.
struct SingleFileHeader {
  char signature[kSignatureSize];
  uint32_t version;
  uint32_t blockSize;
  uint32_t time;
  uint32_t size;
  uint32_t reserved1;      // bytes 32-35, not read
  uint8_t digest[16];
  uint8_t reserved2[12];   // bytes 52-63, not read

  SingleFileHeader();  // signature "pkv_single", version 1, blockSize 65536, rest zero
  void EncodeTo(uint8_t out[kSingleFileHeaderSize]) const;
  void DecodeFrom(const uint8_t in[kSingleFileHeaderSize]);
  // True when the signature field is exactly "pkv_single" followed by zero bytes.
  bool HasSignature() const;
};

// ---- helpers -------------------------------------------------------------------------

// True for a block size that buffers may be sized from: 1 to kMaxBlockSize.
inline bool IsValidBlockSize(uint32_t blockSize) {
  return blockSize >= 1 && blockSize <= kMaxBlockSize;
}

// The block count of a content of `size` bytes: size / blockSize, plus 1 when the
// division leaves a remainder; 0 for an empty content.  -1 when the block size is not
// valid (see IsValidBlockSize) or the size does not fit a signed 32-bit value (content
// sizes travel as i32 through the stream interface).
int32_t BlockCount(uint32_t size, uint32_t blockSize);

// "<base>.<ext>" into out; false (out emptied) when it does not fit in `size` bytes.
bool FormPackageFileName(char* out, size_t size, const char* base, const char* ext);

// Splits a path inside a package into its components, at every '/' and '\\'.  Empty
// components are kept ("a//b" has three, the middle one empty); the empty path has none
// and names the root.  Components are views into an own copy of the path.
class PathComponents {
 public:
  // Replaces the components by those of `path` (null counts as empty).  false, with no
  // components, when the path has more than kMaxPathComponents.
  bool Split(const char* path);
  int Count() const { return count_; }
  // Component i (0 <= i < Count()), NUL-terminated.
  const char* At(int i) const { return text_.c_str() + starts_[i]; }
  // Components from..Count()-1 joined with "/" ("" when from >= Count()).
  std::string JoinFrom(int from) const;

 private:
  std::string text_;  // the path with every separator replaced by NUL
  uint32_t starts_[kMaxPathComponents] = {};
  int count_ = 0;
};

// Checks, record by record, that an index forms one well-nested tree: record 0 is the
// root's directory start, every directory start has its matching end, its sizeOrSpan
// equals the number of records between them and its dataOrCount the number of its direct
// children, the root's end is the last record, file sizes fit a signed 32-bit value, and
// no record has an unknown type.  Memory grows with the nesting depth only.
class IndexTreeChecker {
 public:
  // Feeds the next record; false as soon as the records cannot form a sound tree (every
  // later call then fails too).
  bool Add(const IndexRecord& rec);
  // True when the records fed so far form a complete tree (at least the root's two).
  bool Finish() const;

 private:
  struct Open {
    uint32_t start;
    uint32_t span;
    uint32_t count;
    uint32_t children;
  };
  std::vector<Open> stack_;  // the directories whose end has not been seen
  uint32_t next_ = 0;        // index of the next record
  bool closed_ = false;      // the root's end was seen
  bool failed_ = false;
};

// The name stored at `offset` of a name table of `size` bytes: the NUL-terminated text
// after the length byte.  Null when the offset lies outside the table or the text is not
// terminated inside it.
const char* NameAtOffset(const char* table, size_t size, uint32_t offset);

// The name hash shared by the per-directory name tables and the file cache: h = h * 31 +
// c over the bytes of the name with lower-case ASCII letters upper-cased (wrapping u32).
uint32_t HashName(const char* name);

// The bucket counts of name tables: 53, 97, ..., 4294967291 (28 primes).
inline constexpr int kBucketPrimeCount = 28;
extern const uint32_t kBucketPrimes[kBucketPrimeCount];
// The first bucket prime greater than n; the largest prime when there is none.
uint32_t NextBucketPrime(uint32_t n);

}  // namespace pw
