#!/usr/bin/env bash
# Runs gbe8.sys itself in the image build: the loader's and the calling
# convention's tests, the reliability suites on the image (and on the
# linked-in driver, built with the same conventions), the demo on the image,
# and the loader's fuzzer over corrupted copies of it when the fuzz build
# has it. Usage: run-image-suites.sh [IMAGE_BUILD] [WINDOWS_DIR] [FUZZ_SECONDS]
set -euo pipefail
build="${1:-build/image}"
images="${2:-build/windows/windows}"
seconds="${3:-15}"
image="$(realpath -m "$images/gbe8.sys")"  # the tests run in their own directories
[ -f "$image" ] || { echo "no image at $image: make sys builds it" >&2; exit 2; }

ctest --test-dir "$build/tests/image" --output-on-failure -j4 | tail -n 3
echo "reliability suites on the linked-in driver (the kernel's calling conventions):"
ctest --test-dir "$build/tests/reliability" -LE stress --output-on-failure --no-label-summary -j4 --timeout 600 | tail -n 3
echo "reliability suites on the image $image:"
GBE8_IMAGE="$image" ctest --test-dir "$build/tests/reliability" -LE stress --output-on-failure --no-label-summary -j4 --timeout 600 |
  tail -n 3

echo "gbe8sim demo --image $image:"
"$build/tools/gbe8sim/gbe8sim" demo --image "$image" --quiet | tail -n 3

fuzzer=build/fuzz/fuzz/gbe8_image_fuzzer
if [ -x "$fuzzer" ]; then
  scratch=build/fuzz/corpus/image
  log=build/fuzz/fuzz-image.log
  mkdir -p "$scratch"
  if ! "$fuzzer" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/image- "$scratch" fuzz/corpus/image >"$log" 2>&1; then
    grep -E 'ERROR|SUMMARY|artifact' "$log" | head -20
    echo "the image fuzzer failed; its log: $log"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "[ figures  ] fuzzing image: ${seconds}s, ${execs:-0} executions, corpus $(ls "$scratch" | wc -l) inputs"
else
  echo "skipped: the image fuzzer is not built (make fuzz-build)"
fi
