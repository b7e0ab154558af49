#!/usr/bin/env bash
# Builds the pion reference sender (main.go beside this script) offline, in GOPATH mode,
# against the Go sources that Debian's golang-github-pion-webrtc.v3-dev installs under
# /usr/share/gocode. Nothing is fetched. Usage: build.sh <output binary>. Exits 77 (skipped)
# when Go or pion is not installed. The build is reused while main.go is unchanged.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
gocode=/usr/share/gocode
if ! command -v go >/dev/null || [ ! -f "$gocode/src/github.com/pion/webrtc/go.mod" ]; then
  echo "pion sender skipped: install golang-go and golang-github-pion-webrtc.v3-dev (scripts/debian-packages.txt)" >&2
  exit 77
fi
if [ -x "$out" ] && [ "$out" -nt "$here/main.go" ]; then
  exit 0
fi
mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
work="$(dirname "$out")/pion-sender-build"
src="$work/gopath/src/kelto/pionsender"
rm -rf "$work/gopath"
mkdir -p "$src" "$work/cache"
cp "$here/main.go" "$src/"
# A go.mod beside the program lets GOPATH mode resolve the ".../v3" import path to the
# directory Debian installs without that suffix (the go command's minimal module
# compatibility); it is only looked at, never used to fetch.
printf 'module kelto/pionsender\n\ngo 1.19\n' > "$src/go.mod"
cd "$src"
env GO111MODULE=off GOPATH="$work/gopath:$gocode" GOCACHE="$work/cache" GOFLAGS= GOPROXY=off \
  GOTOOLCHAIN=local nice -n 19 go build -o "$out" .
echo "built $out" >&2
