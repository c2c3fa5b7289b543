#!/usr/bin/env bash
# Entry cipher throughput on 64 KiB blocks (the default block size of a package):
# our EntryCipher::Encipher (DES-ECB over the whole groups plus the key-string XOR pass)
# against `openssl speed -evp des-ecb`.  OpenSSL 3 keeps single DES in its legacy
# provider, so both providers are loaded when the option exists.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${PW_CIPHER_SECONDS:-3}
prog=$(pw_bench cipher_bench)
json=$(mktemp)
trap 'rm -f "$json"' EXIT

# One-second repetitions for as many seconds as openssl gets; the median is compared.
"$prog" --benchmark_filter='^BM_Encipher/65536$' --benchmark_min_time=1 \
  --benchmark_repetitions="$seconds" --benchmark_format=json >"$json" 2>/dev/null
ours=$(pw_bench_json_field "$json" "BM_Encipher/65536_median" bytes_per_second)
if [[ -z "$ours" ]]; then
  pw_skip "des-ecb 64KiB" "no figure from cipher_bench"
  exit 1
fi

# Bytes per second of openssl's DES-ECB (it prints thousands of bytes per second).
openssl_des() {
  command -v openssl >/dev/null || return 1
  local providers=()
  if openssl speed -help 2>&1 | grep -q -- '-provider'; then
    providers=(-provider legacy -provider default)
  fi
  openssl speed "${providers[@]}" -evp des-ecb -bytes 65536 -seconds "$seconds" 2>/dev/null |
    awk 'toupper($1) == "DES-ECB" { v = $NF } END { if (v == "") exit 1; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

if ref=$(openssl_des); then
  pw_row "des-ecb 64KiB" "$(pw_rate "$ours")" "$(pw_rate "$ref")" "$(pw_ratio "$ours" "$ref")"
else
  pw_row "des-ecb 64KiB" "$(pw_rate "$ours")" "-" "-"
  pw_skip "des-ecb 64KiB openssl" "openssl speed gave no des-ecb figure"
fi
