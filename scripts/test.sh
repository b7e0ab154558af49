#!/usr/bin/env bash
# Runs every test: set-up and build first, then the whole CTest suite, then the sanitizer suites
# (scripts/sanitize.sh: ASan+UBSan, then TSan). KELTO_SANITIZERS=0 skips the sanitizer suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [ "${KELTO_SANITIZERS:-1}" != "0" ]; then
  scripts/sanitize.sh all
fi
