#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 10) from its seed
# folder tests/fuzz/seeds/<target>.  New inputs a run finds go to build/fuzz/corpus/
# <target> (kept between runs, never into the repository); a crash, a failed check, a
# leak or a hang leaves its input in build/fuzz/artifacts/ and makes the script fail.
# Prints the executions of every target.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (no target: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 >/dev/null

bin=build/fuzz/fuzzers
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

status=0
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  log="build/fuzz/$t.log"
  # One process, inputs up to 4 KiB, a hang is an input that runs 10 s, 2 GiB of memory
  # at most (a 32-bit process has little more); leaks are reported.
  if "$bin/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" "tests/fuzz/seeds/$t" \
       >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf 'fuzz %-16s %-6s %12s executions in %ss\n' "$t" "$result" "${execs:-?}" "$seconds"
  if [ "$result" = FAILED ]; then tail -40 "$log" >&2; fi
done
exit $status
