#!/usr/bin/env bash
# The side-by-side streaming benchmark: builds the pion reference sender (offline, into the
# build folder) and runs stream_bench --versus with it. Without Go or pion it says so on
# standard error and runs our sender and the floor alone.
#
#   bench/stream/versus.sh BUILD-DIR [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:?usage: bench/stream/versus.sh BUILD-DIR [--quick]}"
shift
pion="$build/bench/stream/pion-sender"
args=()
status=0
bench/stream/pion_sender/build.sh "$pion" >&2 || status=$?
if [[ $status == 0 ]]; then
  args+=(--pion-sender "$(cd "$(dirname "$pion")" && pwd)/$(basename "$pion")")
elif [[ $status != 77 ]]; then
  echo "versus.sh: the pion sender did not build" >&2
  exit "$status"
fi
exec "$build/bin/stream_bench" --versus "${args[@]}" "$@"
