// Speed of the version manifest code: encoding and writing a manifest, reading it back,
// and comparing a local with a server manifest, at 10,000 and 100,000 entries (the
// fitted complexity is printed; it must not grow faster than n log n).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "manifest/file_ver_mgr.h"

namespace {

// A manifest shaped like a game installation: a few top directories, a second level,
// files with mixed extensions, keys in mixed letter case.  Entries are inserted in key
// order, as ReadVerFile inserts them from a manifest file (which is stored in key
// order), so the map's nodes lie in memory roughly in the order they are walked.
pw::FileVerMap MakeManifest(int64_t n, uint32_t seed) {
  static const char* kTop[] = {"bld", "cj", "RESOURCE", "mb", "sy", "pm", "data", "Sound", "cfg"};
  static const char* kExt[] = {".tga", ".dds", ".wav", ".txt", ".bin", ".x", ".ini"};
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    char key[128];
    std::snprintf(key, sizeof key, "%s/sub%03u/%s%07lld%s", kTop[i % 9],
                  static_cast<unsigned>((i / 9) % 211), (i & 1) ? "Item" : "part",
                  static_cast<long long>(i), kExt[i % 7]);
    keys.emplace_back(key);
  }
  std::sort(keys.begin(), keys.end(), pw::VerKeyLess{});
  pw::FileVerMap map;
  for (const std::string& key : keys) {
    pw::FileVerInfo info;
    info.SetName(key);
    for (int b = 0; b < 16; ++b) info.md5[b] = static_cast<uint8_t>(rng());
    info.size = rng() % 2000000;
    info.state = pw::kVerStateSame;
    map.emplace_hint(map.end(), key, info);
  }
  return map;
}

std::string ScratchFile(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("pw-manifest-bench-") + std::to_string(std::random_device{}()) + "-" + name))
      .string();
}

void BM_EncodeVerFile(benchmark::State& state) {
  pw::FileVerMap map = MakeManifest(state.range(0), 1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    pw::EncodeVerFile(map, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeVerFile)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

// Empties the processor's caches by writing 64 MiB of other data.
class CacheSweep {
 public:
  CacheSweep() : data_(64u << 20) {}
  void Run() {
    std::memset(data_.data(), ++round_, data_.size());
    benchmark::ClobberMemory();
  }

 private:
  std::vector<uint8_t> data_;
  uint8_t round_ = 0;
};

// The whole WriteVerFile: exclusions, encoding, temporary file, flush to disk, rename.
// The caches are emptied before each call (outside the timing), as in an update run,
// where each rewrite of "Ver.dat" follows the installing of a downloaded file.
void BM_WriteVerFile(benchmark::State& state) {
  pw::FileVerMgr mgr;
  mgr.m_mapLocal = MakeManifest(state.range(0), 1);
  std::string path = ScratchFile("Ver.dat");
  CacheSweep sweep;
  for (auto _ : state) {
    state.PauseTiming();
    sweep.Run();
    state.ResumeTiming();
    if (!mgr.WriteVerFile(path.c_str()).ok()) state.SkipWithError("write failed");
  }
  std::filesystem::remove(path);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteVerFile)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

void BM_ReadVerFile(benchmark::State& state) {
  pw::FileVerMgr mgr;
  mgr.m_mapLocal = MakeManifest(state.range(0), 1);
  std::string path = ScratchFile("NewVer.dat");
  if (!mgr.WriteVerFile(path.c_str()).ok()) std::abort();
  for (auto _ : state) {
    if (!mgr.ReadVerFile(path.c_str(), false)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(mgr.m_mapServer.size());
  }
  std::filesystem::remove(path);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadVerFile)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

// Two manifests of n entries: 1% of the shared keys changed, 0.5% only on the server,
// 0.5% only local, and the server spelling some keys in another letter case.
void FillComparison(pw::FileVerMgr* mgr, int64_t n) {
  mgr->m_mapLocal = MakeManifest(n, 1);
  int64_t i = 0;
  for (const auto& [key, info] : mgr->m_mapLocal) {
    if (i % 200 != 0) {  // every 200th key only local
      pw::FileVerInfo s = info;
      std::string k = key;
      if (i % 3 == 0) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
      if (i % 100 == 1) s.md5[3] ^= 0x5A;  // changed
      mgr->m_mapServer.emplace_hint(mgr->m_mapServer.end(), k, s);
    }
    if (i % 200 == 7) {  // only on the server
      pw::FileVerInfo s = info;
      mgr->m_mapServer.emplace(key + ".new", s);
    }
    ++i;
  }
}

// Repeated comparisons of the same two manifests: up to about 10,000 entries both maps
// stay in the processor's caches between calls, beyond that they are read from memory
// each time, which shows as a step in the time per entry between 10k and 100k.
void BM_CompareVer(benchmark::State& state) {
  pw::FileVerMgr mgr;
  FillComparison(&mgr, state.range(0));
  for (auto _ : state) {
    mgr.CompareVer();
    benchmark::DoNotOptimize(mgr.m_listDownload.size());
  }
  state.SetComplexityN(state.range(0));
  state.counters["queued"] = static_cast<double>(mgr.m_listDownload.size());
}
BENCHMARK(BM_CompareVer)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

// The same with the caches emptied before each call (64 MiB of other data written
// outside the timing), as in an update run, where the comparison follows the reading of
// both manifests once: the time per entry no longer depends on whether the maps fit.
void BM_CompareVerCold(benchmark::State& state) {
  pw::FileVerMgr mgr;
  FillComparison(&mgr, state.range(0));
  CacheSweep sweep;
  for (auto _ : state) {
    state.PauseTiming();
    sweep.Run();
    state.ResumeTiming();
    mgr.CompareVer();
    benchmark::DoNotOptimize(mgr.m_listDownload.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompareVerCold)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

// ---- the scan tree ---------------------------------------------------------------------

// Builds `files` plain files of mixed sizes below `dir` (20 top directories of 10
// subdirectories each): 60% up to 4 KiB, 30% up to 32 KiB, 9.5% up to 128 KiB and 0.5%
// up to 1 MiB, with pseudo-random content.  0, or 1 when a file cannot be created;
// *bytes receives the total size.
int MakeScanTree(const std::string& dir, int files, uint64_t* bytes) {
  namespace fs = std::filesystem;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<char> data(1 << 20);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = next();
    std::memcpy(&data[i], &v, 8);
  }
  uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    uint64_t r = next();
    uint32_t pick = static_cast<uint32_t>(r % 1000);
    uint32_t limit = pick < 600 ? 4096 : pick < 900 ? 32768 : pick < 995 ? 131072 : 1048576;
    size_t size = static_cast<size_t>((r >> 20) % (limit + 1));
    char rel[96];
    std::snprintf(rel, sizeof rel, "top%02d/sub%d/file%05d.bin", i % 20, (i / 20) % 10, i);
    fs::path p = fs::path(dir) / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    FILE* f = std::fopen(p.string().c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "cannot create %s\n", p.string().c_str());
      return 1;
    }
    size_t offset = static_cast<size_t>(next() % (data.size() - size + 1));
    std::fwrite(data.data() + offset, 1, size, f);
    std::fclose(f);
    total += size;
  }
  *bytes = total;
  return 0;
}

std::string g_scanTree;  // --scan_tree=DIR

// ScanDir (counting and hashing pass) over the tree given with --scan_tree, or over a
// small tree of 2,000 files made for the run.  One scan per iteration.
void BM_ScanDir(benchmark::State& state) {
  std::string tree = g_scanTree;
  std::string made;
  if (tree.empty()) {
    made = ScratchFile("tree");
    uint64_t bytes = 0;
    if (MakeScanTree(made, 2000, &bytes) != 0) {
      state.SkipWithError("cannot build the tree");
      return;
    }
    tree = made;
  }
  pw::FileVerMgr mgr;
  for (auto _ : state) {
    mgr.ScanDir(tree.c_str(), "");
    benchmark::DoNotOptimize(mgr.m_mapLocal.size());
  }
  uint64_t bytes = 0;
  for (const auto& [key, info] : mgr.m_mapLocal) bytes += info.size;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(mgr.m_mapLocal.size()) * state.iterations());
  state.counters["files"] = static_cast<double>(mgr.m_mapLocal.size());
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
}
BENCHMARK(BM_ScanDir)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Besides the benchmark flags: --make_tree=DIR [--files=N] builds the scan tree and exits;
// --scan_tree=DIR names the tree BM_ScanDir scans; --scan_once=DIR scans a tree once
// (ScanDir, nothing else) and exits, for timing from outside beside another tool.
int main(int argc, char** argv) {
  std::string makeTree;
  int files = 20000;
  std::string scanOnce;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--make_tree=", 0) == 0) {
      makeTree = a.substr(12);
    } else if (a.rfind("--files=", 0) == 0) {
      files = std::atoi(a.c_str() + 8);
    } else if (a.rfind("--scan_tree=", 0) == 0) {
      g_scanTree = a.substr(12);
    } else if (a.rfind("--scan_once=", 0) == 0) {
      scanOnce = a.substr(12);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (!scanOnce.empty()) {
    pw::FileVerMgr mgr;
    mgr.ScanDir(scanOnce.c_str(), "");
    std::printf("%zu files\n", mgr.m_mapLocal.size());
    return mgr.m_mapLocal.empty() ? 1 : 0;
  }
  if (!makeTree.empty()) {
    uint64_t bytes = 0;
    if (MakeScanTree(makeTree, files, &bytes) != 0) return 1;
    std::printf("%d files, %llu bytes\n", files, static_cast<unsigned long long>(bytes));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
