#!/usr/bin/env bash
# Runs every fuzz target from its checked-in seed corpus for the given number
# of seconds each (default 20): `make test` runs them briefly, `make fuzz`
# for longer. New inputs go to a scratch corpus in the build directory, so
# the checked-in seeds stay small; a failing input is left there as crash-*.
set -uo pipefail
build="${1:-build/fuzz}"
seconds="${2:-20}"
status=0
for target in request device; do
  scratch="$build/corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$scratch"
  "$build/fuzz/gbe8_${target}_fuzzer" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" "$scratch" "fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "[ figures  ] fuzzing $target: ${seconds}s, ${execs:-0} executions, corpus $(ls "$scratch" | wc -l) inputs"
  if [ $rc -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|fuzz:|artifact' "$log" | head -20
    echo "the $target fuzzer failed (exit $rc); its log: $log"
    status=1
  fi
done
exit $status
