#!/usr/bin/env bash
# The demo: build, then show the library's entry point answering a launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
echo "== the launcher's view of the library"
ctest --preset linux -R update_client_test
