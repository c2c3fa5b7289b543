/*
 * Keeps a crash journal beside the local manifest. StartVerJournal writes a header that binds the
 * journal to one manifest's MD5. AppendVerJournal adds one checksummed record per group of
 * entries, and ReplayVerJournal reads the records back into a FileVerMap in file order. Replay
 * rejects a file whose header does not match, so Start must come before any append. Every write
 * goes through WriteDurably, which flushes each call's bytes to disk before it returns.
 */
#include "manifest/ver_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "support/md5.h"

namespace pw {

namespace {

constexpr char kMagic[4] = {'P', 'W', 'V', 'J'};
constexpr uint32_t kVersion = 1;
// Magic (4) plus version (4) plus the base MD5 (16) makes 24.
constexpr size_t kHeaderSize = 24;
// One entry at most: length byte, key, size, digest.
constexpr size_t kMaxEntryBytes = 1 + kMaxVerKeyLength + 4 + 16;
// A record is one commit's group; no run commits more than the manifest can hold.
constexpr uint64_t kMaxPayloadBytes = static_cast<uint64_t>(kMaxManifestEntries) * kMaxEntryBytes;

// Little-endian: 0x01020304 is written as bytes 04 03 02 01, and GetU32 reverses this.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes `bytes` to `path` opened with `mode` and puts them on the disk.
Status WriteDurably(const char* path, const char* mode, const std::string& bytes) {
  errno = 0;
  FILE* f = plat::OpenFile(path, mode);
  if (!f) return ErrnoStatus(std::string("cannot open ") + path, errno);
  errno = 0;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && plat::FlushToDisk(f);
  // The write error is captured here because fclose below may overwrite errno; a failed write is
  // reported ahead of a failed close.
  const int err = ok ? 0 : plat::WriteErrno();
  errno = 0;
  if (std::fclose(f) != 0 && ok) return ErrnoStatus(std::string("cannot close ") + path, errno);
  if (!ok) return ErrnoStatus(std::string("cannot write ") + path, err);
  return Status::Ok();
}

}  // namespace

Status StartVerJournal(const char* path, const uint8_t base[16]) {
  std::string header(kMagic, sizeof kMagic);
  PutU32(&header, kVersion);
  header.append(reinterpret_cast<const char*>(base), 16);
  return WriteDurably(path, "wb", header);
}

Status AppendVerJournal(const char* path, const FileVerMap& map, const std::vector<std::string>& keys) {
  std::string payload;
  try {
    for (const std::string& key : keys) {
      auto it = map.find(key);
      // Missing and unfit keys are dropped silently; the record holds only the entries that
      // remain.
      if (it == map.end() || !FitsManifest(it->first)) continue;
      payload.push_back(static_cast<char>(it->first.size()));
      payload += it->first;
      PutU32(&payload, it->second.size);
      payload.append(reinterpret_cast<const char*>(it->second.md5), 16);
    }
  } catch (const std::bad_alloc&) {
    return Status::IoError(std::string("out of memory writing ") + path);
  }
  // With nothing left, no record is written, since replay treats a zero length as the end of the
  // journal.
  if (payload.empty()) return Status::Ok();
  std::string record;
  // Two entries with 9-byte keys take 2 × (1 + 9 + 4 + 16) = 60 payload bytes, so the record is 4
  // + 60 + 16 = 80 bytes.
  PutU32(&record, static_cast<uint32_t>(payload.size()));
  record += payload;
  uint8_t digest[16];
  Md5Buffer(payload.data(), static_cast<int32_t>(payload.size()), digest);
  record.append(reinterpret_cast<const char*>(digest), 16);
  // Mode "ab" leaves earlier records as they are; a tail cut off by a crash fails replay's length
  // or digest check.
  return WriteDurably(path, "ab", record);
}

int ReplayVerJournal(const char* path, const uint8_t base[16], FileVerMap* map) {
  // A null path reads as no journal and returns -1.
  FILE* f = path ? plat::OpenFile(path, "rb") : nullptr;
  if (!f) return -1;
  uint8_t header[kHeaderSize];
  if (std::fread(header, 1, sizeof header, f) != sizeof header || std::memcmp(header, kMagic, 4) != 0 ||
      GetU32(header + 4) != kVersion || std::memcmp(header + 8, base, 16) != 0) {
    std::fclose(f);
    return -1;
  }
  // A record is never longer than what is left of the file: nothing is allocated for
  // more.
  plat::FileInfo info;
  uint64_t left = 0;
  // If the size cannot be read, left stays 0, no record is read and the result is 0.
  if (plat::StatOpenFile(f, &info) && info.size > static_cast<int64_t>(kHeaderSize)) {
    left = static_cast<uint64_t>(info.size) - kHeaderSize;
  }
  int applied = 0;
  try {
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t lengthBytes[4];
      // Each record needs at least its 4-byte length and 16-byte digest in what is left.
      if (left < 4 + 16 || std::fread(lengthBytes, 1, 4, f) != 4) break;
      const uint32_t length = GetU32(lengthBytes);
      // A zero length also ends the replay, so an empty record marks the end of the journal.
      if (length == 0 || length > kMaxPayloadBytes || length > left - 4 - 16) break;
      left -= 4 + static_cast<uint64_t>(length) + 16;
      payload.resize(length);
      uint8_t stored[16], digest[16];
      if (std::fread(payload.data(), 1, length, f) != length || std::fread(stored, 1, 16, f) != 16) break;
      Md5Buffer(payload.data(), static_cast<int32_t>(length), digest);
      // A mismatch stops reading here, and the records already applied stay in map.
      if (std::memcmp(stored, digest, 16) != 0) break;
      // A whole record: its entries, each checked against the bounds of the payload.
      size_t at = 0;
      while (at < length) {
        const size_t keyLength = payload[at];
        // A malformed entry abandons only the rest of this record. The 20 is the u32 size plus 16
        // digest bytes.
        if (keyLength == 0 || at + 1 + keyLength + 20 > length) break;
        const std::string key(reinterpret_cast<const char*>(&payload[at + 1]), keyLength);
        const uint8_t* rest = &payload[at + 1 + keyLength];
        at += 1 + keyLength + 20;
        // at has already moved past this entry, so skipping it keeps the parsing aligned.
        if (!FitsManifest(key)) continue;
        auto it = map->find(key);
        if (it == map->end()) {
          // Once the map holds kMaxManifestEntries keys, new keys are dropped, but existing keys
          // are still updated.
          if (map->size() >= kMaxManifestEntries) continue;
          it = map->emplace(key, FileVerInfo()).first;
          it->second.SetName(key);
        }
        it->second.size = GetU32(rest);
        it->second.SetDigest(rest + 4);
        it->second.state = kVerStateSame;
        ++applied;
      }
    }
  } catch (const std::bad_alloc&) {
    // What was applied stays; the rest is fetched again.
  }
  std::fclose(f);
  return applied;
}

}  // namespace pw
