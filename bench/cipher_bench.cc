// Speed of the entry cipher on package blocks: enciphering and deciphering whole
// blocks in place (65536 bytes is the default block size of a package), and keying.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pack/entry_cipher.h"

namespace {

const char kKey[] = "tobranekilvasume";

std::vector<uint8_t> MakeBlock(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 0x12345678u;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

void BM_Encipher(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> block = MakeBlock(static_cast<size_t>(n));
  pw::EntryCipher cipher;
  cipher.SetKey(kKey);
  for (auto _ : state) {
    cipher.Encipher(block.data(), n);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Encipher)->Arg(16)->Arg(1024)->Arg(65536);

void BM_Decipher(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> block = MakeBlock(static_cast<size_t>(n));
  pw::EntryCipher cipher;
  cipher.SetKey(kKey);
  for (auto _ : state) {
    cipher.Decipher(block.data(), n);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Decipher)->Arg(65536);

// Keying folds the string and builds both subkey schedules; a package is keyed once per
// open, not per block.
void BM_SetKey(benchmark::State& state) {
  pw::EntryCipher cipher;
  for (auto _ : state) {
    cipher.SetKey(kKey);
    benchmark::DoNotOptimize(&cipher);
  }
}
BENCHMARK(BM_SetKey);

}  // namespace

BENCHMARK_MAIN();
