#!/usr/bin/env bash
# Resuming an interrupted download: one file of PW_RESUME_MB MiB (default 64) published
# with `patchwell release` and served by nginx on loopback at PW_RESUME_RATE bytes per
# second (default 16 MB/s, so that the transfer lasts long enough to be cut), fetched by
# `patchwell update`, which is killed (SIGKILL) once "Update.part" holds about 70% of the
# file; then the same update runs again to the end.  From nginx's access log: the body
# bytes the rerun transferred for the file, against the remainder (the file's size minus
# the bytes kept at the kill).  Goal: at most the remainder plus 64 KiB.  One row per
# download mode (socket, and url: libcurl on POSIX).
# ours = bytes the rerun transferred; reference = remainder + 64 KiB; ratio = ours / remainder.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

size_mb=${PW_RESUME_MB:-64}
rate=${PW_RESUME_RATE:-16000000}
tool=$PW_BUILD_DIR/patchwell
if [[ ! -x "$tool" ]]; then
  pw_skip "resume ${size_mb}MiB" "$tool is missing (build the native tree first)"
  exit 1
fi
if ! command -v nginx >/dev/null; then
  pw_skip "resume ${size_mb}MiB" "nginx is not installed"
  exit 1
fi

work=$(mktemp -d)
nginx_pid=""
tool_pid=""
cleanup() {
  [[ -n "$tool_pid" ]] && kill -9 "$tool_pid" 2>/dev/null || true
  pw_stop_nginx "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The served tree must be readable by nginx's worker, which does not run as us.
chmod 755 "$work"
mkdir -p "$work/src" "$work/www" "$work/tmp"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
"$tool" release "$work/src" "$work/www" >/dev/null
chmod -R a+rX "$work/www"
bytes=$(stat -c %s "$work/src/big.bin")

http_lines="  log_format sent '\$request_uri \$status \$body_bytes_sent';
  access_log $work/access.log sent;"
# `release` publishes live: the web server serves the `current` link.
if ! pw_start_nginx "$work" "$work/www/current" "$http_lines" "    limit_rate $rate;"; then
  pw_skip "resume ${size_mb}MiB" "nginx did not start"
  exit 1
fi
nginx_pid=$pw_nginx_pid
port=$pw_nginx_port
url="http://127.0.0.1:$port/"

# Body bytes nginx sent for big.bin in the log lines after the first $1.
sent_after() {
  awk -v skip="$1" 'NR > skip && $1 == "/big.bin" { s += $3 } END { print s + 0 }' "$work/access.log"
}
lines() { [[ -f "$work/access.log" ]] && wc -l <"$work/access.log" || echo 0; }

status=0
for mode in socket url; do
  game=$work/game-$mode
  rm -rf "$game"
  mkdir -p "$game"
  "$tool" update "$game" "$url" --mode "$mode" >/dev/null 2>&1 &
  tool_pid=$!
  target=$((bytes * 7 / 10))
  kept=0
  for _ in $(seq 6000); do
    kept=$(stat -c %s "$game/Update.part" 2>/dev/null || echo 0)
    (( kept >= target )) && break
    kill -0 "$tool_pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -9 "$tool_pid" 2>/dev/null || true
  wait "$tool_pid" 2>/dev/null || true
  tool_pid=""
  kept=$(stat -c %s "$game/Update.part" 2>/dev/null || echo 0)
  if (( kept == 0 )) || [[ ! -f "$game/Update.part.inf" ]]; then
    pw_skip "resume $mode ${size_mb}MiB" "nothing was kept at the kill"
    status=1
    continue
  fi
  sleep 0.2  # nginx writes the killed transfer's log line when it notices the close
  before=$(lines)
  if ! "$tool" update "$game" "$url" --mode "$mode" >/dev/null 2>&1; then
    pw_skip "resume $mode ${size_mb}MiB" "the rerun failed"
    status=1
    continue
  fi
  if ! cmp -s "$game/big.bin" "$work/src/big.bin"; then
    pw_skip "resume $mode ${size_mb}MiB" "the rerun installed other bytes"
    status=1
    continue
  fi
  rerun=$(sent_after "$before")
  remainder=$((bytes - kept))
  pct=$(awk -v k="$kept" -v b="$bytes" 'BEGIN { printf "%.0f", k * 100 / b }')
  mib() { awk -v v="$1" 'BEGIN { printf "%.2f MiB\n", v / 1048576 }'; }
  pw_row "resume $mode ${size_mb}MiB@${pct}%" "$(mib "$rerun")" "$(mib $((remainder + 65536)))" \
    "$(pw_ratio "$rerun" "$remainder")"
  if (( rerun > remainder + 65536 )); then status=1; fi
done
exit $status
