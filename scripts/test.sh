#!/usr/bin/env bash
# Runs every test: set-up and build first, then the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
