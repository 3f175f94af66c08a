# make test  — install what is missing, check the driver's include layers
#              (scripts/check-driver-includes.sh), build with ASan/UBSan and run every
#              test, run every test again under ThreadSanitizer and as a
#              32-bit process, fuzz briefly, compile the driver for a 32-bit
#              target, and build, inspect and run the Windows image when the
#              cross compiler is there.
# make sys   — build the 32-bit Windows driver image and its INF into
#              build/windows/windows/ (gbe8.sys, gbe8.inf) and inspect it.
# make image — run that gbe8.sys in the emulation (preset image): the
#              loader's tests, the reliability suites and the demo on it.
# make demo  — build and run the main job: two adapters on one cable.
# make stress — the long variants of the reliability suites (ctest label
#              "stress"), in the ASan build.
# make fuzz  — the libFuzzer targets for FUZZ_SECONDS each (default 600).
# make bench — build optimised as the shipped driver is and print the data
#              path's figures in one table.
.PHONY: all deps test sys sys-if-possible demo stress fuzz fuzz-build host32 bench clean

WINDOWS_CXX := i686-w64-mingw32-g++
FUZZ_SECONDS ?= 600
# How long `make test` fuzzes each target.
FUZZ_TEST_SECONDS ?= 15

all: test

deps:
	@scripts/install-deps.sh

test: deps
	scripts/check-driver-includes.sh
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -LE stress
	scripts/check-test-names.sh build/asan
	cmake --preset tsan
	cmake --build --preset tsan
	scripts/run-threaded-tests.sh build/tsan
	cmake --preset driver32
	cmake --build --preset driver32
	scripts/check-driver-symbols.sh build/driver32/driver/libgbe8_driver.a
	@$(MAKE) --no-print-directory host32
	@$(MAKE) --no-print-directory fuzz-build
	scripts/run-fuzzers.sh build/fuzz $(FUZZ_TEST_SECONDS)
	@$(MAKE) --no-print-directory sys-if-possible
	@$(MAKE) --no-print-directory image-if-possible

# Every test again as a 32-bit process, so pointer-size and layout
# assumptions are run, not only compiled.
host32: deps
	cmake --preset host32
	cmake --build --preset host32
	scripts/run-host32-tests.sh build/host32

stress: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -L stress --timeout 7200

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzz-build
	scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

sys: deps
	cmake --preset windows
	cmake --build --preset windows
	scripts/check-windows-image.sh build/windows/windows/gbe8.sys

sys-if-possible:
	@if command -v $(WINDOWS_CXX) >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory sys; \
	else \
	  echo "skipped: the Windows image check needs $(WINDOWS_CXX) (Debian package g++-mingw-w64-i686-win32)"; \
	fi

.PHONY: image image-if-possible
image: sys
	cmake --preset image
	cmake --build --preset image
	scripts/run-image-suites.sh build/image build/windows/windows $(FUZZ_TEST_SECONDS)

image-if-possible:
	@if command -v $(WINDOWS_CXX) >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory image; \
	else \
	  echo "skipped: running gbe8.sys needs the image, which needs $(WINDOWS_CXX) (Debian package g++-mingw-w64-i686-win32)"; \
	fi

demo: deps
	cmake --preset release
	cmake --build --preset release --target gbe8sim
	build/release/tools/gbe8sim/gbe8sim demo

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	python3 bench/table.py build/bench

clean:
	rm -rf build
