// Version manifests: the entry record, the key order of the manifest map, and the
// binary record format of "Ver.dat", "NewVer.dat" and "TempVer.dat".
//
// A manifest file is the 18-byte signature followed by records that describe a walk
// through directories: enter directory (0, u8 length, name), file (1, u8 length, name,
// u32 size, 16 digest bytes) and leave directory (2).  A reader keeps a stack of the
// entered names; a file's key is the stack joined with "/" plus the record's own name.
// Our writer must reproduce byte for byte what the server's manifest builder writes for
// the same entries, because an installation counts as current when its "Ver.dat" has the
// digest the server announces for "NewVer.dat".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "support/status.h"

#include "manifest/key_rules.h"

namespace pw {

// The signature at offset 0 of every manifest file (no terminator on disk).
inline constexpr char kVerFileSignature[] = "FileVer 2004 Quill";
inline constexpr size_t kVerSignatureSize = 18;
// The longest key a manifest can hold (kMaxVerKeyLength) and what it can carry
// (FitsManifest) are key rules: see key_rules.h.

// Comparison state of a manifest entry.
enum : uint8_t {
  kVerStateUnconfirmed = 0,  // not (yet) listed by the server manifest
  kVerStateSame = 1,         // listed with the same digest
  kVerStateChanged = 2,      // listed with a different digest
};

// One manifest entry.  The name repeats the entry's key (the map key is what the writer
// uses); md5 holds the 16 raw digest bytes and a zero byte.
struct FileVerInfo {
  char name[255] = {};
  uint8_t md5[17] = {};
  uint32_t size = 0;
  uint8_t state = kVerStateUnconfirmed;

  // Copies a key into `name`, cut to 254 bytes and always terminated.
  void SetName(std::string_view key);
  // Copies 16 digest bytes into `md5` and clears the 17th byte.
  void SetDigest(const uint8_t digest[16]);
};

// The manifest key order: keys compare byte by byte as signed 8-bit values with the
// ASCII letters a-z upper-cased, and a prefix sorts before the longer key.  Keys that
// differ only in ASCII letter case are therefore the same key; bytes 0x80-0xFF sort
// before every ASCII byte.  Returns <0, 0 or >0.
int CompareVerKeys(std::string_view a, std::string_view b);

struct VerKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return CompareVerKeys(a, b) < 0;
  }
};

// A manifest: unique keys in the manifest key order.
using FileVerMap = std::map<std::string, FileVerInfo, VerKeyLess>;

// ---- records ---------------------------------------------------------------------

enum VerRecordType : uint8_t {
  kVerEnterDir = 0,
  kVerFile = 1,
  kVerLeaveDir = 2,
};

// Bytes of a manifest file being parsed, from a FILE* (read in 64 KiB pieces) or from a
// buffer in memory.  Reads past the end come back short; nothing is read twice.
class VerByteSource {
 public:
  // Reads from an open file; does not close it.
  explicit VerByteSource(FILE* file);
  // Reads from `size` bytes at `data`, which must outlive the source.
  VerByteSource(const void* data, size_t size);
  VerByteSource(const VerByteSource&) = delete;
  VerByteSource& operator=(const VerByteSource&) = delete;

  // Copies up to `count` bytes; returns how many were available.
  size_t Read(void* out, size_t count);
  // One byte; false at the end.
  bool ReadByte(uint8_t* out);

 private:
  bool Refill();

  FILE* file_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  std::string buffer_;
};

// Outcome of decoding one record body.
enum class VerDecode {
  kOk,         // the whole record was read
  kEmptyName,  // a file record with a zero-length name: nothing else belongs to it
  kTruncated,  // the input ended inside the record
};

// Enter-directory record (type 0).  The name is at most 255 bytes.
struct VerEnterDirRecord {
  std::string name;
  // Appends the type byte, the length byte and the name.  False (nothing appended) when
  // the name is longer than 255 bytes.
  bool EncodeTo(std::string* out) const;
  // Reads the record after its type byte.
  VerDecode DecodeFrom(VerByteSource* in);
};

// File record (type 1).
struct VerFileRecord {
  std::string name;
  uint32_t size = 0;
  uint8_t md5[16] = {};
  // Appends the type byte, the length byte, the name, the little-endian size and the
  // digest.  False (nothing appended) for an empty name or one longer than 255 bytes,
  // which a reader could not tell apart from other records.
  bool EncodeTo(std::string* out) const;
  // Reads the record after its type byte.  An empty name ends the record at once.
  VerDecode DecodeFrom(VerByteSource* in);
};

// Leave-directory record (type 2): the type byte alone.
struct VerLeaveDirRecord {
  void EncodeTo(std::string* out) const { out->push_back(static_cast<char>(kVerLeaveDir)); }
};

// ---- whole manifests ---------------------------------------------------------------

// The most entries a manifest may hold.  A manifest entry takes some 300 bytes of memory
// (the 32-bit build holds two manifests at once), so a file that lists more is refused
// rather than allowed to exhaust the address space.
inline constexpr size_t kMaxManifestEntries = size_t{1} << 20;

// Parses the records that follow the signature and inserts their entries into `map`
// (which is not emptied first).  Each file record gives an entry with state 1; an entry
// whose key is already present (in any letter case) is dropped.  Empty file names, leave
// records on an empty stack and unknown type bytes are skipped.  Entries whose key
// would be longer than 254 bytes or contain a NUL byte, and a record cut short by the
// end of the input, are dropped.  Every byte sequence is accepted; memory grows with the
// entries only (directory records nested deeper than any key can reach cost nothing).
// Returns false, with the entries parsed so far in `map`, when the map would grow past
// `maxEntries` or memory runs out (std::bad_alloc from the map itself is left to the
// caller; ReadVerMap catches it).
bool ParseVerRecords(VerByteSource* in, FileVerMap* map, size_t maxEntries = kMaxManifestEntries);

// Reads a manifest file into `map`, which is emptied first and stays empty unless the
// file opens, starts with the signature, holds at most kMaxManifestEntries entries and
// fits in memory.  True when all held.
bool ReadVerMap(const char* path, FileVerMap* map);

// Appends the signature and the records of `map` in key order (the layout of the
// server's manifests).  Entries with state 0 (not confirmed by the server) are left out
// whole, directory records included, so that an installation holding every server file
// writes the server's manifest byte for byte whatever else it holds.  A key whose last
// name is empty ("a/") writes its directory records but no file record, which could not
// carry it.  Keys that no record can carry (empty, longer than
// 254 bytes, containing a NUL) are left out.  Open directories are not closed at the
// end.  False only when memory ran out; `out` is then incomplete.
bool EncodeVerFile(const FileVerMap& map, std::string* out);

// Writes `map` to `path` through an AtomicFile (support/atomic_file.h), so the target is
// either the old or the whole new manifest, on the disk.  Fails (kNoSpace for a full
// disk) when the file could not be written or renamed; the temporary file is then
// removed and the target is untouched.
Status WriteVerMap(const char* path, const FileVerMap& map);

}  // namespace pw
