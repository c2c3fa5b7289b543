#!/usr/bin/env bash
# Version manifests, two comparisons:
#
# 1. The directory scan (FileVerMgr::ScanDir: counting pass and hashing pass) over a tree
#    of 20,000 plain files of mixed sizes, against `md5sum` over the same files (listed
#    by find), in the same run.  The tree is read once before timing so both work from
#    the page cache; then the two alternate, best of PW_SCAN_ROUNDS rounds each.
#    ratio = md5sum time / scan time (above 1: the scan is faster; 0.9 is the floor).
# 2. WriteVerFile and CompareVer at 10,000, 100,000 and 1,000,000 entries (median of
#    three).  No reference tool exists; the growth rows set the measured growth of ten
#    times the entries beside the growth n log n allows.
#    ratio = allowed growth / measured growth (1 or above: no worse than n log n).
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rounds=${PW_SCAN_ROUNDS:-3}
files=${PW_SCAN_FILES:-20000}
prog=$(pw_bench manifest_bench)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# ---- 1. scan against md5sum ------------------------------------------------------------

tree="$work/game"
"$prog" --make_tree="$tree" --files="$files" >/dev/null
find "$tree" -type f -print0 | xargs -0 cat >/dev/null   # warm the page cache

best_md5=""
best_scan=""
for ((i = 0; i < rounds; i++)); do
  t0=$(now_ns)
  find "$tree" -type f -print0 | xargs -0 md5sum >/dev/null
  t1=$(now_ns)
  md5_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }')
  "$prog" --scan_tree="$tree" --benchmark_filter='^BM_ScanDir' --benchmark_min_time=0 \
    --benchmark_format=json >"$work/scan.json" 2>/dev/null
  scan_ms=$(pw_bench_json_field "$work/scan.json" "BM_ScanDir/real_time" real_time)
  if [[ -z "$scan_ms" ]]; then
    pw_skip "scan ${files} files" "no figure from manifest_bench"
    exit 1
  fi
  best_md5=$(awk -v a="$best_md5" -v b="$md5_ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
  best_scan=$(awk -v a="$best_scan" -v b="$scan_ms" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
done
pw_row "scan ${files} files" "$(printf '%.0f ms' "$best_scan")" "$(printf '%.0f ms' "$best_md5")" \
  "$(pw_ratio "$best_md5" "$best_scan")"
rm -rf "$tree"

# ---- 2. writing and comparing manifests ------------------------------------------------

"$prog" --benchmark_filter='^BM_(WriteVerFile|CompareVer)/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/manifest.json" 2>/dev/null

for bench in WriteVerFile CompareVer; do
  declare -A ms=()
  for n in 10000 100000 1000000; do
    ms[$n]=$(pw_bench_json_field "$work/manifest.json" "BM_${bench}/${n}_median" real_time)
    if [[ -z "${ms[$n]}" ]]; then
      pw_skip "$bench $n" "no figure from manifest_bench"
      exit 1
    fi
    pw_row "$bench $n" "$(printf '%.2f ms' "${ms[$n]}")" "-" "-"
  done
  for pair in "10000 100000" "100000 1000000"; do
    read -r small large <<<"$pair"
    grown=$(awk -v a="${ms[$small]}" -v b="${ms[$large]}" 'BEGIN { printf "%.1f\n", b / a }')
    allowed=$(awk -v s="$small" -v l="$large" 'BEGIN { printf "%.1f\n", (l * log(l)) / (s * log(s)) }')
    pw_row "$bench x10 from $((small / 1000))k" "${grown}x" "n log n ${allowed}x" \
      "$(pw_ratio "$allowed" "$grown")"
  done
  unset ms
done
