#!/usr/bin/env bash
# iperf3 TCP and UDP through two driver instances (`gbe8sim bridge` between
# two TAP devices, one network namespace each), then the same through the
# trivial TAP copier (gbe8_tap_copier: the ceiling of anything that uses TAP
# here) and over a plain veth pair, in one run; also the idle ping round trip
# through the bridge and through the copier, the frames UDP at unlimited rate
# lost inside gbe8sim (receive drops of the simulated controllers and failed
# sends), and TCP through a bridge of two 100 Mb/s variants, which the wire
# must hold to its speed. The bridge's wire is clocked, so its TCP is set
# beside what a gigabit wire can carry; what the emulation itself carries is
# TCP through a bridge with an unclocked wire, set beside the copier. Prints
# each and their ratios.
#
#   bench/bridge-iperf.sh GBE8SIM [SECONDS] [COPIER]
#
# Needs root, /dev/net/tun, network namespaces and iperf3; without any of
# them it says which and exits 77.
set -uo pipefail
gbe8sim="$1"
seconds="${2:-3}"
copier="${3:-$(dirname "$gbe8sim")/../../bench/gbe8_tap_copier}"
skip() { echo "SKIPPED: $*"; exit 77; }
. "$(dirname "$0")/../scripts/bridge-run.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces, TAP and veth devices"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine"
for tool in ip iperf3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The bridge and the copier run under real-time scheduling where the host
# allows it: the bridge's wire runs on the host's clock, and on a loaded host
# a thread of the emulated machine that is due (the device's timer, the
# processor that refills the transmit ring of 128 frames, 1.6 ms of wire)
# can otherwise wait longer than the ring lasts, and the wire idles. The
# copier gets the same, so that the two compare alike.
SCHEDULER=""
chrt -f 1 true 2>/dev/null && SCHEDULER="chrt -f 1"

id="$$"
ns1="g8pa$id"; ns2="g8pb$id"; ns3="g8pc$id"; ns4="g8pd$id"
tap1="g8pa$id"; tap2="g8pb$id"
log="$(mktemp)"
copier_log="$(mktemp)"
bridge_pid=""
copier_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill -TERM "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  [ -n "$copier_pid" ] && kill -TERM "$copier_pid" 2>/dev/null && wait "$copier_pid" 2>/dev/null
  for ns in "$ns1" "$ns2" "$ns3" "$ns4"; do ip netns del "$ns" 2>/dev/null; done
  rm -f "$log" "$copier_log"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; cat "$log"; exit 1; }
for ns in "$ns1" "$ns2" "$ns3" "$ns4"; do
  ip netns add "$ns" 2>/dev/null || skip "cannot create network namespaces here"
done

# Mbit/s the receiver saw (to a thousandth, from iperf3's JSON): iperf3 from
# namespace $1 to address $2 served in namespace $3, extra options after.
rate() {
  local from="$1" to="$2" server="$3"
  shift 3
  ip netns exec "$server" iperf3 -s -1 -D -B "$to" || return 1
  sleep 0.5
  ip netns exec "$from" iperf3 -c "$to" -t "$seconds" --json --get-server-output "$@" | python3 -c "$receiver_rate"
}
# What the receiving server counted in its own whole seconds, leaving out the
# omitted ones (slow start, and the caches and threads of whatever carries it
# warming up) and the last part of a second, in which only what was still in
# flight as the sender stopped arrives; where the server sent no figures, the
# client's total of what was received.
receiver_rate='
import json, sys
run = json.load(sys.stdin)
whole = [i["sum"] for i in run.get("server_output_json", {}).get("intervals", [])
         if not i["sum"].get("omitted") and i["sum"]["seconds"] >= 0.5]
if whole:
    print("%.3f" % (sum(i["bytes"] for i in whole) * 8 / sum(i["seconds"] for i in whole) / 1e6))
else:
    print("%.3f" % (run["end"]["sum_received"]["bits_per_second"] / 1e6))
'
# TCP's steady state, on every path alike: the server's whole seconds after
# the first; UDP at unlimited rate has no ramp. TCP runs with a loss-based
# congestion control (cubic) where the host has one, which keeps a queue in
# front of the link as any bulk transfer does: whether the bridge keeps the
# wire busy is what is measured. BBR keeps that queue near empty by design,
# so every stall of a shared host (of either TCP end, of the emulation, of
# the host's own softirq threads) showed as idle wire, and its probing of the
# round trip cost a tenth of a second's rate every ten seconds.
tcp_control=""
grep -qw cubic /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null && tcp_control="-C cubic"
# shellcheck disable=SC2086 # no control, or the option and its value
tcp_rate() { rate "$@" -O 1 $tcp_control; }
udp_rate() { rate "$@" -u -b 0; }
# Each of $3 idle round trips in ms, one a line, from namespace $1 to address $2.
ping_times() {
  ip netns exec "$1" ping -c "$3" -i 0.1 -W 2 "$2" | sed -n 's/.* time=\([0-9.]*\) ms$/\1/p'
}
# The mean and the median of the numbers on stdin, one a line.
mean() {
  awk 'NF { n++; s += $1 } END { if (n) printf "%.4f", s / n }'
}
median() {
  grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# The copier between two TAPs of its own runs from the start, beside the
# bridge, so that the two idle round trips can be taken in turns.
tap3="g8pc$id"; tap4="g8pd$id"
if [ -x "$copier" ]; then
  # shellcheck disable=SC2086 # the scheduler's words are separate arguments
  ${SCHEDULER} "$copier" "$tap3" "$tap4" >"$copier_log" 2>&1 &
  copier_pid=$!
  wait_until_running "$copier_pid" "$copier_log" "copier: running" || fail "the copier did not start"
  place "$tap3" "$ns3" 10.90.0.1 && place "$tap4" "$ns4" 10.90.0.2 || fail "cannot move the copier's TAPs"
  ip netns exec "$ns3" ping -c 3 -i 0.2 -W 2 10.90.0.2 >/dev/null || fail "no ping through the copier"
fi
start_bridge "$gbe8sim" "$log" "$tap1" "$tap2" || fail "the bridge did not start"
place "$tap1" "$ns1" 10.88.0.1 && place "$tap2" "$ns2" 10.88.0.2 || fail "cannot move the TAPs"
ip netns exec "$ns1" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null || fail "no ping through the bridge"
# Idle round trips through the bridge and through the copier, 40 each in
# turns of 8, so that both meet the same load of a shared host: the mean of
# each, as ping gives it, and the median beside it, which one stall of the
# host does not move.
bridge_times=""; copier_times=""
for _ in 1 2 3 4 5; do
  bridge_times+="$(ping_times "$ns1" 10.88.0.2 8)"$'\n'
  [ -n "$copier_pid" ] && copier_times+="$(ping_times "$ns3" 10.90.0.2 8)"$'\n'
done
bridge_rtt="$(printf '%s' "$bridge_times" | mean)"
copier_rtt="$(printf '%s' "$copier_times" | mean)"
bridge_rtt_median="$(printf '%s' "$bridge_times" | median)"
copier_rtt_median="$(printf '%s' "$copier_times" | median)"
bridge_tcp="$(tcp_rate "$ns1" 10.88.0.2 "$ns2")"
bridge_udp="$(udp_rate "$ns1" 10.88.0.2 "$ns2")"
stop_bridge || fail "gbe8sim bridge exited with $?"
# Frames lost inside gbe8sim over the whole run: what the controllers dropped
# on receive for want of a buffer or FIFO room, and sends that failed.
# (The table at the end; the running rates repeat the same counts.)
bridge_lost="$(grep -v 'on average' "$log" | grep -o 'no buffer [0-9]*\|FIFO overflow [0-9]*\|[0-9]* sends failed' |
  grep -o '[0-9]*' | awk '{ n += $1 } END { print n + 0 }')"

# A pair of 100 Mb/s variants: TCP may not go faster than their wire.
tap5="g8pe$id"; tap6="g8pf$id"
start_bridge "$gbe8sim" "$log" "$tap5" "$tap6" --variant FE-0E,FE-1E || fail "the 100 Mb/s bridge did not start"
place "$tap5" "$ns1" 10.88.0.1 && place "$tap6" "$ns2" 10.88.0.2 || fail "cannot move the 100 Mb/s bridge's TAPs"
ip netns exec "$ns1" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null || fail "no ping through the 100 Mb/s bridge"
fe_tcp="$(tcp_rate "$ns1" 10.88.0.2 "$ns2")"
stop_bridge || fail "the 100 Mb/s gbe8sim bridge exited with $?"

# The emulation's own capacity: the same gigabit pair with nothing to clock the wire.
tap7="g8pg$id"; tap8="g8ph$id"
start_bridge "$gbe8sim" "$log" "$tap7" "$tap8" --wire unclocked || fail "the unclocked bridge did not start"
place "$tap7" "$ns1" 10.88.0.1 && place "$tap8" "$ns2" 10.88.0.2 || fail "cannot move the unclocked bridge's TAPs"
ip netns exec "$ns1" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null || fail "no ping through the unclocked bridge"
unclocked_tcp="$(tcp_rate "$ns1" 10.88.0.2 "$ns2")"
stop_bridge || fail "the unclocked gbe8sim bridge exited with $?"

# The copier's own rates; its TAPs go with it.
copier_tcp=""; copier_udp=""
if [ -n "$copier_pid" ]; then
  copier_tcp="$(tcp_rate "$ns3" 10.90.0.2 "$ns4")"
  copier_udp="$(udp_rate "$ns3" 10.90.0.2 "$ns4")"
  kill -TERM "$copier_pid"; wait "$copier_pid"; copier_pid=""
fi

ip link add "veth$id" netns "$ns3" type veth peer name "vpeer$id" netns "$ns4" || fail "cannot create a veth pair"
ip -n "$ns3" addr add 10.89.0.1/24 dev "veth$id"
ip -n "$ns4" addr add 10.89.0.2/24 dev "vpeer$id"
ip -n "$ns3" link set "veth$id" up
ip -n "$ns4" link set "vpeer$id" up
sleep 0.5
veth_tcp="$(tcp_rate "$ns3" 10.89.0.2 "$ns4")"
veth_udp="$(udp_rate "$ns3" 10.89.0.2 "$ns4")"

[ -n "$bridge_tcp" ] && [ -n "$bridge_udp" ] && [ -n "$unclocked_tcp" ] && [ -n "$veth_tcp" ] && [ -n "$veth_udp" ] || fail "iperf3 reported no rate"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
echo "bridge tcp $bridge_tcp veth $veth_tcp ratio $(ratio "$bridge_tcp" "$veth_tcp")"
echo "bridge udp $bridge_udp veth $veth_udp ratio $(ratio "$bridge_udp" "$veth_udp")"
echo "lost inside gbe8sim $bridge_lost"
echo "scheduling ${SCHEDULER:-normal}"
echo "tcp congestion control ${tcp_control#-C }"
# TCP's most over a gigabit wire: a full segment's 1448 bytes of payload
# (1500 less IP and TCP headers with timestamps) in the 1538 byte times of
# its frame with preamble, FCS and gap.
wire_limit="$(awk 'BEGIN { printf "%.3f", 1000 * 1448 / 1538 }')"
echo "wire tcp $bridge_tcp limit $wire_limit ratio $(ratio "$bridge_tcp" "$wire_limit")"
[ -n "$fe_tcp" ] && echo "fe tcp $fe_tcp link 100 ratio $(ratio "$fe_tcp" 100)"
if [ -n "$copier_tcp" ]; then
  echo "copier tcp $copier_tcp unclocked $unclocked_tcp ratio $(ratio "$unclocked_tcp" "$copier_tcp")"
  echo "copier udp $copier_udp bridge $bridge_udp ratio $(ratio "$bridge_udp" "$copier_udp")"
  echo "ping bridge $bridge_rtt copier $copier_rtt ratio $(ratio "$bridge_rtt" "$copier_rtt")" \
    "median bridge $bridge_rtt_median copier $copier_rtt_median ratio $(ratio "$bridge_rtt_median" "$copier_rtt_median")"
fi
