#!/usr/bin/env bash
# Runs a local support session: sets up and builds, starts the local signalling service on
# 127.0.0.1, then starts kelto-desk-core as the UI shell would and shows its lines. Type
# command lines (JSON) on standard input; Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

port=${KELTO_SIGNAL_PORT:-8790}
node tools/signal-server/server.js "$port" &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
sleep 0.5

echo "Technician's viewer joins with: ws://127.0.0.1:$port/ws/viewer?code=<code shown below>"
TARVO_SERVER_HTTP="http://127.0.0.1:$port" \
TARVO_PANEL_ORIGIN="${TARVO_PANEL_ORIGIN:-http://127.0.0.1:9}" \
  build/bin/kelto-desk-core
