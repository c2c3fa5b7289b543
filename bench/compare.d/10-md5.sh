#!/usr/bin/env bash
# MD5 throughput on 64 KiB blocks: our Md5Update against `openssl speed -evp md5`.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${PW_MD5_SECONDS:-3}
prog=$(pw_bench md5_bench)
json=$(mktemp)
trap 'rm -f "$json"' EXIT

# One-second repetitions for as many seconds as openssl gets; the median is compared.
"$prog" --benchmark_filter='^BM_Md5Update/65536$' --benchmark_min_time=1 \
  --benchmark_repetitions="$seconds" --benchmark_format=json >"$json" 2>/dev/null
ours=$(pw_bench_json_field "$json" "BM_Md5Update/65536_median" bytes_per_second)
if [[ -z "$ours" ]]; then
  pw_skip "md5 64KiB" "no figure from md5_bench"
  exit 1
fi

if ref=$(pw_openssl_speed md5 65536 "$seconds"); then
  pw_row "md5 64KiB" "$(pw_rate "$ours")" "$(pw_rate "$ref")" "$(pw_ratio "$ours" "$ref")"
else
  pw_row "md5 64KiB" "$(pw_rate "$ours")" "-" "-"
  pw_skip "md5 64KiB openssl" "openssl speed gave no figure"
fi
