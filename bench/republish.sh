#!/usr/bin/env bash
# How long a republish of a large tree takes when one file changed: the live layout
# (unchanged files are hard links to the served release) beside the in-place layout
# (every file written again).
#
# usage: bench/republish.sh [FILES [FILE_KIB]]     default: 4096 files of 256 KiB (1 GiB)
# Uses the tool of the native preset's tree (build/linux/patchwell; PATCHWELL_TOOL names
# another) and a scratch directory under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail

files=${1:-4096}
kib=${2:-256}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${PATCHWELL_TOOL:-$root/build/linux/patchwell}
[ -x "$tool" ] || { echo "republish.sh: no tool at $tool (build the linux preset first)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pw-republish.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Incompressible, the same on every machine: AES-CTR over zeros with a fixed key.
mkdir -p "$work/src"
head -c $((files * kib * 1024)) /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff -iv 00000000000000000000000000000000 |
  split -b $((kib * 1024)) -a 6 -d - "$work/src/f_"

seconds() { local t0=$EPOCHREALTIME; "$@" >/dev/null; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f s", b - a }'; }
echo "Tree: $files files of $kib KiB ($(du -sh "$work/src" | cut -f1))"
sync
echo "live, first publish:        $(seconds "$tool" release "$work/src" "$work/live" --single-file-min 64k)"
echo changed >"$work/src/f_000100"
sync
echo "live, one file changed:     $(seconds "$tool" release "$work/src" "$work/live" --single-file-min 64k)"
echo "  $("$tool" release "$work/src" "$work/live" --single-file-min 64k --dry-run | grep 'taken over')  (a dry run of the same again)"
sync
echo "in place, first publish:    $(seconds "$tool" release "$work/src" "$work/flat" --single-file-min 64k --in-place)"
echo changed again >"$work/src/f_000100"
sync
echo "in place, one file changed: $(seconds "$tool" release "$work/src" "$work/flat" --single-file-min 64k --in-place)"
