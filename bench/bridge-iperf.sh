#!/usr/bin/env bash
# iperf3 TCP and UDP through two driver instances (`gbe8sim bridge` between
# two TAP devices, one network namespace each), then the same iperf3 over a
# plain veth pair, in one run; prints both and their ratio.
#
#   bench/bridge-iperf.sh GBE8SIM [SECONDS]
#
# Needs root, /dev/net/tun, network namespaces and iperf3; without any of
# them it says which and exits 77.
set -uo pipefail
gbe8sim="$1"
seconds="${2:-3}"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces, TAP and veth devices"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine"
for tool in ip iperf3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

id="$$"
ns1="g8pa$id"; ns2="g8pb$id"; ns3="g8pc$id"; ns4="g8pd$id"
tap1="g8pa$id"; tap2="g8pb$id"
log="$(mktemp)"
bridge_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill -TERM "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  for ns in "$ns1" "$ns2" "$ns3" "$ns4"; do ip netns del "$ns" 2>/dev/null; done
  rm -f "$log"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; cat "$log"; exit 1; }
for ns in "$ns1" "$ns2" "$ns3" "$ns4"; do
  ip netns add "$ns" 2>/dev/null || skip "cannot create network namespaces here"
done

# Mbit/s the receiver saw: iperf3 from namespace $1 to address $2, extra options after.
rate() {
  local from="$1" to="$2" server="$3"
  shift 3
  ip netns exec "$server" iperf3 -s -1 -D -B "$to" || return 1
  sleep 0.5
  ip netns exec "$from" iperf3 -c "$to" -t "$seconds" -f m "$@" | awk '/receiver/ {print $7}'
}

"$gbe8sim" bridge --tap "$tap1" --tap "$tap2" >"$log" 2>&1 &
bridge_pid=$!
for _ in $(seq 100); do
  grep -q "bridge: running" "$log" && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "bridge: running" "$log" || fail "the bridge did not start"
ip link set "$tap1" netns "$ns1" && ip link set "$tap2" netns "$ns2" || fail "cannot move the TAPs"
ip -n "$ns1" addr add 10.88.0.1/24 dev "$tap1"
ip -n "$ns2" addr add 10.88.0.2/24 dev "$tap2"
ip -n "$ns1" link set "$tap1" up
ip -n "$ns2" link set "$tap2" up
ip netns exec "$ns1" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null || fail "no ping through the bridge"
bridge_tcp="$(rate "$ns1" 10.88.0.2 "$ns2")"
bridge_udp="$(rate "$ns1" 10.88.0.2 "$ns2" -u -b 0)"
kill -INT "$bridge_pid"
wait "$bridge_pid"
status=$?
bridge_pid=""
[ "$status" -eq 0 ] || fail "gbe8sim bridge exited with $status"

ip link add "veth$id" netns "$ns3" type veth peer name "vpeer$id" netns "$ns4" || fail "cannot create a veth pair"
ip -n "$ns3" addr add 10.89.0.1/24 dev "veth$id"
ip -n "$ns4" addr add 10.89.0.2/24 dev "vpeer$id"
ip -n "$ns3" link set "veth$id" up
ip -n "$ns4" link set "vpeer$id" up
sleep 0.5
veth_tcp="$(rate "$ns3" 10.89.0.2 "$ns4")"
veth_udp="$(rate "$ns3" 10.89.0.2 "$ns4" -u -b 0)"

[ -n "$bridge_tcp" ] && [ -n "$bridge_udp" ] && [ -n "$veth_tcp" ] && [ -n "$veth_udp" ] || fail "iperf3 reported no rate"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
echo "bridge tcp $bridge_tcp veth $veth_tcp ratio $(ratio "$bridge_tcp" "$veth_tcp")"
echo "bridge udp $bridge_udp veth $veth_udp ratio $(ratio "$bridge_udp" "$veth_udp")"
