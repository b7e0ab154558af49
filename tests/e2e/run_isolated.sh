#!/usr/bin/env bash
# Runs a browser test with every socket on loopback: inside a private network namespace that
# has only the loopback interface when we may create one (root), else as it is (the test
# itself then restricts ICE to loopback). Exits 77 (skipped) when the npm packages are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/ws" ]; then
  echo "skipped: run 'npm ci' in tests/e2e first (scripts/setup.sh does)"
  exit 77
fi
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash node "$@"
fi
exec node "$@"
