#!/usr/bin/env bash
# A fresh install over a real link: PW_LINK_FILES small files (default 1,000, 1-20 KiB)
# served by nginx on loopback behind our shaping proxy (tests/support/shaping_proxy.h:
# PW_LINK_RTT_MS of round trip, default 40; PW_LINK_MBIT Mbit/s per connection and
# direction, default 50), fetched over the same proxy and the same file list, in one run,
# by one update run in socket mode (and in URL-downloader mode when
# PW_LINK_MODES=socket,url), by one curl process given every URL (one kept-alive
# connection) and by aria2c -j 8.  The run's 10 ms pause after every file is part of our
# time; the rows "without the pauses" take them out, and are the ones the goals are
# about: at most 1.0x curl kept-alive; beside aria2c -j 8 the ratio shows how much
# fetching ahead would have to win.  ratio = our time / the reference (below 1: faster).
# "connections" rows: TCP connections each client opened through the proxy.
# PW_LINK_ARGS passes further options to link_bench (--runs=N for medians, ...).
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

files=${PW_LINK_FILES:-1000}
rtt=${PW_LINK_RTT_MS:-40}
mbit=${PW_LINK_MBIT:-50}
modes=${PW_LINK_MODES:-socket}
prog=$(pw_bench link_bench)
name="link ${files} files ${rtt}ms"
if ! command -v curl >/dev/null; then
  pw_skip "$name" "curl is not installed"
  exit 1
fi
if [[ ! -x /usr/sbin/nginx ]]; then
  pw_skip "$name" "nginx is not installed"
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck disable=SC2086
if ! "$prog" --files="$files" --rtt-ms="$rtt" --mbit="$mbit" --modes="$modes" ${PW_LINK_ARGS:-} >"$out"; then
  cat "$out" >&2
  pw_skip "$name" "link_bench failed"
  exit 1
fi

val() { awk -v k="$1" '$1 == "result" && $2 == k { print $3 }' "$out"; }
ms() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.0f ms\n", v }'; }

curl_ms=$(val curl)
aria_ms=$(val aria2)
jobs=$(val jobs)
for mode in socket url; do
  ours=$(val "ours_$mode")
  [[ -n "$ours" ]] || continue
  bare=$(awk -v a="$ours" -v p="$(val "pauses_$mode")" 'BEGIN { printf "%.1f\n", a - p }')
  pw_row "$name, $mode" "$(ms "$ours")" "$(ms "$curl_ms")" "$(pw_ratio "$ours" "$curl_ms")"
  pw_row "  without the pauses" "$(ms "$bare")" "$(ms "$curl_ms")" "$(pw_ratio "$bare" "$curl_ms")"
  if [[ -n "$aria_ms" ]]; then
    pw_row "  ... beside aria2c -j $jobs" "$(ms "$bare")" "$(ms "$aria_ms")" "$(pw_ratio "$bare" "$aria_ms")"
  fi
  pw_row "  connections, $mode" "$(val "conns_$mode")" "$(val conns_curl)" "-"
done
pw_row "  ref: curl kept alive" "-" "$(ms "$curl_ms")" "-"
if [[ -n "$aria_ms" ]]; then
  pw_row "  ref: aria2c -j $jobs" "-" "$(ms "$aria_ms")" "-"
  pw_row "  ref: aria2c connections" "-" "$(val conns_aria2)" "-"
else
  pw_skip "  ref: aria2c -j 8" "aria2c is not installed (scripts/install-deps.sh)"
fi
