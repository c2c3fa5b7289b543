// Helpers for the package tests: a stream that lies about its size, whole-stream reads,
// whole-file writes, and a builder for package triples written byte by byte (for fixtures
// the writer would never produce).  The contents themselves come from
// tests/support/content.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pack/format.h"
#include "pack/stream.h"

namespace pw::test {

// A stream over a string whose announced size may differ from its content, whose time
// is chosen by the test, and which may fail (read -1) after some bytes.
class FakeStream : public Stream {
 public:
  explicit FakeStream(std::string content, uint32_t time = 0)
      : content_(std::move(content)), announced_(static_cast<int32_t>(content_.size())),
        time_(time) {}
  // Makes GetSize report `size` whatever the content.
  void Announce(int32_t size) { announced_ = size; }
  // Makes every read from byte `bytes` on fail.
  void FailAfter(size_t bytes) { failAt_ = bytes; }
  int32_t GetSize() override { return announced_; }
  uint32_t GetTime() override { return time_; }
  int32_t Read(void* buffer, int32_t count) override {
    if (count < 1) return 0;
    if (pos_ >= failAt_) return -1;
    size_t left = (failAt_ < content_.size() ? failAt_ : content_.size()) - pos_;
    size_t n = static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
    // Deliver in small pieces now and then, as a real source may.
    if (n > 1000) n = 1000 + (pos_ % 7);
    if (n > left) n = left;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    std::memcpy(buffer, content_.data() + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Seek(int32_t offset, int32_t origin) override {
    if (origin == 0) pos_ = static_cast<size_t>(offset);
    return 0;
  }
  bool IsEOF() override { return pos_ >= content_.size(); }
  int32_t Tell() override { return static_cast<int32_t>(pos_); }
  int32_t Write(const void*, int32_t) override { return -1; }

 private:
  std::string content_;
  int32_t announced_;
  uint32_t time_;
  size_t pos_ = 0;
  size_t failAt_ = static_cast<size_t>(-1);
};

inline std::string ReadAll(Stream* s) {
  std::string out;
  char buf[3000];
  for (;;) {
    int32_t n = s->Read(buf, sizeof buf);
    if (n < 1) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string U32(uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// Builds the three files of a package from records, names and data written by hand.
struct RawPackage {
  PackageHeader header;
  std::vector<IndexRecord> records;
  std::string names;
  std::string data;
  std::string extraIndexBytes;  // appended after the records

  // Appends a name to the name table; its offset.
  uint32_t Name(const std::string& n) {
    uint32_t off = static_cast<uint32_t>(names.size());
    names += static_cast<char>(n.size() + 1);
    names += n;
    names += '\0';
    return off;
  }
  // Appends an entry of stored (method 0) blocks; its offset.
  uint32_t Entry(const std::string& content) {
    uint32_t off = static_cast<uint32_t>(data.size());
    int32_t b = BlockCount(static_cast<uint32_t>(content.size()), header.blockSize);
    EntryHeader eh;
    eh.blockCount = static_cast<uint32_t>(b);
    uint8_t ehb[kEntryHeaderSize];
    eh.EncodeTo(ehb);
    data.append(reinterpret_cast<char*>(ehb), sizeof ehb);
    std::string blocks;
    for (int32_t k = 0; k < b; ++k) {
      data += U32(static_cast<uint32_t>(blocks.size()));
      std::string part = content.substr(static_cast<size_t>(k) * header.blockSize, header.blockSize);
      blocks += '\0';
      blocks += U32(static_cast<uint32_t>(part.size()));
      blocks += part;
    }
    data += blocks;
    return off;
  }
  IndexRecord& Dir(const std::string& name, uint32_t count, uint32_t span) {
    IndexRecord r;
    r.type = kRecordDirStart;
    r.nameOffset = Name(name);
    r.dataOrCount = count;
    r.sizeOrSpan = span;
    records.push_back(r);
    return records.back();
  }
  IndexRecord& File(const std::string& name, const std::string& content) {
    IndexRecord r;
    r.type = kRecordFile;
    r.nameOffset = Name(name);
    r.dataOrCount = Entry(content);
    r.sizeOrSpan = static_cast<uint32_t>(content.size());
    records.push_back(r);
    return records.back();
  }
  void End() {
    IndexRecord r;
    r.type = kRecordDirEnd;
    records.push_back(r);
  }
  std::string IndexBytes() const {
    uint8_t hb[kPackageHeaderSize];
    header.EncodeTo(hb);
    std::string out(reinterpret_cast<char*>(hb), sizeof hb);
    for (const IndexRecord& r : records) {
      uint8_t rb[kIndexRecordSize];
      r.EncodeTo(rb);
      out.append(reinterpret_cast<char*>(rb), sizeof rb);
    }
    return out + extraIndexBytes;
  }
  void Save(const std::string& base) const {
    WriteFileBytes(base + ".idx", IndexBytes());
    WriteFileBytes(base + ".nam", names);
    WriteFileBytes(base + ".dat", data);
  }
};

}  // namespace pw::test
