#!/usr/bin/env bash
# Entry cipher throughput on 64 KiB blocks (the default block size of a package):
# our EntryCipher::Encipher (DES-ECB over the whole groups plus the key-string XOR pass)
# against `openssl speed -evp des-ecb`.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${PW_CIPHER_SECONDS:-3}
prog=$(pw_bench cipher_bench)
# One-second repetitions for as many seconds as openssl gets; the median is compared.
ours=$(pw_bench_median "$prog" BM_Encipher/65536 "$seconds")
if [[ -z "$ours" ]]; then
  pw_skip "des-ecb 64KiB" "no figure from cipher_bench"
  exit 1
fi

if ref=$(pw_openssl_speed des-ecb 65536 "$seconds"); then
  pw_row "des-ecb 64KiB" "$(pw_rate "$ours")" "$(pw_rate "$ref")" "$(pw_ratio "$ours" "$ref")"
else
  pw_row "des-ecb 64KiB" "$(pw_rate "$ours")" "-" "-"
  pw_skip "des-ecb 64KiB openssl" "openssl speed gave no des-ecb figure"
fi
