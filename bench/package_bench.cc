// Speed of the package store against bare loops doing the same essential work:
//
// - reading: PackageEntryStream over an enciphered, compressed entry (text, compressible
//   binary, incompressible bytes) against a loop that reads the same blocks straight
//   from the data file, deciphers and inflates them;
// - writing: PackageWriter::AddFile / ReplaceFile of the same contents against a loop
//   that compresses, enciphers and appends the blocks to a file;
// - a large package: opening one of 100,000 entries for reading and for update, and
//   installing 1,000 files into it (open, 1,000 AddFile calls, close).
//
// The packages live in a scratch directory under the system temp directory, removed at
// exit.  Content sizes: PW_BENCH_MB megabytes per entry (default 8).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/format.h"
#include "pack/package_reader.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "tests/support/content.h"

namespace {

const char kKey[] = "tobranekilvasume";
const uint32_t kBlock = pw::kDefaultBlockSize;

// ---- content and scratch space -------------------------------------------------------------

size_t ContentSize() {
  const char* mb = std::getenv("PW_BENCH_MB");
  long n = mb ? std::strtol(mb, nullptr, 10) : 8;
  if (n < 1) n = 1;
  return static_cast<size_t>(n) << 20;
}

const std::string& Content(int kind) {
  static const std::string text = pw::test::TextContent(ContentSize(), 1);
  static const std::string binary = pw::test::CompressibleBinary(ContentSize(), 2);
  static const std::string noise = pw::test::RandomBytes(ContentSize(), 3);
  return kind == 0 ? text : kind == 1 ? binary : noise;
}

const char* KindName(int kind) { return kind == 0 ? "text" : kind == 1 ? "binary" : "random"; }

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    dir = std::filesystem::temp_directory_path() /
          ("pw-package-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

Scratch& Dir() {
  static Scratch s;
  return s;
}

// ---- reading -------------------------------------------------------------------------------

// One package holding the three contents, enciphered and compressed (built once).
const std::string& ReadPackage() {
  static const std::string base = [] {
    std::string b = Dir().Path("read");
    pw::PackageWriter w;
    if (!w.Create(b.c_str(), kBlock).ok()) std::abort();
    if (!w.BeginDir("").ok()) std::abort();
    w.EndDir();
    w.SetKeyString(kKey);
    for (int kind = 0; kind < 3; ++kind) {
      const std::string& c = Content(kind);
      pw::MemoryStream s(const_cast<char*>(c.data()), static_cast<int32_t>(c.size()));
      if (!w.AddFile(KindName(kind), &s, 1).ok()) std::abort();
    }
    if (!w.Close().ok()) std::abort();
    return b;
  }();
  return base;
}

void BM_ReadEntryStream(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  pw::PackageReader reader;
  if (!reader.Open(ReadPackage().c_str(), nullptr).ok() || !reader.LoadIndex().ok()) {
    state.SkipWithError("package does not open");
    return;
  }
  reader.SetKeyString(kKey);
  std::vector<char> buf(kBlock);
  int64_t bytes = 0;
  for (auto _ : state) {
    pw::Stream* s = reader.OpenFile(KindName(kind));
    int32_t n;
    while ((n = s->Read(buf.data(), static_cast<int32_t>(buf.size()))) > 0) bytes += n;
    benchmark::DoNotOptimize(buf.data());
    delete s;
  }
  if (bytes != static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ContentSize())) {
    state.SkipWithError("short read");
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadEntryStream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The bare loop: the same blocks read straight from the data file with standard I/O,
// deciphered in place and inflated into one block buffer.
void BM_ReadBareLoop(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  pw::PackageReader reader;  // only to find the entry's offset and size
  if (!reader.Open(ReadPackage().c_str(), nullptr).ok() || !reader.LoadIndex().ok()) {
    state.SkipWithError("package does not open");
    return;
  }
  const pw::IndexRecord rec = reader.Record(reader.FindPath(KindName(kind)));
  reader.Close();
  FILE* f = std::fopen((ReadPackage() + ".dat").c_str(), "rb");
  pw::EntryCipher cipher;
  cipher.SetKey(kKey);
  std::vector<uint8_t> stored(kBlock), out(kBlock);
  const uint32_t blocks = static_cast<uint32_t>(pw::BlockCount(rec.sizeOrSpan, kBlock));
  std::vector<uint8_t> table(4 * blocks);
  int64_t bytes = 0;
  for (auto _ : state) {
    std::fseek(f, static_cast<long>(rec.dataOrCount + pw::kEntryHeaderSize), SEEK_SET);
    if (std::fread(table.data(), 1, table.size(), f) != table.size()) break;
    for (uint32_t k = 0; k < blocks; ++k) {
      uint8_t hb[pw::kBlockHeaderSize];
      if (std::fread(hb, 1, sizeof hb, f) != sizeof hb) break;
      pw::BlockHeader bh;
      bh.DecodeFrom(hb);
      if (std::fread(stored.data(), 1, bh.storedLength, f) != bh.storedLength) break;
      cipher.Decipher(stored.data(), static_cast<int32_t>(bh.storedLength));
      if (bh.method == pw::kBlockZlib) {
        uLongf n = kBlock;
        uncompress(out.data(), &n, stored.data(), bh.storedLength);
        bytes += static_cast<int64_t>(n);
      } else {
        bytes += bh.storedLength;  // stored blocks need nothing more
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  std::fclose(f);
  if (bytes != static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ContentSize())) {
    state.SkipWithError("short read");
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadBareLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- writing -------------------------------------------------------------------------------

// AddFile of the content once, then ReplaceFile of the same path on every iteration (each
// appends a whole new entry, as an update does).
void BM_WriterReplaceFile(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& c = Content(kind);
  std::string base = Dir().Path(std::string("write-") + KindName(kind));
  pw::PackageWriter w;
  if (!w.Create(base.c_str(), kBlock).ok()) {
    state.SkipWithError("cannot create");
    return;
  }
  if (!w.BeginDir("").ok()) std::abort();
  w.EndDir();
  w.SetKeyString(kKey);
  pw::MemoryStream first(const_cast<char*>(c.data()), static_cast<int32_t>(c.size()));
  if (!w.AddFile("dir/file", &first, 1).ok()) {
    state.SkipWithError("AddFile failed");
    return;
  }
  for (auto _ : state) {
    pw::MemoryStream s(const_cast<char*>(c.data()), static_cast<int32_t>(c.size()));
    if (!w.ReplaceFile("dir/file", &s, 1).ok()) {
      state.SkipWithError("ReplaceFile failed");
      break;
    }
  }
  if (!w.Close().ok()) state.SkipWithError("Close failed");  // after the timed loop
  for (const char* ext : {".idx", ".dat", ".nam"}) std::remove((base + ext).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_WriterReplaceFile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The bare loop: compress each block (kept when not longer), encipher it, and append the
// block header and bytes to a file with standard I/O.
void BM_WriteBareLoop(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& c = Content(kind);
  std::string path = Dir().Path(std::string("bare-") + KindName(kind) + ".dat");
  FILE* f = std::fopen(path.c_str(), "wb");
  pw::EntryCipher cipher;
  cipher.SetKey(kKey);
  std::vector<uint8_t> block(kBlock), packed(2 * kBlock);
  for (auto _ : state) {
    for (size_t at = 0; at < c.size(); at += kBlock) {
      size_t n = c.size() - at < kBlock ? c.size() - at : kBlock;
      std::memcpy(block.data(), c.data() + at, n);
      uLongf plen = static_cast<uLongf>(packed.size());
      uint8_t* stored = block.data();
      pw::BlockHeader bh;
      bh.storedLength = static_cast<uint32_t>(n);
      if (compress2(packed.data(), &plen, block.data(), static_cast<uLong>(n),
                    Z_DEFAULT_COMPRESSION) == Z_OK && plen <= n) {
        bh.method = pw::kBlockZlib;
        bh.storedLength = static_cast<uint32_t>(plen);
        stored = packed.data();
      }
      cipher.Encipher(stored, static_cast<int32_t>(bh.storedLength));
      uint8_t hb[pw::kBlockHeaderSize];
      bh.EncodeTo(hb);
      std::fwrite(hb, 1, sizeof hb, f);
      std::fwrite(stored, 1, bh.storedLength, f);
    }
  }
  std::fclose(f);
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_WriteBareLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- a package of 100,000 entries ------------------------------------------------------------

const int kDirs = 100;
const int kFilesPerDir = 1000;

std::string SmallContent(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "content of entry number %d\n", i);
  return buf;
}

// A package of 100 directories of 1,000 files each (the pristine copy is kept aside and
// copied back before each timed install).  Built once with the sequential style.
const std::string& LargePackage() {
  static const std::string base = [] {
    std::string b = Dir().Path("large");
    pw::PackageWriter w;
    if (!w.Create(b.c_str(), kBlock).ok()) std::abort();
    w.SetKeyString(kKey);
    if (!w.BeginDir("").ok()) std::abort();
    int n = 0;
    for (int d = 0; d < kDirs; ++d) {
      char dir[32];
      std::snprintf(dir, sizeof dir, "dir%03d", d);
      if (!w.BeginDir(dir).ok()) std::abort();
      for (int i = 0; i < kFilesPerDir; ++i, ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "file%04d.dat", i);
        std::string c = SmallContent(n);
        pw::MemoryStream s(c.data(), static_cast<int32_t>(c.size()));
        if (!w.AddFileHere(name, &s, 1).ok()) std::abort();
      }
      w.EndDir();
    }
    w.EndDir();
    if (!w.Close().ok()) std::abort();
    for (const char* ext : {".idx", ".dat", ".nam"}) {
      std::filesystem::copy_file(b + ext, b + "-pristine" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return b;
  }();
  return base;
}

// 100,000 files directly in the root: the worst case for name lookups in one directory.
const std::string& FlatPackage() {
  static const std::string base = [] {
    std::string b = Dir().Path("flat");
    pw::PackageWriter w;
    if (!w.Create(b.c_str(), kBlock).ok()) std::abort();
    w.SetKeyString(kKey);
    if (!w.BeginDir("").ok()) std::abort();
    for (int i = 0; i < kDirs * kFilesPerDir; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file%06d.dat", i);
      std::string c = SmallContent(i);
      pw::MemoryStream s(c.data(), static_cast<int32_t>(c.size()));
      if (!w.AddFileHere(name, &s, 1).ok()) std::abort();
    }
    w.EndDir();
    if (!w.Close().ok()) std::abort();
    for (const char* ext : {".idx", ".dat", ".nam"}) {
      std::filesystem::copy_file(b + ext, b + "-pristine" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return b;
  }();
  return base;
}

void Restore(const std::string& b) {
  for (const char* ext : {".idx", ".dat", ".nam"}) {
    std::filesystem::copy_file(b + "-pristine" + ext, b + ext,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

void BM_OpenReader100k(benchmark::State& state) {
  const std::string& b = LargePackage();
  for (auto _ : state) {
    pw::PackageReader r;
    if (!r.Open(b.c_str(), nullptr).ok() || !r.LoadIndex().ok()) {
      state.SkipWithError("does not open");
      break;
    }
    benchmark::DoNotOptimize(r.RecordCount());
  }
}
BENCHMARK(BM_OpenReader100k)->Unit(benchmark::kMillisecond);

void BM_OpenForUpdate100k(benchmark::State& state) {
  const std::string& b = LargePackage();
  for (auto _ : state) {
    pw::PackageWriter w;
    if (!w.OpenForUpdate(b.c_str()).ok()) {
      state.SkipWithError("does not open");
      break;
    }
    benchmark::DoNotOptimize(w.RecordCount());
    state.PauseTiming();
    if (!w.Close().ok()) state.SkipWithError("Close failed");  // nothing changed: nothing written
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenForUpdate100k)->Unit(benchmark::kMillisecond);

// Installing 1,000 files into the package: open for update, 1,000 AddFile calls spread
// over the directories (range 0), all into one directory of 1,000 entries (range 1), or
// into the root of a package whose 100,000 files all sit in the root (range 2); then
// close (index rewritten through its temporary file).
void BM_Install1000Into100k(benchmark::State& state) {
  const bool oneDir = state.range(0) == 1;
  const bool flat = state.range(0) == 2;
  const std::string& b = flat ? FlatPackage() : LargePackage();
  for (auto _ : state) {
    state.PauseTiming();
    Restore(b);
    state.ResumeTiming();
    pw::PackageWriter w;
    if (!w.OpenForUpdate(b.c_str()).ok()) {
      state.SkipWithError("does not open");
      break;
    }
    w.SetKeyString(kKey);
    for (int i = 0; i < 1000; ++i) {
      char path[64];
      if (flat) {
        std::snprintf(path, sizeof path, "new%04d.dat", i);
      } else if (oneDir) {
        std::snprintf(path, sizeof path, "dir050/new%04d.dat", i);
      } else {
        std::snprintf(path, sizeof path, "dir%03d/sub/new%04d.dat", (i * 37) % kDirs, i);
      }
      std::string c = SmallContent(i);
      pw::MemoryStream s(c.data(), static_cast<int32_t>(c.size()));
      if (!w.AddFile(path, &s, 1).ok()) {
        state.SkipWithError("AddFile failed");
        break;
      }
    }
    if (!w.Close().ok()) state.SkipWithError("Close failed");
  }
}
BENCHMARK(BM_Install1000Into100k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
