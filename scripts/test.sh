#!/usr/bin/env bash
# Runs every test: set-up and build, the seam check (scripts/check_seam.sh: no Linux-only code
# in files shared with macOS; after set-up, which installs the clang it compiles with), then the
# whole CTest suite, then the sanitizer suites
# (scripts/sanitize.sh: ASan+UBSan, then TSan). KELTO_SANITIZERS=0 skips the sanitizer suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
scripts/check_seam.sh
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [ "${KELTO_SANITIZERS:-1}" != "0" ]; then
  scripts/sanitize.sh all
fi
