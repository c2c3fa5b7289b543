#include "manifest/ver_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/containers.h"

namespace pw {

namespace {

constexpr size_t kReadPiece = 65536;
constexpr size_t kMaxRecordName = 255;

inline int UpperSigned(char c) {
  int v = static_cast<signed char>(c);
  return (v >= 'a' && v <= 'z') ? v - ('a' - 'A') : v;
}

}  // namespace

// ---- entries and keys ------------------------------------------------------------

void FileVerInfo::SetName(std::string_view key) {
  size_t n = std::min(key.size(), sizeof name - 1);
  std::memcpy(name, key.data(), n);
  name[n] = '\0';
}

void FileVerInfo::SetDigest(const uint8_t digest[16]) {
  std::memcpy(md5, digest, 16);
  md5[16] = 0;
}

int CompareVerKeys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;  // keys share long prefixes; equal bytes need no folding
    int ca = UpperSigned(a[i]);
    int cb = UpperSigned(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- byte source -----------------------------------------------------------------

VerByteSource::VerByteSource(FILE* file) : file_(file) {}

VerByteSource::VerByteSource(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

bool VerByteSource::Refill() {
  if (!file_) return false;
  buffer_.resize(kReadPiece);
  size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  data_ = reinterpret_cast<const uint8_t*>(buffer_.data());
  size_ = got;
  pos_ = 0;
  return got > 0;
}

size_t VerByteSource::Read(void* out, size_t count) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < count) {
    if (pos_ == size_ && !Refill()) break;
    size_t n = std::min(count - done, size_ - pos_);
    std::memcpy(dst + done, data_ + pos_, n);
    pos_ += n;
    done += n;
  }
  return done;
}

bool VerByteSource::ReadByte(uint8_t* out) {
  if (pos_ == size_ && !Refill()) return false;
  *out = data_[pos_++];
  return true;
}

// ---- records ---------------------------------------------------------------------

namespace {

// The u8 length and the name bytes that follow it.
VerDecode DecodeName(VerByteSource* in, std::string* name) {
  uint8_t len = 0;
  if (!in->ReadByte(&len)) return VerDecode::kTruncated;
  name->resize(len);
  if (in->Read(name->data(), len) != len) return VerDecode::kTruncated;
  return VerDecode::kOk;
}

void AppendName(std::string* out, VerRecordType type, std::string_view name) {
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(static_cast<uint8_t>(name.size())));
  out->append(name.data(), name.size());
}

}  // namespace

bool VerEnterDirRecord::EncodeTo(std::string* out) const {
  if (name.size() > kMaxRecordName) return false;
  AppendName(out, kVerEnterDir, name);
  return true;
}

VerDecode VerEnterDirRecord::DecodeFrom(VerByteSource* in) { return DecodeName(in, &name); }

bool VerFileRecord::EncodeTo(std::string* out) const {
  if (name.empty() || name.size() > kMaxRecordName) return false;
  AppendName(out, kVerFile, name);
  uint8_t le[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                   static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  out->append(reinterpret_cast<const char*>(le), 4);
  out->append(reinterpret_cast<const char*>(md5), 16);
  return true;
}

VerDecode VerFileRecord::DecodeFrom(VerByteSource* in) {
  VerDecode d = DecodeName(in, &name);
  if (d != VerDecode::kOk) return d;
  if (name.empty()) return VerDecode::kEmptyName;
  uint8_t le[4];
  if (in->Read(le, 4) != 4) return VerDecode::kTruncated;
  size = static_cast<uint32_t>(le[0]) | (static_cast<uint32_t>(le[1]) << 8) |
         (static_cast<uint32_t>(le[2]) << 16) | (static_cast<uint32_t>(le[3]) << 24);
  if (in->Read(md5, 16) != 16) return VerDecode::kTruncated;
  return VerDecode::kOk;
}

// ---- reading ---------------------------------------------------------------------

bool ParseVerRecords(VerByteSource* in, FileVerMap* map, size_t maxEntries) {
  PathStack stack('/');
  // One flag per open directory: its name held a NUL byte, which no key may contain.
  // PathStack keeps C strings, so such a name is cut there, and every key below it is
  // dropped instead of being built from the cut name.
  std::vector<uint8_t> levelBad;
  size_t badLevels = 0;
  // Directories entered below a path so long that no key under it fits: counted, not
  // stacked, so that a long run of enter records costs no memory.
  size_t unreachable = 0;
  VerEnterDirRecord dir;
  VerFileRecord file;
  std::string key;
  uint8_t type = 0;
  while (in->ReadByte(&type)) {
    switch (type) {
      case kVerEnterDir: {
        if (dir.DecodeFrom(in) != VerDecode::kOk) return true;
        // Below this directory every key is at least its path, "/" and one byte.
        const size_t pathSize = (stack.Count() ? stack.TextSize() : 0) + dir.name.size() + 1;
        if (unreachable != 0 || pathSize >= kMaxVerKeyLength) {
          ++unreachable;
          break;
        }
        if (stack.Push(dir.name.c_str()) != 0) return false;  // out of memory
        uint8_t bad = dir.name.find('\0') != std::string::npos ? 1 : 0;
        levelBad.push_back(bad);
        badLevels += bad;
        break;
      }
      case kVerFile: {
        VerDecode d = file.DecodeFrom(in);
        if (d == VerDecode::kTruncated) return true;  // the last entry is incomplete: drop it
        if (d == VerDecode::kEmptyName) break;
        if (unreachable != 0 || badLevels != 0 || file.name.find('\0') != std::string::npos) break;
        // The length is known before the key is built, so a deep stack of directory
        // records costs nothing per file record beyond this test.
        size_t keyLen = stack.Count() ? stack.TextSize() + file.name.size() : file.name.size();
        if (keyLen > kMaxVerKeyLength) break;
        key.clear();
        if (stack.Count()) {
          key.assign(stack.Text(), stack.TextSize() - 1);
          key.push_back('/');
        }
        key += file.name;
        FileVerInfo info;
        info.SetName(key);
        info.SetDigest(file.md5);
        info.size = file.size;
        info.state = kVerStateSame;
        // A key present already (in any letter case) is dropped without counting.
        if (map->size() >= maxEntries && map->find(key) == map->end()) return false;
        // Manifests are stored in key order, so the end is nearly always the right spot.
        map->try_emplace(map->end(), key, info);
        break;
      }
      case kVerLeaveDir:
        if (unreachable != 0) {
          --unreachable;
        } else if (stack.Count()) {
          stack.Pop();
          badLevels -= levelBad.back();
          levelBad.pop_back();
        }
        break;
      default:
        break;  // unknown type: the byte alone
    }
  }
  return true;
}

bool ReadVerMap(const char* path, FileVerMap* map) {
  map->clear();
  if (!path) return false;
  FILE* f = plat::OpenFile(path, "rb");
  if (!f) return false;
  VerByteSource in(f);
  char sig[kVerSignatureSize];
  bool ok = in.Read(sig, sizeof sig) == sizeof sig &&
            std::memcmp(sig, kVerFileSignature, kVerSignatureSize) == 0;
  try {
    if (ok) ok = ParseVerRecords(&in, map);
  } catch (const std::bad_alloc&) {
    // Within the entry limit memory may still run out in a crowded 32-bit process:
    // the manifest is then unreadable, not a crash.
    ok = false;
  }
  std::fclose(f);
  if (!ok) map->clear();
  return ok;
}

// ---- writing ---------------------------------------------------------------------

bool EncodeVerFile(const FileVerMap& map, std::string* out) {
  out->append(kVerFileSignature, kVerSignatureSize);
  PathStack stack('/');
  VerEnterDirRecord dir;
  VerFileRecord file;
  for (const auto& [fullKey, info] : map) {
    // Entries the server does not confirm are left out whole, directory records
    // included: the manifest of an installation that holds every server file then
    // equals the server's byte for byte, whatever else the directory holds.
    if (!FitsManifest(fullKey) || info.state == kVerStateUnconfirmed) continue;
    std::string_view k = fullKey;
    // Leave directories until the open path "a/b/" is a byte-exact prefix of the key.
    while (stack.Count()) {
      size_t plen = stack.TextSize();  // the joined names plus the "/" after them
      if (k.size() >= plen && std::memcmp(k.data(), stack.Text(), plen - 1) == 0 &&
          k[plen - 1] == '/') {
        k.remove_prefix(plen);
        break;
      }
      stack.Pop();
      VerLeaveDirRecord{}.EncodeTo(out);
    }
    // Open at most one directory: the part before the first separator, unless that
    // separator is the first byte.
    size_t p = k.find('/');
    size_t q = k.find('\\');
    if (p == 0) p = std::string_view::npos;
    if (q == 0) q = std::string_view::npos;
    size_t split = std::min(p, q);
    if (split != std::string_view::npos) {
      dir.name.assign(k.substr(0, split));
      k.remove_prefix(split + 1);
      if (stack.Push(dir.name.c_str()) != 0) return false;
      dir.EncodeTo(out);
    }
    file.name.assign(k);
    file.size = info.size;
    std::memcpy(file.md5, info.md5, 16);
    file.EncodeTo(out);  // refuses an empty last name ("a/"), which no reader could parse
  }
  return true;
}

Status WriteVerMap(const char* path, const FileVerMap& map) {
  if (!path || !*path) return Status::InvalidArgument("no manifest path");
  std::string data;
  if (!EncodeVerFile(map, &data)) return Status::IoError(std::string("out of memory writing ") + path);
  // A read-only manifest (an installation copied from a disc) is replaced all the same.
  return WriteFileAtomically(path, data);
}

}  // namespace pw
