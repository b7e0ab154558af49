#!/usr/bin/env bash
# The peak resident memory of the real kelto-desk-core during a whole session: runs the demo
# session test (tests/demo/demo_e2e.js: viewer in headless Chromium, screen video, clipboard,
# a file, every socket on loopback) with the binaries of a build folder, and follows the
# core's VmHWM until it exits. Prints one JSON line; exits 77 when the test is skipped.
#
#   bench/stream/core_session_rss.sh [BUILD_DIR]     (default build-stream)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-stream}"
core="$(realpath "$build/bin/kelto-desk-core")"
input="$(realpath "$build/bin/kelto-input")"
samples="$(mktemp)"
trap 'rm -f "$samples"' EXIT

# Follows every core started from this binary (at most 5 minutes).
follow() {
  local deadline=$((SECONDS + 300))
  while ((SECONDS < deadline)); do
    for pid in $(pgrep -x kelto-desk-core || true); do
      [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$core" ]] || continue
      while [[ -r "/proc/$pid/status" ]] && ((SECONDS < deadline)); do
        awk '/^VmHWM:/{print $2}' "/proc/$pid/status" 2>/dev/null >> "$samples" || break
        sleep 0.05
      done
    done
    sleep 0.05
  done
}
follow &
follower=$!
status=0
KELTO_DEMO_EXPECT_VIDEO=1 KELTO_DEMO_EXPECT_FILES=1 \
  tests/e2e/run_isolated.sh tests/demo/demo_e2e.js "$core" "$input" >&2 || status=$?
sleep 0.2
kill "$follower" 2>/dev/null || true
wait "$follower" 2>/dev/null || true
if ((status != 0)); then exit "$status"; fi
peak_kib="$(sort -n "$samples" | tail -1)"
[[ -n "$peak_kib" ]] || { echo "the core's memory was not seen" >&2; exit 1; }
awk -v kib="$peak_kib" 'BEGIN { printf "{\"name\":\"core_session_peak_rss\",\"value\":%.1f,\"unit\":\"MiB\",\"target\":\"< 40 MB\",\"lower_is_better\":true}\n", kib / 1024 }'
