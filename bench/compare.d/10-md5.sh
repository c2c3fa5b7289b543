#!/usr/bin/env bash
# MD5 throughput on 64 KiB blocks: our Md5Update against `openssl speed -evp md5`.
set -euo pipefail
# shellcheck source=bench/compare.d/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${PW_MD5_SECONDS:-3}
prog=$(pw_bench md5_bench)
# One-second repetitions for as many seconds as openssl gets; the median is compared.
ours=$(pw_bench_median "$prog" BM_Md5Update/65536 "$seconds")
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
