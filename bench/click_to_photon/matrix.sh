#!/usr/bin/env bash
# Click to photon over the whole matrix: 15, 30 and 60 fps, VP8 and H.264 (one codec offered),
# 1280x720 and 1920x1080, a still and a busy screen, on clean loopback and through the two shaped
# links, each cell beside x11vnc + noVNC measured in the same run on the same display and link.
# Prints every cell's JSON lines (the figures of click_to_photon.js) and, at the end, one table
# per link with the stage budget of each cell (matrix_table.mjs; the same table is kept in the
# output folder as matrix.md).
#
#   bench/click_to_photon/matrix.sh BUILD [--quick] [--clicks N] [--link-clicks N]
#       [--links loopback,4mbit_40ms,1mbit_80ms] [--out DIR]
#
# --quick: clean loopback, 1280x720, both codecs, 30 and 60 fps, a still screen (about 3 minutes).
# --clicks: clicks per cell on loopback (default 50; --quick: 100); --link-clicks: through a shaped
# link (default 20: a click there takes up to seconds). The whole matrix takes about 40 minutes.
# A busy screen is not run through the 1 Mbit/s link: the stream starts at the configured
# 8 Mbit/s and the link's queue holds the data channel's handshake beyond the harness's 30 s.
# A cell that fails is reported on standard error and the matrix goes on; the exit status is
# then that of the last failure. The shaped links need root (shaped_link.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:?usage: matrix.sh BUILD [--quick] [--clicks N] [--link-clicks N] [--links L,...] [--out DIR]}
shift
quick=0
[[ ${KELTO_BENCH_QUICK:-} == 1 ]] && quick=1
clicks=
link_clicks=20
links=loopback,4mbit_40ms,1mbit_80ms
out=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --clicks) clicks="$2"; shift 2 ;;
    --link-clicks) link_clicks="$2"; shift 2 ;;
    --links) links="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [[ $quick == 1 ]]; then
  clicks=${clicks:-100}
  links=loopback sizes=(1280x720) fps=30,60 screens=(still)
else
  clicks=${clicks:-50}
  sizes=(1280x720 1920x1080) fps=15,30,60 screens=(still busy)
fi
if [[ -z $out ]]; then
  out=$(mktemp -d /tmp/kelto-click-matrix-XXXXXX)
else
  mkdir -p "$out"
fi
echo "matrix: cells in $out (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2

status=0
# One cell: a link, a screen, a codec and a size, all its frame rates and x11vnc + noVNC.
cell() {
  local link=$1 screen=$2 codec=$3 size=$4
  local name=${link}_${screen}_${codec}_${size}
  local opts=(--sizes "$size" --fps "$fps" --codec "$codec")
  [[ $screen == busy ]] && opts+=(--busy)
  echo "matrix: $name from $(date -u +%H:%M:%S) (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  local rc=0
  if [[ $link == loopback ]]; then
    tests/e2e/run_isolated.sh bench/click_to_photon/click_to_photon.js --clicks "$clicks" "${opts[@]}" \
      --click-timeout 30000 "$build/bin/kelto-desk-core" "$build/bin/kelto-input" \
      >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  else
    bench/click_to_photon/shaped_link.sh "$build" --clicks "$link_clicks" --links "$link" -- "${opts[@]}" \
      >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  fi
  grep '^{' "$out/$name.out" || true
  if [[ $rc != 0 ]]; then
    echo "matrix: $name failed ($rc): $(grep -m1 -i 'error\|timeout\|skipped' "$out/$name.err" || tail -1 "$out/$name.err")" >&2
    status=$rc
  fi
}

IFS=, read -r -a chosen <<<"$links"
for link in "${chosen[@]}"; do
  for screen in "${screens[@]}"; do
    if [[ $link == 1mbit_80ms && $screen == busy ]]; then
      echo "matrix: ${link}_busy not run: the busy screen's start does not fit the link (see above)" >&2
      continue
    fi
    for codec in vp8 h264; do
      for size in "${sizes[@]}"; do
        cell "$link" "$screen" "$codec" "$size"
      done
    done
  done
done
node bench/click_to_photon/matrix_table.mjs "$out" | tee "$out/matrix.md" >&2
echo "matrix: done $(date -u +%H:%M:%S) (load $(cut -d' ' -f1-3 /proc/loadavg)); cells in $out" >&2
exit "$status"
