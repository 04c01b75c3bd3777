# Front door over CMake. `make test` is what CI runs on a fresh machine.
BUILD      ?= build
BENCH_BUILD ?= build-bench
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs in `make test`; longer runs: make test-fuzz FUZZ_SECONDS=36000
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)

.PHONY: all deps build demo deb test test-fast test-asan test-tsan test-fuzz bench clean

all: build

deps:
	@tools/install-deps

# The library, its script module, zyprotocol and the examples; the tests build with the test command.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZY_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# A Debian package of the installed layout (under /usr), in the build folder.
deb: build
	cd $(BUILD) && cpack -G DEB

# The whole suite, then again under AddressSanitizer with UBSan, then under ThreadSanitizer, then
# a bounded run of every fuzz target.
test: test-fast test-asan test-tsan test-fuzz

test-fast: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZY_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZY_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZY_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZY_FUZZ=ON -DZY_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Release build of the library and the benchmarks, then the tables of ratios (docs/performance.md,
# docs/performance-remote.md, docs/performance-transfers.md).
bench:
	@tools/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZY_BUILD_TESTS=OFF -DZY_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	/usr/bin/python3 bench/run.py $(BENCH_BUILD)/bench/zy_bench
	/usr/bin/python3 bench/remote.py $(BENCH_BUILD)
	/usr/bin/python3 bench/transfers.py $(BENCH_BUILD)

# A tour of the library through zyprotocol against servers it starts on loopback and stops again.
demo: build
	tools/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
