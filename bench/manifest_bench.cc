// Speed of the version manifest code: encoding and writing a manifest, reading it back,
// and comparing a local with a server manifest, at 10,000 and 100,000 entries (the
// fitted complexity is printed; it must not grow faster than n log n).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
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

// The whole WriteVerFile: exclusions, encoding, temporary file, flush to disk, rename.
void BM_WriteVerFile(benchmark::State& state) {
  pw::FileVerMgr mgr;
  mgr.m_mapLocal = MakeManifest(state.range(0), 1);
  std::string path = ScratchFile("Ver.dat");
  for (auto _ : state) {
    if (!mgr.WriteVerFile(path.c_str())) state.SkipWithError("write failed");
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
  mgr.WriteVerFile(path.c_str());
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
void BM_CompareVer(benchmark::State& state) {
  const int64_t n = state.range(0);
  pw::FileVerMgr mgr;
  mgr.m_mapLocal = MakeManifest(n, 1);
  int64_t i = 0;
  for (const auto& [key, info] : mgr.m_mapLocal) {
    if (i % 200 == 0) {  // only local
    } else {
      pw::FileVerInfo s = info;
      std::string k = key;
      if (i % 3 == 0) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
      if (i % 100 == 1) s.md5[3] ^= 0x5A;  // changed
      mgr.m_mapServer.emplace(k, s);
    }
    if (i % 200 == 7) {  // only on the server
      pw::FileVerInfo s = info;
      mgr.m_mapServer.emplace(key + ".new", s);
    }
    ++i;
  }
  for (auto _ : state) {
    mgr.CompareVer();
    benchmark::DoNotOptimize(mgr.m_listDownload.size());
  }
  state.SetComplexityN(n);
  state.counters["queued"] = static_cast<double>(mgr.m_listDownload.size());
}
BENCHMARK(BM_CompareVer)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
