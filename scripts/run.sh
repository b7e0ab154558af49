#!/usr/bin/env bash
# Runs a complete local support session on this machine:
#   - installs what is missing and builds (scripts/setup.sh);
#   - without a display (or with --open), starts an Xvfb desktop with a terminal and a clock on
#     it, the desktop the core captures;
#   - starts the local signalling service with the technician's viewer page on 127.0.0.1;
#   - starts the development UI shell, which runs kelto-desk-core and shows its status, the
#     session code, the technician, approvals, chat and file offers (type "h" for its commands).
# Ctrl-C stops everything.
#
# Options: --open        also open the viewer in Chromium, joined to the session as soon as its
#                        code is known. The browser never shares the captured desktop (the
#                        viewer would film itself): it goes on the display in use, and the
#                        desktop on an Xvfb of its own; without a display, both get an Xvfb.
#                        As root the whole session then runs in a private network namespace
#                        with only the loopback interface, so no packet can leave the machine
#          --auto-approve approve every technician without asking
#          --no-build    skip scripts/setup.sh
# Environment: KELTO_SIGNAL_PORT (default 8790), KELTO_BUILD_DIR (default build), KELTO_DOWNLOADS
# (where accepted files are saved; default ~/Downloads), KELTO_CHROMIUM (the browser of --open;
# default chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

open_viewer=0
auto=()
build=1
for arg in "$@"; do
  case "$arg" in
    --open) open_viewer=1 ;;
    --auto-approve) auto=(--auto-approve) ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

build_dir=${KELTO_BUILD_DIR:-build}
port=${KELTO_SIGNAL_PORT:-8790}
downloads=${KELTO_DOWNLOADS:-$HOME/Downloads}

if [ -z "${KELTO_DEMO_INSIDE:-}" ]; then
  if ((build)); then
    scripts/setup.sh "$build_dir"
  fi
  # With --open and root rights, continue in a network namespace that has only loopback.
  if ((open_viewer)) && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    echo "run.sh: running in a private network namespace (loopback only)"
    exec env KELTO_DEMO_INSIDE=1 unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$0" "$@"
  fi
fi

missing=()
for tool in node ffmpeg xclip; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null 2>&1 && missing+=("Xvfb (package xvfb)")
if ((${#missing[@]})); then
  echo "run.sh: missing ${missing[*]}; run scripts/setup.sh (it installs scripts/debian-packages.txt)" >&2
  exit 1
fi
for bin in kelto-desk-core kelto-input; do
  if [ ! -x "$build_dir/bin/$bin" ]; then
    echo "run.sh: $build_dir/bin/$bin is missing; build first (scripts/setup.sh $build_dir)" >&2
    exit 1
  fi
done
if [ ! -d tools/node_modules/ws ]; then
  echo "run.sh: the npm packages of tools/ are missing; run scripts/setup.sh" >&2
  exit 1
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts Xvfb with a screen of size $1 on the first free display from :90 on and sets
# xvfb_display to it. A display whose lock or socket file exists counts as in use (Xvfb's own
# choice, -displayfd, misses a server outside our network namespace and replaces its socket).
# It runs in its own session, so that Ctrl-C reaches the UI shell first and the core ends its
# session while the display is still there; cleanup stops it after.
start_xvfb() {
  local n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  setsid Xvfb ":$n" -screen 0 "$1x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then
    echo "run.sh: Xvfb did not start on :$n" >&2
    exit 1
  fi
  xvfb_display=":$n"
}

# The viewer's browser goes on the display in use; the desktop it shows must be another one.
viewer_display=${DISPLAY:-}

# A desktop when there is none, or when the display in use is the viewer's: Xvfb with a terminal
# and a clock (frames change every second).
if [ -z "${DISPLAY:-}" ] || ((open_viewer)); then
  start_xvfb 1280x720
  export DISPLAY=$xvfb_display
  echo "run.sh: started an Xvfb desktop on $DISPLAY (1280x720)"
  if command -v xterm >/dev/null 2>&1; then
    setsid xterm -geometry 100x30+40+40 -title "Kelto Desk demo" >/dev/null 2>&1 &
    pids+=($!)
  fi
  if command -v xclock >/dev/null 2>&1; then
    setsid xclock -geometry 200x200-40+40 -update 1 >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

# The viewer: demo.js starts Chromium once the session code is known, joined to that session.
viewer=()
if ((open_viewer)); then
  if [ -z "$viewer_display" ]; then
    # No screen here: the browser gets an Xvfb of its own (look at it with a VNC server on that
    # display, or take a picture: ffmpeg -f x11grab -video_size 1400x850 -i <display>
    # -frames:v 1 viewer.png).
    start_xvfb 1400x850
    viewer_display=$xvfb_display
    echo "run.sh: started an Xvfb display for the viewer's browser on $viewer_display (1400x850)"
  fi
  viewer=(--open-viewer "$viewer_display")
fi

echo "run.sh: desktop $DISPLAY; viewer on http://127.0.0.1:$port/ (open it in Chromium started with"
echo "        --allow-loopback-in-peer-connection, or use --open); Ctrl-C stops everything"
# In the foreground: it reads the commands typed here, and Ctrl-C reaches it directly.
set +e
node tools/demo/demo.js --port "$port" --core "$build_dir/bin/kelto-desk-core" \
  --input "$root/$build_dir/bin/kelto-input" --downloads "$downloads" "${auto[@]}" "${viewer[@]}"
status=$?
set -e
exit "$status"
