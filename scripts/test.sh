#!/usr/bin/env bash
# Runs every test: the seam check first (scripts/check_seam.sh: no Linux-only code in files
# shared with macOS), set-up and build, then the whole CTest suite, then the sanitizer suites
# (scripts/sanitize.sh: ASan+UBSan, then TSan). KELTO_SANITIZERS=0 skips the sanitizer suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check_seam.sh
scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [ "${KELTO_SANITIZERS:-1}" != "0" ]; then
  scripts/sanitize.sh all
fi
