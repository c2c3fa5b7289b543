// What the fuzz targets share: a check that aborts (so libFuzzer records the input), a
// reader of the fuzz input, package triples served from memory, a scratch directory
// emptied for every input, and whole-stream reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "pack/format.h"
#include "pack/package_reader.h"
#include "pack/stream.h"

namespace pw::fuzz {

// An invariant of the code under test.  A failure prints where and why and aborts.
#define FUZZ_CHECK(cond, what)                                                           \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, \
                   std::string(what).c_str());                                           \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Takes values off the front of the fuzz input; past its end every value is 0 and every
// byte run empty.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Remaining() const { return size_ - pos_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  // Up to n bytes (fewer at the end of the input).
  std::string Bytes(size_t n) {
    if (n > Remaining()) n = Remaining();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The framing of a package triple in one input: u16 index length, u16 name table
// length, the index, the name table, and the rest is the data file.  Lengths beyond the
// input take what is left.
struct Triple {
  std::string idx, nam, dat;

  static Triple Split(InputReader* in) {
    Triple t;
    const uint16_t idxLen = in->U16();
    const uint16_t namLen = in->U16();
    t.idx = in->Bytes(idxLen);
    t.nam = in->Bytes(namLen);
    t.dat = in->Rest();
    return t;
  }
  std::string Join() const {
    std::string out;
    out += static_cast<char>(idx.size() & 0xff);
    out += static_cast<char>((idx.size() >> 8) & 0xff);
    out += static_cast<char>(nam.size() & 0xff);
    out += static_cast<char>((nam.size() >> 8) & 0xff);
    return out + idx + nam + dat;
  }
};

// Serves "<base>.idx", ".nam" and ".dat" of one triple from memory to a PackageReader.
class MemoryTriple : public CachedFileLookup {
 public:
  MemoryTriple(const std::string& base, const Triple& t) : base_(base), t_(t) {}
  bool FindCachedFile(const char* path, const uint8_t** data, int32_t* size) override {
    const std::string* part = nullptr;
    const std::string p = path;
    if (p == base_ + "." + kExtIndex) part = &t_.idx;
    if (p == base_ + "." + kExtNames) part = &t_.nam;
    if (p == base_ + "." + kExtData) part = &t_.dat;
    if (!part) return false;
    *data = reinterpret_cast<const uint8_t*>(part->data());
    *size = static_cast<int32_t>(part->size());
    return true;
  }

 private:
  std::string base_;
  const Triple& t_;
};

// Reads a stream to its end.  False when a read failed (returned a negative count) or
// the stream delivered other than its announced size.
inline bool ReadStream(Stream* s, std::string* out, int32_t piece = 4096) {
  out->clear();
  std::string buf(static_cast<size_t>(piece), '\0');
  for (;;) {
    const int32_t n = s->Read(buf.data(), piece);
    if (n < 0) return false;
    if (n == 0) break;
    FUZZ_CHECK(n <= piece, "a read returned more than asked for");
    out->append(buf.data(), static_cast<size_t>(n));
    FUZZ_CHECK(out->size() <= static_cast<size_t>(s->GetSize()), "a stream passed its size");
  }
  return out->size() == static_cast<size_t>(s->GetSize());
}

// A scratch directory of this process (on /dev/shm when there is one, so that the many
// small writes of a fuzzing run stay in memory), emptied by Reset.
class ScratchDir {
 public:
  ScratchDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path root = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = (root / ("pw-fuzz-" + std::to_string(::getpid()))).string();
    fs::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Removes everything inside the directory.
  void Reset() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_, ec)) fs::remove_all(e.path(), ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a whole file; false when it cannot.
  bool Write(const std::string& name, const std::string& bytes) const {
    FILE* f = std::fopen(File(name).c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  std::string path_;
};

}  // namespace pw::fuzz
