#!/usr/bin/env bash
# Linux talks to itself through two instances of the driver: two network
# namespaces, a TAP device in each, `gbe8sim bridge` between the TAPs. Ping
# both ways, an iperf3 TCP run (its throughput printed), the live figures
# (--stats lines, the table on SIGUSR2), a link flap during a ping that
# recovers and that Linux sees as the TAP's carrier going, and a clean
# shutdown with the verifier clean.
#
# Needs root, /dev/net/tun, network namespaces, ping and iperf3; without any
# of them it says which and exits 77 (ctest reports the test as skipped).
set -uo pipefail
gbe8sim="$1"
. "$(dirname "$0")/../../scripts/bridge-run.sh"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces and TAP devices"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine"
for tool in ip ping iperf3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

# Names of our own, so that runs side by side never meet.
id="$$"
ns1="gbe8a$id"; ns2="gbe8b$id"
tap1="g8a$id"; tap2="g8b$id"
log="$(mktemp)"
bridge_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill -TERM "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  ip netns del "$ns1" 2>/dev/null
  ip netns del "$ns2" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

ip netns add "$ns1" 2>/dev/null || skip "cannot create network namespaces here"
ip netns add "$ns2" || skip "cannot create network namespaces here"

fail() {
  echo "FAILED: $*"
  echo "---- gbe8sim bridge said:"
  cat "$log"
  exit 1
}

# gbe8sim creates both TAPs in this namespace; they move into the
# namespaces afterwards, still attached to it.
start_bridge "$gbe8sim" "$log" "$tap1" "$tap2" --stats 1 || fail "the bridge did not start"
place "$tap1" "$ns1" 10.88.0.1 || fail "cannot move $tap1"
place "$tap2" "$ns2" 10.88.0.2 || fail "cannot move $tap2"

ip netns exec "$ns1" ping -c 5 -i 0.2 -W 2 10.88.0.2 || fail "ping from $ns1 to $ns2"
ip netns exec "$ns2" ping -c 5 -i 0.2 -W 2 10.88.0.1 || fail "ping from $ns2 to $ns1"

ip netns exec "$ns2" iperf3 -s -1 -D -B 10.88.0.2 || fail "iperf3 server"
sleep 0.5
iperf_out="$(ip netns exec "$ns1" iperf3 -c 10.88.0.2 -t 3 -f m)" || fail "iperf3 run: $iperf_out"
echo "$iperf_out" | tail -4
throughput="$(echo "$iperf_out" | awk '/receiver/ {print $7, $8}')"
[ -n "$throughput" ] || fail "iperf3 reported no throughput"
echo "iperf3 TCP through two driver instances: $throughput"

grep -q "stats: $tap1 -> $tap2: .* frames/s, .* Mbit/s; lost so far: " "$log" || fail "no --stats line"
kill -USR2 "$bridge_pid"
for _ in $(seq 50); do grep -q "^statistics " "$log" && break; sleep 0.1; done
grep -q "^statistics " "$log" || fail "SIGUSR2 printed no counter table"

# The flap: the cable is out for a second in the middle of a ping; frames
# are lost while it is out, and the pings after it are answered again.
# Linux sees it: the TAP loses its carrier while the adapter's link is down.
ip netns exec "$ns1" ping -c 40 -i 0.1 -W 1 10.88.0.2 >"$log.ping" 2>&1 &
ping_pid=$!
sleep 0.8
kill -USR1 "$bridge_pid"
carrier_lost=""
for _ in $(seq 20); do
  ip -n "$ns1" link show "$tap1" | grep -q NO-CARRIER && { carrier_lost=yes; break; }
  sleep 0.05
done
wait "$ping_pid"
cat "$log.ping" | tail -3
grep -q "link flap: cable plugged in again" "$log" || fail "the link flap did not happen"
[ -n "$carrier_lost" ] || fail "$tap1 kept its carrier while the link was down"
ip -n "$ns1" link show "$tap1" | grep -q NO-CARRIER && fail "$tap1 did not get its carrier back"
last_seq="$(awk -F'icmp_seq=' '/bytes from/ {split($2, a, " "); s=a[1]} END {print s}' "$log.ping")"
rm -f "$log.ping"
[ "${last_seq:-0}" -ge 38 ] || fail "the pings did not recover after the flap (last answered: ${last_seq:-none})"
ip netns exec "$ns1" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null || fail "ping after the flap"

stop_bridge
status=$?
tail -20 "$log"
[ "$status" -eq 0 ] || fail "gbe8sim bridge exited with $status"
grep -q "verifier: no violations" "$log" || fail "the verifier was not clean"
grep -q "^  rcv dropped " "$log" || fail "the exit table has no receive drops"
grep -q "^bridge: on average: $tap1 -> $tap2: .* Mbit/s" "$log" || fail "no average rate at the exit"
echo "end to end: ping both ways, iperf3 at $throughput, live figures, link flap seen and recovered, verifier clean"
