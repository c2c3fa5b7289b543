#!/usr/bin/env bash
# A whole update: PW_UPDATE_FILES files (default 2,000, about PW_UPDATE_MIB MiB of mixed
# content, default 200) into the packages of an installation of PW_UPDATE_ENTRIES
# entries (a comma-separated list, default 12500,50000,200000: one run per size), served
# by nginx on loopback, fetched and applied by one update run in socket mode (and in
# URL-downloader mode when PW_UPDATE_MODES=socket,url).  The reference, measured by
# update_bench in the same run over the same bytes: the sum of the work no update can
# avoid, each piece timed on its own (the transfer by one curl over a kept-alive
# connection, zlib compress, encipher, decipher, inflate, and two MD5 passes).
# ratio = our time / the reference sum (goal: at most 1.30 without the pauses).  The
# run's 10 ms pause between files is part of our time; the rows "without the pauses"
# take the measured pauses out.  The per-file overhead is (ours - reference) / files;
# the last rows set it side by side for every size (goal: the largest at most 1.2 times
# the smallest, no step that grows with the installation).  When the build tree can
# make update_bench_phases (the same program with the run timed by phase through
# link-time wrappers; built here when it is missing or older than update_bench), that
# one runs: the pauses are then measured in the run and the rows "in the run" show
# where the time went.
# PW_UPDATE_ARGS passes further options to update_bench (--runs=N, --ref-rounds=N, --dir=...).
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

files=${PW_UPDATE_FILES:-2000}
sizes=${PW_UPDATE_ENTRIES:-12500,50000,200000}
mib=${PW_UPDATE_MIB:-200}
modes=${PW_UPDATE_MODES:-socket}
prog=$(pw_bench update_bench)
phases=$PW_BUILD_DIR/bench/update_bench_phases
if [[ ! -x "$phases" || "$prog" -nt "$phases" ]]; then
  cmake --build "$PW_BUILD_DIR" --target update_bench_phases >/dev/null 2>&1 || true
fi
if [[ -x "$phases" && ! "$prog" -nt "$phases" ]]; then
  prog=$phases
fi
for tool in curl; do
  if ! command -v "$tool" >/dev/null; then
    pw_skip "update ${files} files" "$tool is not installed"
    exit 1
  fi
done
if [[ ! -x /usr/sbin/nginx ]]; then
  pw_skip "update ${files} files" "nginx is not installed"
  exit 1
fi

outs=()
trap 'rm -f "${outs[@]}"' EXIT
ms() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.0f ms\n", v }'; }
kilo() { awk -v v="$1" 'BEGIN { if (v % 1000 == 0) printf "%dk\n", v / 1000; else printf "%.1fk\n", v / 1000 }'; }

status=0
IFS=, read -r -a size_list <<<"$sizes"
declare -A overhead bare_overhead
for entries in "${size_list[@]}"; do
  out=$(mktemp)
  outs+=("$out")
  # shellcheck disable=SC2086
  if ! "$prog" --files="$files" --entries="$entries" --mib="$mib" --modes="$modes" ${PW_UPDATE_ARGS:-} >"$out"; then
    cat "$out" >&2
    pw_skip "update ${files} files into $(kilo "$entries")" "update_bench failed"
    status=1
    continue
  fi
  val() { awk -v k="$1" '$1 == "result" && $2 == k { print $3 }' "$out"; }
  n=$(val files)
  sum=$(val ref_sum)
  per_file() { awk -v a="$1" -v s="$2" -v n="$n" 'BEGIN { printf "%.2f\n", (a - s) / n }'; }
  for mode in socket url; do
    ours=$(val "ours_$mode")
    [[ -n "$ours" ]] || continue
    pauses=$(val "pauses_$mode")
    bare=$(awk -v a="$ours" -v p="$pauses" 'BEGIN { printf "%.1f\n", a - p }')
    overhead[$entries,$mode]=$(per_file "$ours" "$sum")
    bare_overhead[$entries,$mode]=$(per_file "$bare" "$sum")
    pw_row "update $(kilo "$entries") entries, $mode" "$(ms "$ours")" "$(ms "$sum")" "$(pw_ratio "$ours" "$sum")"
    pw_row "  without the pauses" "$(ms "$bare")" "$(ms "$sum")" "$(pw_ratio "$bare" "$sum")"
    pw_row "  overhead per file" "${overhead[$entries,$mode]} ms" "-" "-"
    pw_row "  ... without the pauses" "${bare_overhead[$entries,$mode]} ms" "-" "-"
    pw_row "  pauses ($n x 10 ms)" "$(ms "$pauses")" "-" "-"
    if [[ -n "$(val "phase_apply_$mode")" ]]; then
      pw_row "  in the run: download" "$(ms "$(val "phase_download_$mode")")" "-" "-"
      pw_row "  in the run: store" "$(ms "$(val "phase_applyrest_$mode")")" "-" "-"
      pw_row "    index loads" "$(ms "$(val "phase_indexload_$mode")")" "-" "-"
      pw_row "  in the run: $(val "phase_commits_$mode" | awk '{ printf "%d", $1 }') commits" \
        "$(ms "$(val "phase_commit_$mode")")" "-" "-"
      pw_row "    index writes" "$(ms "$(val "phase_indexwrite_$mode")")" "-" "-"
      pw_row "    journal appends" "$(ms "$(val "phase_journal_$mode")")" "-" "-"
      pw_row "    read-back" "$(ms "$(val "phase_readback_$mode")")" "-" "-"
      pw_row "    the rest of commits" "$(ms "$(val "phase_commitrest_$mode")")" "-" "-"
      pw_row "  $(val "phase_verfiles_$mode" | awk '{ printf "%d", $1 }') Ver.dat written whole" \
        "$(ms "$(val "phase_verfile_$mode")")" "-" "-"
      pw_row "  once: manifest reads" "$(ms "$(val "phase_readver_$mode")")" "-" "-"
      pw_row "  once: comparison" "$(ms "$(val "phase_compare_$mode")")" "-" "-"
      pw_row "  once: manifest digests" "$(ms "$(val "phase_digest_$mode")")" "-" "-"
      pw_row "  once: tidy pass" "$(ms "$(val "phase_tidy_$mode")")" "-" "-"
      pw_row "  the rest of the run" "$(ms "$(val "phase_other_$mode")")" "-" "-"
    fi
  done
  pw_row "  ref: transfer (curl)" "-" "$(ms "$(val ref_transfer)")" "-"
  pw_row "  ref: compress" "-" "$(ms "$(val ref_compress)")" "-"
  pw_row "  ref: encipher" "-" "$(ms "$(val ref_encipher)")" "-"
  pw_row "  ref: decipher" "-" "$(ms "$(val ref_decipher)")" "-"
  pw_row "  ref: inflate" "-" "$(ms "$(val ref_inflate)")" "-"
  pw_row "  ref: md5 x2" "-" "$(ms "$(awk -v a="$(val ref_md5a)" -v b="$(val ref_md5b)" 'BEGIN { print a + b }')")" "-"
  pw_row "  curl, connection per file" "-" "$(ms "$(val ref_transfer_close)")" "-"
done

# The per-file overhead without the pauses side by side, the largest installation's
# against the smallest's.
if (( ${#size_list[@]} > 1 )); then
  first=${size_list[0]}
  last=${size_list[${#size_list[@]}-1]}
  for mode in socket url; do
    [[ -n "${bare_overhead[$first,$mode]:-}" ]] || continue
    for entries in "${size_list[@]}"; do
      [[ -n "${bare_overhead[$entries,$mode]:-}" ]] || continue
      pw_row "per file, $(kilo "$entries"), $mode" "${bare_overhead[$entries,$mode]} ms" "-" \
        "$(pw_ratio "${bare_overhead[$entries,$mode]}" "${bare_overhead[$first,$mode]}")"
    done
    if [[ -n "${bare_overhead[$last,$mode]:-}" ]]; then
      pw_row "  $(kilo "$last") / $(kilo "$first") (<= 1.20)" "-" "-" \
        "$(pw_ratio "${bare_overhead[$last,$mode]}" "${bare_overhead[$first,$mode]}")"
    fi
  done
fi
exit $status
