#!/usr/bin/env bash
# Builds the pion viewer (pion_viewer/main.go) offline, in GOPATH mode, against the Go sources
# that Debian's golang-github-pion-webrtc.v3-dev installs under /usr/share/gocode. Nothing is
# fetched. Usage: build_pion_viewer.sh <output binary>. Exits 77 (skipped) when Go or pion is
# not installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
gocode=/usr/share/gocode
if ! command -v go >/dev/null || [ ! -f "$gocode/src/github.com/pion/webrtc/go.mod" ]; then
  echo "skipped: install golang-go and golang-github-pion-webrtc.v3-dev (scripts/debian-packages.txt)"
  exit 77
fi
work="$(dirname "$out")/pion-viewer-build"
src="$work/gopath/src/kelto/pionviewer"
rm -rf "$work/gopath"
mkdir -p "$src" "$work/cache"
cp "$here/pion_viewer/main.go" "$src/"
# A go.mod beside the program lets GOPATH mode resolve the ".../v3" import path to the
# directory Debian installs without that suffix (the go command's minimal module
# compatibility); it is only looked at, never used to fetch.
printf 'module kelto/pionviewer\n\ngo 1.19\n' > "$src/go.mod"
cd "$src"
env GO111MODULE=off GOPATH="$work/gopath:$gocode" GOCACHE="$work/cache" GOFLAGS= GOPROXY=off \
  GOTOOLCHAIN=local go build -o "$out" .
echo "built $out"
