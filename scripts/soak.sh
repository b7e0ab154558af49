#!/usr/bin/env bash
# Soak test, not part of the default test run: sessions back to back for KELTO_SOAK_SECONDS
# (default 600) against one kelto-desk-core, with streaming, input, clipboard and files, checking
# that its descriptors, threads and resident memory stay flat. Builds the core first.
#   scripts/soak.sh [build-dir]          (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug
fi
ninja -C "$build" -j2 kelto-desk-core
export KELTO_DESK_CORE="$PWD/$build/bin/kelto-desk-core"
exec tests/e2e/run_isolated.sh tests/faults/soak.mjs
