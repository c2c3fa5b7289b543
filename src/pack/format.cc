/*
 * Encodes and decodes the fixed-size package records field by field at fixed little-endian offsets
 * through PutU32 and GetU32, and supplies the checks readers apply to the decoded values. The two
 * header constructors fill the signature through SetSignature, and HasSignature compares it back
 * with SignatureIs, which also demands zero padding. IndexTreeChecker is fed index records in file
 * order and keeps a stack of open directories to check spans and child counts; Finish only means
 * something after the last Add.
 */
#include "pack/format.h"

#include <cstdio>
#include <cstring>

namespace pw {

namespace {

// Zeroes all 16 bytes, then copies the text without its NUL, so the text must be at most
// kSignatureSize bytes long; the rest of the field stays zero, which SignatureIs requires.
void SetSignature(char field[kSignatureSize], const char* text) {
  std::memset(field, 0, kSignatureSize);
  std::memcpy(field, text, std::strlen(text));
}

// The field holds exactly `text`, then zero bytes up to its end.
bool SignatureIs(const char field[kSignatureSize], const char* text) {
  size_t n = std::strlen(text);
  if (std::memcmp(field, text, n) != 0) return false;
  // memcmp checked only the text's own bytes; this loop rejects any nonzero byte in the padding
  // after it.
  for (size_t i = n; i < static_cast<size_t>(kSignatureSize); ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

}  // namespace

// ---- PackageHeader -------------------------------------------------------------------

PackageHeader::PackageHeader()
    : version(kPackageVersion), blockSize(kDefaultBlockSize), deadBytes(0), reserved{} {
  SetSignature(signature, kPackageSignature);
}

// Signature at bytes 0-15, version at 16, blockSize at 20, deadBytes at 24 and the 36 reserved
// bytes at 28-63, filling all 64 bytes.
void PackageHeader::EncodeTo(uint8_t out[kPackageHeaderSize]) const {
  std::memcpy(out, signature, kSignatureSize);
  PutU32(out + 16, version);
  PutU32(out + 20, blockSize);
  PutU32(out + 24, deadBytes);
  std::memcpy(out + 28, reserved, sizeof reserved);
}

// Every byte is kept as read, reserved ones included, so DecodeFrom followed by EncodeTo
// reproduces the input exactly; nothing is validated here.
void PackageHeader::DecodeFrom(const uint8_t in[kPackageHeaderSize]) {
  std::memcpy(signature, in, kSignatureSize);
  version = GetU32(in + 16);
  blockSize = GetU32(in + 20);
  deadBytes = GetU32(in + 24);
  std::memcpy(reserved, in + 28, sizeof reserved);
}

bool PackageHeader::HasSignature() const { return SignatureIs(signature, kPackageSignature); }

// ---- IndexRecord ---------------------------------------------------------------------

void IndexRecord::EncodeTo(uint8_t out[kIndexRecordSize]) const {
  // Type at byte 0, nameOffset at 1, time at 5, digest at 9-24, dataOrCount at 25 and sizeOrSpan
  // at 29-32; the u32 fields are unaligned.
  out[0] = type;
  PutU32(out + 1, nameOffset);
  PutU32(out + 5, time);
  std::memcpy(out + 9, digest, 16);
  PutU32(out + 25, dataOrCount);
  PutU32(out + 29, sizeOrSpan);
}

void IndexRecord::DecodeFrom(const uint8_t in[kIndexRecordSize]) {
  type = in[0];
  nameOffset = GetU32(in + 1);
  time = GetU32(in + 5);
  std::memcpy(digest, in + 9, 16);
  dataOrCount = GetU32(in + 25);
  sizeOrSpan = GetU32(in + 29);
}

// ---- BlockHeader / EntryHeader ---------------------------------------------------------

void BlockHeader::EncodeTo(uint8_t out[kBlockHeaderSize]) const {
  out[0] = method;
  PutU32(out + 1, storedLength);
}

void BlockHeader::DecodeFrom(const uint8_t in[kBlockHeaderSize]) {
  method = in[0];
  storedLength = GetU32(in + 1);
}

void EntryHeader::EncodeTo(uint8_t out[kEntryHeaderSize]) const {
  out[0] = flags;
  PutU32(out + 1, blockCount);
  std::memcpy(out + 5, reserved, sizeof reserved);
}

void EntryHeader::DecodeFrom(const uint8_t in[kEntryHeaderSize]) {
  flags = in[0];
  blockCount = GetU32(in + 1);
  std::memcpy(reserved, in + 5, sizeof reserved);
}

// ---- SingleFileHeader ----------------------------------------------------------------

SingleFileHeader::SingleFileHeader()
    : version(kSingleFileVersion),
      blockSize(kDefaultBlockSize),
      time(0),
      size(0),
      reserved1(0),
      digest{},
      reserved2{} {
  SetSignature(signature, kSingleFileSignature);
}

// The first 24 bytes match PackageHeader; then time at 24, size at 28, reserved1 at 32, digest at
// 36-51 and reserved2 at 52-63.
void SingleFileHeader::EncodeTo(uint8_t out[kSingleFileHeaderSize]) const {
  std::memcpy(out, signature, kSignatureSize);
  PutU32(out + 16, version);
  PutU32(out + 20, blockSize);
  PutU32(out + 24, time);
  PutU32(out + 28, size);
  PutU32(out + 32, reserved1);
  std::memcpy(out + 36, digest, 16);
  std::memcpy(out + 52, reserved2, sizeof reserved2);
}

void SingleFileHeader::DecodeFrom(const uint8_t in[kSingleFileHeaderSize]) {
  std::memcpy(signature, in, kSignatureSize);
  version = GetU32(in + 16);
  blockSize = GetU32(in + 20);
  time = GetU32(in + 24);
  size = GetU32(in + 28);
  reserved1 = GetU32(in + 32);
  std::memcpy(digest, in + 36, 16);
  std::memcpy(reserved2, in + 52, sizeof reserved2);
}

bool SingleFileHeader::HasSignature() const {
  return SignatureIs(signature, kSingleFileSignature);
}

// ---- helpers -------------------------------------------------------------------------

int32_t BlockCount(uint32_t size, uint32_t blockSize) {
  // Rejecting blockSize 0 also keeps the division below from dividing by zero.
  if (!IsValidBlockSize(blockSize) || size > 0x7fffffffu) return -1;
  uint32_t b = size / blockSize;
  // Rounds up: 65537 with blockSize 65536 gives 1 remainder 1, so 2 blocks; size 0 gives 0.
  if (size % blockSize != 0) ++b;
  return static_cast<int32_t>(b);
}

bool FormPackageFileName(char* out, size_t size, const char* base, const char* ext) {
  if (!out || size == 0) return false;
  // snprintf returns the length it would have written, so a truncated result shows as n >= size.
  int n = std::snprintf(out, size, "%s.%s", base ? base : "", ext);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool PathComponents::Split(const char* path) {
  count_ = 0;
  text_.assign(path ? path : "");
  if (text_.empty()) return true;
  uint32_t start = 0;
  // Runs one step past the end so the last component is closed at i == size; "a/" thus yields "a"
  // and an empty component.
  for (size_t i = 0; i <= text_.size(); ++i) {
    if (i == text_.size() || text_[i] == '/' || text_[i] == '\\') {
      // A 65th component fails the whole split and leaves Count() at 0.
      if (count_ == kMaxPathComponents) {
        count_ = 0;
        return false;
      }
      starts_[count_++] = start;
      if (i < text_.size()) text_[i] = '\0';
      start = static_cast<uint32_t>(i + 1);
    }
  }
  return true;
}

std::string PathComponents::JoinFrom(int from) const {
  std::string out;
  int first = from < 0 ? 0 : from;
  for (int i = first; i < count_; ++i) {
    if (i > first) out += '/';
    out += At(i);
  }
  return out;
}

bool IndexTreeChecker::Add(const IndexRecord& rec) {
  if (failed_) return false;
  // Every early return below leaves the checker failed for good; only the end of the method clears
  // the flag.
  failed_ = true;  // until proven otherwise
  uint32_t i = next_;
  // Refusing 0xffffffff keeps next_ from wrapping to 0 on the increment below.
  if (closed_ || i == 0xffffffffu) return false;  // records after the root's end
  if (i == 0 && !rec.IsDirStart()) return false;
  switch (rec.type) {
    case kRecordFile:
      if (rec.sizeOrSpan > 0x7fffffffu) return false;
      // stack_ is not empty here: record 0 must be a directory start, and once the root closes
      // closed_ refuses everything.
      ++stack_.back().children;
      break;
    case kRecordDirStart:
      if (!stack_.empty()) ++stack_.back().children;
      stack_.push_back(Open{i, rec.sizeOrSpan, rec.dataOrCount, 0});
      break;
    case kRecordDirEnd: {
      const Open& o = stack_.back();
      // The span counts records strictly between start and end: a root at 0 with one file at 1
      // ends at 2, and 2 - 0 - 1 = 1.
      if (o.span != i - o.start - 1 || o.count != o.children) return false;
      stack_.pop_back();
      if (stack_.empty()) closed_ = true;
      break;
    }
    default:
      return false;
  }
  ++next_;
  failed_ = false;
  return true;
}

bool IndexTreeChecker::Finish() const { return !failed_ && closed_; }

const char* NameAtOffset(const char* table, size_t size, uint32_t offset) {
  // The 64-bit sum keeps offset 0xffffffff from wrapping; the name starts after the length byte,
  // so offset + 1 must lie inside the table.
  if (!table || static_cast<uint64_t>(offset) + 1 >= size) return nullptr;
  const char* name = table + offset + 1;
  // The NUL must fall within the size - offset - 1 bytes left, so reads through the result stay
  // inside the table; the length byte is not consulted.
  if (!std::memchr(name, 0, size - offset - 1)) return nullptr;
  return name;
}

uint32_t HashName(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    unsigned char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    // Only 'a'-'z' fold and the u32 wraps; "abc" gives (65 * 31 + 66) * 31 + 67.
    h = h * 31u + c;
  }
  return h;
}

const uint32_t kBucketPrimes[kBucketPrimeCount] = {
    53u,        97u,        193u,       389u,       769u,        1543u,       3079u,
    6151u,      12289u,     24593u,     49157u,     98317u,      196613u,     393241u,
    786433u,    1572869u,   3145739u,   6291469u,   12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u};

uint32_t NextBucketPrime(uint32_t n) {
  for (uint32_t p : kBucketPrimes) {
    if (p > n) return p;
  }
  // Reached only when n is at least 4294967291, the last prime.
  return kBucketPrimes[kBucketPrimeCount - 1];
}

}  // namespace pw
