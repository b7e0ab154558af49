#!/usr/bin/env bash
# Click to photon on a busy machine with a busy screen: stress-ng keeps every processor this
# script may use busy (nproc, so taskset narrows it), a quarter of the screen plays noise so that
# the stream runs at its full 8 Mbit/s, and the clicks go on for 30 minutes per codec (VP8, then
# H.264; 1 minute each with --quick). Prints the JSON lines of click_to_photon.js; its figures
# named ..._busy_... include the packets lost (target 0) and the encoder processes (target 1).
#
#   bench/click_to_photon/under_load.sh BUILD [--quick] [--minutes M]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:?usage: under_load.sh BUILD [--quick] [--minutes M]}
shift
minutes=30
[[ ${KELTO_BENCH_QUICK:-} == 1 ]] && minutes=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) minutes=1; shift ;;
    --minutes) minutes="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if ! command -v stress-ng >/dev/null; then
  echo "skipped: stress-ng is not installed (scripts/debian-packages.txt)" >&2
  exit 77
fi

stress-ng --cpu "$(nproc)" --timeout 0 >/dev/null 2>&1 &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT

for codec in vp8 h264; do
  tests/e2e/run_isolated.sh bench/click_to_photon/click_to_photon.js --sizes 1280x720 --fps 30 \
    --paths webrtc --busy --codec "$codec" --minutes "$minutes" --click-timeout 60000 \
    "$build/bin/kelto-desk-core" "$build/bin/kelto-input"
done
