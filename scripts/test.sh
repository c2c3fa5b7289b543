#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds the native and the Windows
# targets, runs every test (the Windows programs under Wine), then a short run of every
# fuzz target.  Exit status is
# non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export WINEDEBUG=-all
# Both builds are made below, so the end-to-end runs of the Windows build must not skip.
export PW_E2E_REQUIRE_WINDOWS=1
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-patchwell}"
if [ ! -d "$WINEPREFIX" ]; then
  # Create the Wine prefix once, quietly, before any test starts a Windows program.
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot --init >/dev/null 2>&1 || true
fi

# One wine server for the whole run: a server that exits when idle and is started again by
# the next program makes that program's start fail now and then.
wineserver -p 2>/dev/null || true  # already running is fine
trap 'wineserver -k 2>/dev/null || true' EXIT

status=0
for preset in linux windows; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
for preset in linux windows; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
# A few seconds of every fuzz target (clang, libFuzzer, sanitizers): a smoke test of the
# seeds and of what a short run finds; scripts/fuzz.sh SECONDS runs longer campaigns.
echo "== fuzz smoke"
bash scripts/fuzz.sh 5 || status=1
exit $status
