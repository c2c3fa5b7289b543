// Speed of one file download through FileDownloader::DownloadFile, in socket mode and in
// the system-downloader mode (libcurl), from a server the caller names:
//
//   download_bench --base_url=http://127.0.0.1:8080/ --file=big.bin [benchmark flags]
//
// Each benchmark iteration downloads the whole file into "Update.tmp" of a scratch game
// directory (removed at the end) with a host that answers every report with 0, and counts
// the file's bytes.  bench/compare.d/50-download.sh runs it beside curl against nginx.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "manifest/key_rules.h"
#include "platform/platform.h"
#include "support/report.h"

namespace {

std::string g_baseUrl;
std::string g_file;

class BenchDownloader : public pw::FileDownloader {
 public:
  BenchDownloader(const std::string& gameDir, int mode) {
    SetGamePath(gameDir);
    SetBaseUrl(g_baseUrl);
    SetMode(mode);
    SetFiles(pw::DownloadFiles{pw::kDownloadFile, pw::kPartialDownload, pw::kPartialRecord});
  }
  bool Fetch() { return DownloadFile(g_file.c_str()) == Result::kArrived; }
};

void Download(benchmark::State& state, int mode) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("pw-download-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  char saved[1024] = {};
  pw::plat::GetCurrentDir(saved, sizeof saved);
  pw::plat::ChangeDir(dir.string().c_str());  // mode 0 writes into the current directory
  BenchDownloader dl(dir.string(), mode);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (!dl.Fetch()) {
      state.SkipWithError("download failed");
      break;
    }
    bytes += static_cast<int64_t>(fs::file_size(dir / "Update.tmp"));
  }
  state.SetBytesProcessed(bytes);
  pw::plat::ChangeDir(saved);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_SocketDownload(benchmark::State& state) { Download(state, 1); }
void BM_SystemDownload(benchmark::State& state) { Download(state, 0); }

BENCHMARK(BM_SocketDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes --base_url= and --file= out of the arguments before Google Benchmark sees them.
bool TakeFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--base_url=", 11) == 0) {
      g_baseUrl = argv[i] + 11;
    } else if (std::strncmp(argv[i], "--file=", 7) == 0) {
      g_file = argv[i] + 7;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  if (!g_baseUrl.empty() && g_baseUrl.back() != '/') g_baseUrl += '/';
  return !g_baseUrl.empty() && !g_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeFlags(&argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s --base_url=http://host:port/dir/ --file=name [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
