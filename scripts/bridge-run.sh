# Sourced by the scripts that put `gbe8sim bridge` (or the TAP copier)
# between two TAP devices: tests/scenario/tap_end_to_end.sh and
# bench/bridge-iperf.sh.

# wait_until_running PID LOG TEXT: true once LOG holds TEXT (the program
# has its TAPs from then on); false when PID ended or 10 s passed first.
wait_until_running() {
  local pid="$1" log="$2" text="$3"
  for _ in $(seq 100); do
    grep -q "$text" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$text" "$log"
}

# start_bridge GBE8SIM LOG TAP1 TAP2 [OPTION...]: the bridge between TAP1
# and TAP2 in the background, its PID in $bridge_pid, its output in LOG;
# false if it did not come up. Its heap is on transparent huge pages, which
# spares a page walk per frame's bookkeeping. $SCHEDULER, when set, is the
# command it runs under (say chrt -f 1).
start_bridge() {
  local gbe8sim="$1" log="$2" tap1="$3" tap2="$4"
  shift 4
  # shellcheck disable=SC2086 # the scheduler's words are separate arguments
  GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" ${SCHEDULER:-} "$gbe8sim" bridge --tap "$tap1" --tap "$tap2" "$@" >"$log" 2>&1 &
  bridge_pid=$!
  wait_until_running "$bridge_pid" "$log" "bridge: running"
}

# stop_bridge: stops it as Ctrl-C would; its exit status.
stop_bridge() {
  kill -INT "$bridge_pid"
  wait "$bridge_pid"
  local status=$?
  bridge_pid=""
  return "$status"
}

# place TAP NAMESPACE ADDRESS: moves the TAP into the namespace with the
# address (/24) and brings it up.
place() {
  ip link set "$1" netns "$2" && ip -n "$2" addr add "$3/24" dev "$1" && ip -n "$2" link set "$1" up
}
