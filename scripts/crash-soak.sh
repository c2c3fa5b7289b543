#!/usr/bin/env bash
# Crash soak: the updater killed at random instants and run again, ROUNDS rounds of each
# crash scenario (fresh install, update into packages, package creation, tidy pass; see
# tests/e2e/crash_harness.h) with the native launcher and ROUNDS with the Windows one
# under Wine, each half of them in either download mode.  Every round must converge to
# the release.  Prints one summary line per scenario and launcher; the game directory of
# a failed round is kept (the directory is printed).  Exit status non-zero when a round
# failed.
#
#   scripts/crash-soak.sh [ROUNDS]          (default 100)
#
# Uses the builds of the linux and windows presets as they are (build them first).
# PW_CRASH_SEED fixes the random instants; PW_CRASH_KILLS the most kills per round (2);
# PW_CRASH_FILTER the launchers (default "Native/*:Wine/*").
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-100}"
test_bin="build/linux/tests/e2e/crash_e2e_test"
if [ ! -x "$test_bin" ]; then
  echo "no $test_bin: build the linux preset (and the windows one for Wine) first" >&2
  exit 2
fi

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-patchwell}"
export PW_E2E_REQUIRE_WINDOWS="${PW_E2E_REQUIRE_WINDOWS:-1}"
# Each test runs one scenario in one download mode: half the rounds each.
export PW_CRASH_ROUNDS=$(( (rounds + 1) / 2 ))
keep="$(mktemp -d /tmp/pw-crash-soak.XXXXXX)"
export PW_CRASH_KEEP="$keep"

echo "crash soak: $rounds rounds per scenario and launcher; failed rounds kept in $keep"
status=0
"$test_bin" --gtest_filter="${PW_CRASH_FILTER:-Native/*:Wine/*}" --gtest_color=no >"$keep/soak.log" 2>&1 || status=1
grep -E '^crash ' "$keep/soak.log" | sort -u
grep -E '^\[  (PASSED|FAILED) ' "$keep/soak.log" || true
if [ "$status" -ne 0 ]; then
  echo "failures: see $keep/soak.log" >&2
fi
exit $status
