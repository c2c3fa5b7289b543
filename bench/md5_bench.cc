// MD5 throughput: Md5Update over 64 KiB blocks (the read size of the file digest and of
// the manifest scan), plus a few smaller update sizes to show the per-call overhead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/md5.h"

namespace {

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  uint32_t x = 12345;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

void BM_Md5Update(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data = Data(size);
  pw::Md5Context ctx;
  pw::Md5Init(&ctx);
  for (auto _ : state) {
    pw::Md5Update(&ctx, data.data(), static_cast<int32_t>(size));
    benchmark::DoNotOptimize(ctx.state);
  }
  uint8_t digest[16];
  pw::Md5Final(&ctx, digest);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Md5Update)->Arg(65536)->Arg(4096)->Arg(64);

// A whole digest of a 64 KiB buffer (Init, Update, Final).
void BM_Md5Buffer(benchmark::State& state) {
  const std::vector<uint8_t> data = Data(65536);
  uint8_t digest[16];
  for (auto _ : state) {
    pw::Md5Buffer(data.data(), static_cast<int32_t>(data.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Md5Buffer);

}  // namespace

BENCHMARK_MAIN();
