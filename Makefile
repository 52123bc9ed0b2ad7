# The two commands a fresh machine needs: `make demo` and `make test`.
BUILD ?= build
# Parallel build and test jobs: every core unless JOBS= says otherwise.
JOBS ?= $(shell nproc)
# What `make demo` builds: the example programs (each brings the library).
DEMO_TARGETS ?= quendrel_demo
MAKEFLAGS += --no-print-directory
# The thread-sanitizer pass runs the Concurrent tests alone, so it builds only
# the test programs that hold them (a program added here must hold one), and
# of those only the files that hold them.
TSAN_TARGETS ?= test_ffi test_sframe test_sframe_api test_mls test_session test_node_exports \
	test_client_exports test_clients
CMAKE_FLAGS ?=

.PHONY: setup configure build demo test sim test-asan test-tsan fuzz bench clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The demo needs the library and the example programs, not the tests, so a
# newcomer's first command does not wait for every test program to compile.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@$(BUILD)/examples/quendrel_demo

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Members on the reference loop over a faulty network: a long range of seeds
# for every group size from 3 to 8 (`make test` runs a short one).
SIM_SEED ?= 1
SIM_COUNT ?= 200
SIM_EPOCHS ?= 40
sim: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quendrel_sim
	@for m in 3 4 5 6 7 8; do \
	  $(BUILD)/tests/sim/quendrel_sim --seed $(SIM_SEED) --count $(SIM_COUNT) --members $$m --epochs $(SIM_EPOCHS) || exit 1; \
	done

test-asan: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENDREL_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDREL_SANITIZE=thread \
	  -DQUENDREL_CONCURRENT_TESTS_ONLY=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -R Concurrent

fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDREL_FUZZ=ON -DQUENDREL_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: setup
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUENDREL_BENCH=ON -DQUENDREL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
