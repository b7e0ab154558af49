#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (only what is missing), then
# configures and builds. Safe to run again. Usage: scripts/setup.sh [build-dir] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true

# The benchmarks' own packages (bench/debian-packages.txt) come with them: bench/run.sh installs nothing.
mapfile -t wanted < <(cat scripts/debian-packages.txt bench/debian-packages.txt | grep -v '^\s*#' | grep -v '^\s*$')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages of the tools and the browser tests (locked versions; never a browser download).
for dir in tools tests/e2e; do
  if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
done

# The test suite runs on the Debug build (KELTO_BUILD_TYPE overrides it; benchmarks build
# their own Release tree).
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KELTO_BUILD_TYPE:-Debug}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
