# shellcheck shell=bash
# Helpers shared by the sections of bench/compare.sh (sourced, not run).
#
# A section is a script compare.d/NN-name.sh that sources this file, measures our code
# and a reference tool in the same run, and prints one line per comparison with pw_row.
# Variables set by compare.sh (defaults here so a section can also run on its own):
#   PW_ROOT       the source tree
#   PW_BUILD_DIR  the native build tree that holds the benchmark programs

: "${PW_ROOT:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${PW_BUILD_DIR:=$PW_ROOT/build/linux}"

# pw_header: the column titles (compare.sh prints them once).
pw_header() {
  printf '%-28s %16s %16s %8s\n' "name" "ours" "reference" "ratio"
}

# pw_row NAME OURS REFERENCE RATIO: one result line (texts as given).
pw_row() {
  printf '%-28s %16s %16s %8s\n' "$1" "$2" "$3" "$4"
}

# pw_skip NAME WHY: a comparison that could not be made.
pw_skip() {
  printf '%-28s %s\n' "$1" "skipped: $2"
}

# pw_ratio A B: A / B with two decimals ("-" when B is 0 or either is empty).
pw_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'
}

# pw_rate BYTES_PER_SECOND: the rate as "123.4 MB/s" (decimal megabytes).
pw_rate() {
  awk -v r="$1" 'BEGIN { if (r == "") print "-"; else printf "%.1f MB/s\n", r / 1e6 }'
}

# pw_bench PROGRAM: path of a benchmark program in the build tree; fails when absent.
pw_bench() {
  local p="$PW_BUILD_DIR/bench/$1"
  if [[ ! -x "$p" ]]; then
    echo "benchmark program $p is missing (build the native tree first)" >&2
    return 1
  fi
  printf '%s\n' "$p"
}

# pw_bench_json_field JSON_FILE BENCHMARK_NAME FIELD: a numeric field of one benchmark
# (run name as in the JSON, e.g. "BM_Md5Update/65536_median") from Google Benchmark's
# JSON output.  Prints nothing when it is not there.
pw_bench_json_field() {
  awk -v want="\"name\": \"$2\"," -v field="\"$3\":" '
    index($0, want) { inside = 1; next }
    inside && /^ *}/ { inside = 0 }
    inside && index($0, field) {
      v = $0; sub(/.*: */, "", v); sub(/,.*/, "", v); print v; exit
    }' "$1"
}

# pw_openssl_speed ALGORITHM BYTES SECONDS: bytes per second of `openssl speed -evp`
# for one block size (openssl prints thousands of bytes per second).  OpenSSL 3 keeps
# single DES in its legacy provider, so both providers are loaded when the option exists.
pw_openssl_speed() {
  command -v openssl >/dev/null || return 1
  local providers=()
  if openssl speed -help 2>&1 | grep -q -- '-provider'; then
    providers=(-provider legacy -provider default)
  fi
  openssl speed "${providers[@]}" -evp "$1" -bytes "$2" -seconds "$3" 2>/dev/null |
    awk -v alg="$1" 'tolower($1) == tolower(alg) { v = $NF }
      END { if (v == "") exit 1; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

# pw_bench_median PROGRAM BENCHMARK REPETITIONS: the median bytes per second of one
# Google Benchmark (e.g. "BM_Md5Update/65536") over one-second repetitions.  Prints
# nothing when the program gave no figure.
pw_bench_median() {
  local json
  json=$(mktemp)
  "$1" --benchmark_filter="^$2\$" --benchmark_min_time=1 --benchmark_repetitions="$3" \
    --benchmark_format=json >"$json" 2>/dev/null
  pw_bench_json_field "$json" "$2_median" bytes_per_second
  rm -f "$json"
}

# Starts nginx on a free loopback port (a few random ports are tried until one binds),
# serving ROOT, with its files below WORK (config, pid, logs, temporary folders).
# HTTP_LINES go into the http block, SERVER_LINES into the server block.  Sets
# pw_nginx_port and pw_nginx_pid; status 1 when nginx did not start.
#   pw_start_nginx WORK ROOT [HTTP_LINES] [SERVER_LINES]
pw_start_nginx() {
  local work=$1 root=$2 http_lines=${3:-"  access_log off;"} server_lines=${4:-} try
  pw_nginx_port=""
  pw_nginx_pid=""
  mkdir -p "$work/tmp"
  for _ in $(seq 10); do
    try=$((20000 + RANDOM % 40000))
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
$http_lines
  sendfile on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$try;
    root $root;
$server_lines
  }
}
CONF
    if nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" 2>/dev/null; then
      for _ in $(seq 50); do [[ -s "$work/nginx.pid" ]] && break; sleep 0.1; done
      pw_nginx_pid=$(cat "$work/nginx.pid" 2>/dev/null || true)
      pw_nginx_port=$try
      break
    fi
  done
  [[ -n "$pw_nginx_port" && -n "$pw_nginx_pid" ]]
}

# Stops the nginx of pw_start_nginx (PID), waiting up to five seconds for it to go.
pw_stop_nginx() {
  [[ -n "${1:-}" ]] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
}
