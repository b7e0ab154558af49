#!/usr/bin/env bash
# The side-by-side streaming benchmark: builds the pion reference sender (offline, into the
# build folder) and runs stream_bench --versus with it and with the real kelto-desk-core of the
# build folder (driven by core_sender.mjs). Without Go or pion, or without Node's ws package or
# the core, it says so on standard error and leaves that sender out.
#
#   bench/stream/versus.sh BUILD-DIR [--quick] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:?usage: bench/stream/versus.sh BUILD-DIR [--quick] [--runs N]}"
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
core="$build/bin/kelto-desk-core"
if [[ ! -x "$core" ]]; then
  echo "versus.sh: core skipped: no $core" >&2
elif ! command -v node >/dev/null || [[ ! -d tools/node_modules/ws ]]; then
  echo "versus.sh: core skipped: Node.js or tools/node_modules/ws missing ('npm ci' in tools)" >&2
else
  args+=(--core-sender "$PWD/bench/stream/core_sender.mjs" --core "$(realpath "$core")")
fi
exec "$build/bin/stream_bench" --versus "${args[@]}" "$@"
