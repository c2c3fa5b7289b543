#!/usr/bin/env bash
# File download: one file of PW_DOWNLOAD_MB MiB (default 256) from nginx on loopback,
# fetched by DownloadFile in socket mode and in the system-downloader mode (libcurl),
# against `curl -s -o` of the same URL, in the same run.  nginx is started here on a
# free loopback port with a generated configuration in a scratch directory, and stopped
# at the end.  The three alternate, best of PW_DOWNLOAD_ROUNDS rounds (default 5) each;
# all of them write into the same scratch directory, on tmpfs (/dev/shm) when there is
# one, so that the disk does not decide the result.
# ratio = curl time / our time (above 1: we are faster; 0.9 is the floor).
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rounds=${PW_DOWNLOAD_ROUNDS:-5}
size_mb=${PW_DOWNLOAD_MB:-256}
prog=$(pw_bench download_bench)
for tool in nginx curl; do
  if ! command -v "$tool" >/dev/null; then
    pw_skip "download ${size_mb}MiB" "$tool is not installed"
    exit 1
  fi
done

work=$(mktemp -d)
out_root=/dev/shm
[[ -d "$out_root" && -w "$out_root" ]] || out_root=$work
out=$(mktemp -d "$out_root/pw-download-out.XXXXXX")
nginx_pid=""
cleanup() {
  pw_stop_nginx "$nginx_pid"
  rm -rf "$work" "$out"
}
trap cleanup EXIT

# The served tree must be readable by nginx's worker, which does not run as us.
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/big.bin"

if ! pw_start_nginx "$work" "$work/www"; then
  pw_skip "download ${size_mb}MiB" "nginx did not start"
  exit 1
fi
nginx_pid=$pw_nginx_pid
port=$pw_nginx_port
url="http://127.0.0.1:$port/big.bin"
bytes=$((size_mb * 1024 * 1024))

now_ns() { date +%s%N; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }

# Warm the page cache and check that nginx serves the whole file.
curl -s -o "$out/curl.out" "$url"
if [[ $(stat -c %s "$out/curl.out") -ne $bytes ]]; then
  pw_skip "download ${size_mb}MiB" "nginx did not serve the file"
  exit 1
fi

ours() {  # ours MODE_BENCHMARK: milliseconds of one download
  TMPDIR=$out "$prog" --base_url="http://127.0.0.1:$port/" --file=big.bin \
    --benchmark_filter="^$1/" --benchmark_min_time=0 --benchmark_format=json >"$work/$1.json" 2>/dev/null
  pw_bench_json_field "$work/$1.json" "$1/real_time" real_time
}

best_curl=""
best_socket=""
best_system=""
for ((i = 0; i < rounds; i++)); do
  rm -f "$out/curl.out"
  t0=$(now_ns)
  curl -s -o "$out/curl.out" "$url"
  t1=$(now_ns)
  rm -f "$out/curl.out"
  best_curl=$(min "$best_curl" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }')")
  socket_ms=$(ours BM_SocketDownload)
  system_ms=$(ours BM_SystemDownload)
  if [[ -z "$socket_ms" || -z "$system_ms" ]]; then
    pw_skip "download ${size_mb}MiB" "no figure from download_bench"
    exit 1
  fi
  best_socket=$(min "$best_socket" "$socket_ms")
  best_system=$(min "$best_system" "$system_ms")
done

rate() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.0f\n", b / (ms / 1000) }'; }
curl_rate=$(rate "$best_curl")
pw_row "download socket ${size_mb}MiB" "$(pw_rate "$(rate "$best_socket")")" "$(pw_rate "$curl_rate")" \
  "$(pw_ratio "$best_curl" "$best_socket")"
pw_row "download system ${size_mb}MiB" "$(pw_rate "$(rate "$best_system")")" "$(pw_rate "$curl_rate")" \
  "$(pw_ratio "$best_curl" "$best_system")"
