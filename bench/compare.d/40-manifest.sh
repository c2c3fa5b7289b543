#!/usr/bin/env bash
# Version manifests, two comparisons:
#
# 1. The directory scan (FileVerMgr::ScanDir: counting pass and hashing pass) over a tree
#    of 20,000 plain files of mixed sizes, against `md5sum` over the same files (listed
#    by find), in the same run.  The tree is read once before timing so both work from
#    the page cache; then the two alternate, each timed from outside the same way, best
#    of PW_SCAN_ROUNDS rounds each, wall-clock time and processor time (user + system).
#    ratio = md5sum time / scan time (above 1: the scan is faster; 0.9 is the floor).
# 2. WriteVerFile and CompareVer at 10,000, 100,000 and 1,000,000 entries (median of
#    three).  No reference tool exists; the growth rows set the measured growth of ten
#    times the entries beside the growth n log n allows.
#    ratio = allowed growth / measured growth (1 or above: no worse than n log n).
#    Both are measured with the caches emptied before each call (as in an update run,
#    where WriteVerFile follows the installing of a file and CompareVer the reading of
#    both manifests); CompareVer also, as "warm", repeated on the
#    same maps: two 10,000-entry manifests (about 7 MB) stay in the caches between
#    repeated calls and larger ones do not, so the warm rows grow by more than ten times
#    from 10k to 100k although the work per entry is the same.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rounds=${PW_SCAN_ROUNDS:-5}
files=${PW_SCAN_FILES:-20000}
prog=$(pw_bench manifest_bench)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# ---- 1. scan against md5sum ------------------------------------------------------------

tree="$work/game"
"$prog" --make_tree="$tree" --files="$files" >/dev/null
find "$tree" -type f -print0 | xargs -0 cat >/dev/null   # warm the page cache

# run_timed OUT COMMAND...: runs the command, appends "real cpu" (seconds; cpu = user +
# system of the command and its children) to the file OUT.
run_timed() {
  local out=$1
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>>"$out.raw"
  tail -n 1 "$out.raw" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }' >>"$out"
}
md5_all() { find "$tree" -type f -print0 | xargs -0 md5sum; }

for ((i = 0; i < rounds; i++)); do
  run_timed "$work/md5.t" md5_all
  run_timed "$work/scan.t" "$prog" --scan_once="$tree"
done
# Best round of each (least disturbed by whatever else the machine was doing).
best() { sort -n -k"$2" "$1" | head -n 1 | awk -v k="$2" '{ print $k }'; }
md5_real=$(best "$work/md5.t" 1)
scan_real=$(best "$work/scan.t" 1)
md5_cpu=$(best "$work/md5.t" 2)
scan_cpu=$(best "$work/scan.t" 2)
if [[ -z "$scan_real" || -z "$md5_real" ]]; then
  pw_skip "scan ${files} files" "no timing"
  exit 1
fi
ms() { awk -v s="$1" 'BEGIN { printf "%.0f ms\n", s * 1000 }'; }
pw_row "scan ${files} files" "$(ms "$scan_real")" "$(ms "$md5_real")" "$(pw_ratio "$md5_real" "$scan_real")"
pw_row "scan ${files} files cpu" "$(ms "$scan_cpu")" "$(ms "$md5_cpu")" "$(pw_ratio "$md5_cpu" "$scan_cpu")"
rm -rf "$tree"

# ---- 2. writing and comparing manifests ------------------------------------------------

"$prog" --benchmark_filter='^BM_(WriteVerFile|CompareVer|CompareVerCold)/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/manifest.json" 2>/dev/null

for bench in WriteVerFile CompareVerCold CompareVer; do
  declare -A ms=()
  for n in 10000 100000 1000000; do
    ms[$n]=$(pw_bench_json_field "$work/manifest.json" "BM_${bench}/${n}_median" real_time)
    label=${bench/CompareVerCold/CompareVer}
    [[ "$bench" == CompareVer ]] && label="CompareVer warm"
    if [[ -z "${ms[$n]}" ]]; then
      pw_skip "$label $n" "no figure from manifest_bench"
      exit 1
    fi
    pw_row "$label $n" "$(printf '%.2f ms' "${ms[$n]}")" "-" "-"
  done
  for pair in "10000 100000" "100000 1000000"; do
    read -r small large <<<"$pair"
    grown=$(awk -v a="${ms[$small]}" -v b="${ms[$large]}" 'BEGIN { printf "%.1f\n", b / a }')
    allowed=$(awk -v s="$small" -v l="$large" 'BEGIN { printf "%.1f\n", (l * log(l)) / (s * log(s)) }')
    pw_row "$label x10 from $((small / 1000))k" "${grown}x" "n log n ${allowed}x" \
      "$(pw_ratio "$allowed" "$grown")"
  done
  unset ms
done
