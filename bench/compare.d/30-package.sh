#!/usr/bin/env bash
# Packages, measured in one run of package_bench (median of PW_PACKAGE_REPS repetitions):
#
# 1. Reading: PackageEntryStream over an enciphered, compressed entry of text, of
#    compressible binary and of incompressible bytes, against a bare loop that reads the
#    same blocks from the data file, deciphers and inflates them.
# 2. Writing: PackageWriter::ReplaceFile of the same contents (compress, encipher, write,
#    plus the MD5 of the content and the block table) against a bare loop that
#    compresses, enciphers and writes the blocks.
#    ratio = ours / bare loop (1.00: no overhead; 0.85 is the floor).
# 3. A package of 100,000 entries (100 directories of 1,000 files): opening it for
#    reading and for update, and installing 1,000 files into it (open, 1,000 AddFile,
#    close with the index rewrite), spread over the directories, into one directory, or
#    into the root of a package whose 100,000 files all sit in its root.
#    No reference exists: the figures are wall-clock milliseconds.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

reps=${PW_PACKAGE_REPS:-3}
prog=$(pw_bench package_bench)
json=$(mktemp)
trap 'rm -f "$json"' EXIT

"$prog" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json" 2>/dev/null

kinds=(text binary random)
status=0

# Rates: bytes per second of our benchmark and of its bare loop.
rate_rows() {  # TITLE OURS_BENCH BARE_BENCH
  local title=$1 ours_bench=$2 bare_bench=$3 k ours bare
  for k in 0 1 2; do
    ours=$(pw_bench_json_field "$json" "${ours_bench}/${k}_median" bytes_per_second)
    bare=$(pw_bench_json_field "$json" "${bare_bench}/${k}_median" bytes_per_second)
    if [[ -z "$ours" || -z "$bare" ]]; then
      pw_skip "$title ${kinds[$k]}" "no figure from package_bench"
      status=1
      continue
    fi
    pw_row "$title ${kinds[$k]}" "$(pw_rate "$ours")" "$(pw_rate "$bare")" "$(pw_ratio "$ours" "$bare")"
  done
}

rate_rows "package read" BM_ReadEntryStream BM_ReadBareLoop
rate_rows "package write" BM_WriterReplaceFile BM_WriteBareLoop

time_row() {  # TITLE BENCH_NAME
  local ms
  ms=$(pw_bench_json_field "$json" "$2" real_time)
  if [[ -z "$ms" ]]; then
    pw_skip "$1" "no figure from package_bench"
    status=1
    return
  fi
  pw_row "$1" "$(printf '%.1f ms' "$ms")" "-" "-"
}

time_row "open 100k entries (read)" "BM_OpenReader100k_median"
time_row "open 100k entries (update)" "BM_OpenForUpdate100k_median"
time_row "add 1000 files to 100k" "BM_Install1000Into100k/0/iterations:5_median"
time_row "add 1000 to one dir of 100k" "BM_Install1000Into100k/1/iterations:5_median"
time_row "add 1000 to a flat 100k root" "BM_Install1000Into100k/2/iterations:5_median"

exit $status
