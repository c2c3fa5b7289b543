#!/usr/bin/env bash
# Runs our benchmarks beside the reference tools (openssl speed, md5sum, curl, ...) in one
# run and prints "name  ours  reference  ratio" lines; ratio = ours / reference for rates
# (above 1: we are faster), each section says what it compares.
#
# usage: bench/compare.sh [--no-build] [SECTION...]
#   SECTION      only the sections whose file name contains one of these words
#   --no-build   use the build tree as it is
# The native preset's tree (build/linux) is configured and built when needed;
# PATCHWELL_BUILD_DIR names another native build tree instead.
set -uo pipefail

PW_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=1
filters=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) filters+=("$arg") ;;
  esac
done

if [[ -n "${PATCHWELL_BUILD_DIR:-}" ]]; then
  PW_BUILD_DIR=$(cd "$PATCHWELL_BUILD_DIR" 2>/dev/null && pwd) || PW_BUILD_DIR=$PATCHWELL_BUILD_DIR
  if (( build )); then
    if [[ ! -f "$PW_BUILD_DIR/CMakeCache.txt" ]]; then
      cmake -S "$PW_ROOT" -B "$PW_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
    fi
    cmake --build "$PW_BUILD_DIR" || exit 1
  fi
else
  PW_BUILD_DIR=$PW_ROOT/build/linux
  if (( build )); then
    ( cd "$PW_ROOT" &&
      { [[ -f build/linux/CMakeCache.txt ]] || cmake --preset linux; } &&
      cmake --build --preset linux ) || exit 1
  fi
fi
export PW_ROOT PW_BUILD_DIR

. "$PW_ROOT/bench/compare.d/lib.sh"

status=0
pw_header
for section in "$PW_ROOT"/bench/compare.d/*.sh; do
  name=$(basename "$section")
  [[ "$name" == lib.sh ]] && continue
  if (( ${#filters[@]} )); then
    wanted=0
    for f in "${filters[@]}"; do [[ "$name" == *"$f"* ]] && wanted=1; done
    (( wanted )) || continue
  fi
  if ! bash "$section"; then
    echo "section $name failed" >&2
    status=1
  fi
done
exit $status
