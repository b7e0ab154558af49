#!/usr/bin/env bash
# Click to photon through a shaped link: the viewer's Chromium in one network namespace, the
# signalling service, the core, Xvfb, ffmpeg, x11vnc and websockify in another, and between them
# a link shaped in user space (this kernel has no netem): in a third namespace each side's veth
# is bridged to a tap device, vde_switch serves tap A and wirefilter joins the switch to tap B,
# limiting the bandwidth and adding delay and loss in both directions. For each link the script
# measures the round trip (ping) and the throughput (a TCP transfer) through it, then runs
# click_to_photon.js in the core's namespace with Chromium started in the viewer's, for our path
# and x11vnc + noVNC. Everything is removed on exit, whatever the exit.
#
#   bench/click_to_photon/shaped_link.sh BUILD [--quick] [--clicks N] [--links NAME,...]
#       [-- more click_to_photon.js options]
#
# Links (bandwidth, round trip, loss; the delay is half the round trip each way):
#   4mbit_40ms: 4 Mbit/s, 40 ms, 0.5 % loss each way;  1mbit_80ms: 1 Mbit/s, 80 ms, no loss.
# Needs root (namespaces, taps), vde-switch and vde-wirefilter (bench/debian-packages.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

build=${1:?usage: shaped_link.sh BUILD [--quick] [--clicks N] [--links NAME,...] [-- options]}
shift
clicks=60
[[ ${KELTO_BENCH_QUICK:-} == 1 ]] && clicks=20
links=4mbit_40ms,1mbit_80ms
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) clicks=20; shift ;;
    --clicks) clicks="$2"; shift 2 ;;
    --links) links="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

skip() { echo "skipped: $*" >&2; exit 77; }
[[ $(id -u) == 0 ]] || skip "needs root for the network namespaces and tap devices"
for tool in vde_switch wirefilter ip ping; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (bench/debian-packages.txt)"
done
[[ -e /dev/net/tun ]] || skip "no /dev/net/tun for the tap devices"

# name -> "bytes per second:delay each way in ms:loss % each way"
declare -A shape=(
  [4mbit_40ms]="500000:20:0.5"
  [1mbit_80ms]="125000:40:0"
)

tag=$$
core_ns=kc2p-core-$tag
viewer_ns=kc2p-viewer-$tag
link_ns=kc2p-link-$tag
work=$(mktemp -d /tmp/kelto-shaped-link-XXXXXX)
core_ip=10.231.0.1
viewer_ip=10.231.0.2

in_core() { ip netns exec "$core_ns" "$@"; }
in_viewer() { ip netns exec "$viewer_ns" "$@"; }
in_link() { ip netns exec "$link_ns" "$@"; }

# The wirefilter (its whole process group: the shell, sleep and wirefilter) and the vde_switch
# of the current link, by their pid files.
stop_link() {
  if [[ -s $work/wirefilter.pid ]]; then kill -- "-$(cat "$work/wirefilter.pid")" 2>/dev/null || true; fi
  if [[ -s $work/switch.pid ]]; then kill "$(cat "$work/switch.pid")" 2>/dev/null || true; fi
  rm -f "$work/wirefilter.pid" "$work/switch.pid"
}

# Every process left in the namespaces is one this script started (a run cut short leaves the
# benchmark, its core and its browser there): they end before the namespaces go.
teardown() {
  stop_link
  for ns in "$core_ns" "$viewer_ns" "$link_ns"; do
    mapfile -t left < <(ip netns pids "$ns" 2>/dev/null)
    if ((${#left[@]})); then kill "${left[@]}" 2>/dev/null || true; fi
  done
  for ns in "$core_ns" "$viewer_ns" "$link_ns"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT TERM

ip netns add "$core_ns"
ip netns add "$viewer_ns"
ip netns add "$link_ns"
for ns in "$core_ns" "$viewer_ns" "$link_ns"; do ip -n "$ns" link set lo up; done
# Each side's veth, its other end in the link's namespace.
ip link add c0 netns "$core_ns" type veth peer name c1 netns "$link_ns"
ip link add v0 netns "$viewer_ns" type veth peer name v1 netns "$link_ns"
ip -n "$core_ns" addr add "$core_ip/24" dev c0
ip -n "$viewer_ns" addr add "$viewer_ip/24" dev v0
ip -n "$core_ns" link set c0 up
ip -n "$viewer_ns" link set v0 up
# The taps and bridges: c1 + A on one bridge, v1 + B on the other; only the filter joins them.
for t in A B; do in_link ip tuntap add dev "tap$t" mode tap; done
in_link ip link add brc type bridge
in_link ip link add brv type bridge
in_link ip link set c1 master brc
in_link ip link set tapA master brc
in_link ip link set v1 master brv
in_link ip link set tapB master brv
for d in c1 v1 tapA tapB brc brv; do in_link ip link set "$d" up; done
# Static neighbour entries: an ARP request lost on a lossy link would delay the first packets.
core_mac=$(ip -n "$core_ns" -br link show c0 | awk '{print $3}')
viewer_mac=$(ip -n "$viewer_ns" -br link show v0 | awk '{print $3}')
ip -n "$core_ns" neigh replace "$viewer_ip" lladdr "$viewer_mac" dev c0 nud permanent
ip -n "$viewer_ns" neigh replace "$core_ip" lladdr "$core_mac" dev v0 nud permanent

# Chromium as Playwright starts it, in the viewer's namespace (its pipes are not sockets).
cat >"$work/chromium" <<EOF
#!/bin/sh
exec ip netns exec $viewer_ns ${KELTO_CHROMIUM:-/usr/bin/chromium} "\$@"
EOF
chmod +x "$work/chromium"

# Starts the switch and the filter for one link; waits until a ping crosses it.
start_link() {
  local bw=$1 delay=$2 loss=$3
  local sock=$work/switch
  rm -rf "$sock"
  in_link vde_switch --daemon --hub --tap tapA --sock "$sock" --pidfile "$work/switch.pid" \
    </dev/null >"$work/switch.log" 2>&1
  for _ in $(seq 50); do [[ -S $sock/ctl ]] && break; sleep 0.1; done
  # wirefilter reads its standard input and ends with it, hence the endless sleep before it.
  in_link setsid -f sh -c "echo \$\$ >'$work/wirefilter.pid'; sleep infinity | exec wirefilter \
    -v '$sock:tap://tapB' -b $bw -d $delay -l $loss" </dev/null >"$work/wirefilter.log" 2>&1
  for _ in $(seq 50); do
    in_viewer ping -c 1 -W 1 "$core_ip" >/dev/null 2>&1 && return 0
  done
  echo "shaped_link: the link does not carry a ping; wirefilter says: $(cat "$work/wirefilter.log")" >&2
  return 1
}

# The round trip and the loss (400 pings 10 ms apart: a loss of 0.5 % each way loses about 1 %
# of them) and the throughput from the core's side to the viewer's (a TCP transfer of 4 seconds
# at the link's rate), on standard error.
measure_link() {
  local name=$1 bytes=$2
  local rtt
  rtt=$(in_viewer ping -c 400 -i 0.01 -q "$core_ip" | tail -2 | tr '\n' ' ')
  local port=5201
  in_viewer node -e "
    const s = require('net').createServer((c) => { let n = 0; const t0 = process.hrtime.bigint();
      c.on('data', (d) => { n += d.length; }); c.on('end', () => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        console.log(n + ' bytes in ' + ms.toFixed(0) + ' ms: ' + (n * 8 / ms / 1000).toFixed(2) + ' Mbit/s'); s.close(); }); });
    s.listen($port, '$viewer_ip');
    setTimeout(() => { console.log('no transfer within 30 s'); process.exit(0); }, 30000).unref();" \
    >"$work/throughput" 2>&1 &
  local sink=$!
  sleep 0.5
  in_core node -e "
    const c = require('net').connect($port, '$viewer_ip', () => { c.end(Buffer.alloc($bytes)); });" || true
  wait "$sink" || true
  echo "shaped_link: $name: ping $rtt; core to viewer: $(cat "$work/throughput")" >&2
}

status=0
IFS=, read -r -a chosen <<<"$links"
for name in "${chosen[@]}"; do
  [[ -n ${shape[$name]:-} ]] || { echo "unknown link: $name (${!shape[*]})" >&2; exit 2; }
  IFS=: read -r bw delay loss <<<"${shape[$name]}"
  start_link "$bw" "$delay" "$loss"
  measure_link "$name" $((bw * 4))
  echo "shaped_link: $name, $clicks clicks per path (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  # In the background, so that a signal reaches the traps at once (bash runs them only after a
  # foreground command); the teardown then ends the benchmark with its namespaces.
  KELTO_CHROMIUM=$work/chromium in_core node "$root/bench/click_to_photon/click_to_photon.js" \
    --clicks "$clicks" --sizes 1280x720 --fps 15,30 --click-timeout 30000 \
    --link-address "$core_ip" --tag "link_$name" "${extra[@]}" \
    "$build/bin/kelto-desk-core" "$build/bin/kelto-input" &
  wait "$!" || status=$?
  # The round trip once more, after the clicks: it grows when the processors are busy.
  echo "shaped_link: $name after the clicks: ping $(in_viewer ping -c 10 -i 0.2 -q "$core_ip" | tail -1)" >&2
  stop_link
done
exit "$status"
