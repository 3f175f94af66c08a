# make test  — install what is missing, build with ASan/UBSan and run every
#              test, run the multi-threaded tests under ThreadSanitizer, and
#              compile the driver for a 32-bit target.
# make demo  — build and run the main job: two adapters on one cable.
.PHONY: all deps test demo clean

all: test

deps:
	@scripts/install-deps.sh

test: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan
	scripts/run-threaded-tests.sh build/tsan
	cmake --preset driver32
	cmake --build --preset driver32
	scripts/check-driver-symbols.sh build/driver32/driver/libgbe8_driver.a

demo: deps
	cmake --preset release
	cmake --build --preset release --target gbe8sim
	build/release/tools/gbe8sim/gbe8sim demo

clean:
	rm -rf build
