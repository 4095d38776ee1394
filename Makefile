# zov-geyser: build, test and run.
#   make test            install missing packages, build, run every test
#   make test-sanitize   the same tests built with AddressSanitizer and UBSan
#   make test-tsan       the same tests built with ThreadSanitizer
#   make demo            a simulated node streaming to a subscriber for ~40 s
#   make bench           the benchmarks (Release, in their own build folder; bench/results/targets.md)
#   make soak            the soak benchmark, SOAK_SECONDS long (default 3600)
#   make fuzz            every fuzz target for FUZZ_SECONDS seconds (30 by default)
# Output is what a person reads: the files compiled, diagnostics, failing tests
# in full and the summary (scripts/run-quiet.sh); VERBOSE=1 shows everything.

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
BENCH_BUILD ?= build-bench
CMAKE_FLAGS ?=
# Debug information is line tables only (-g1): enough for backtraces and the
# sanitizers' reports, and it compiles about a third faster than full -g.
DEBUG_INFO_FLAGS = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"

# Unity builds: each target's files are compiled in batches of UNITY_BATCH, so
# the headers and templates shared by a batch are parsed and instantiated once;
# a clean tree builds in two thirds of the time. A batch recompiles as a whole
# when one of its files changes, so the release tree build/ is a unity build
# only in CI (CI set), where it is built once from clean: a developer's build/
# recompiles just the file changed. 0 compiles file by file.
UNITY_BATCH ?= 8
BUILD_UNITY_BATCH ?= $(if $(CI),$(UNITY_BATCH),0)
unity_flags = $(if $(filter-out 0,$(1)),-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(1),-DCMAKE_UNITY_BUILD=OFF)
# The sanitizer trees hold what the tests need (no benchmarks, no examples).
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DZOV_BUILD_BENCH=OFF -DZOV_BUILD_EXAMPLES=OFF $(DEBUG_INFO_FLAGS) $(call unity_flags,$(UNITY_BATCH))
# The ThreadSanitizer tree is optimised (-O1): its tests then take 40% less
# time, for a build that takes hardly longer. (The AddressSanitizer tree
# stays at -O0: at -O1 its build takes longer than its tests save.) At -O1, g++
# 12 reports uninitialised uses and mismatched new/delete pairs inside Asio's
# coroutine frames that are not there; the release tree (-O2) keeps both
# warnings.
TSAN_OPT_FLAGS = "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -Wno-maybe-uninitialized -Wno-mismatched-new-delete"

BUILD_CMD = ./scripts/run-quiet.sh build
TEST_CMD = ./scripts/run-quiet.sh test

.PHONY: all deps build test test-sanitize test-tsan bench soak demo fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEBUG_INFO_FLAGS) $(call unity_flags,$(BUILD_UNITY_BATCH)) $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(BUILD) -j $(JOBS)

test: build
	@$(TEST_CMD) $(BUILD) -j $(JOBS) --timeout 300

test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DZOV_SANITIZE=ON $(SANITIZER_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 $(TEST_CMD) $(ASAN_BUILD) -j $(JOBS) --timeout 600

# Suppressions cover third-party code only; each has its reason in the file.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DZOV_TSAN=ON $(SANITIZER_FLAGS) $(TSAN_OPT_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(TSAN_BUILD) -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" $(TEST_CMD) $(TSAN_BUILD) -j $(JOBS) --timeout 600

demo: build
	@./scripts/demo.sh $(BUILD)

bench:
	@./scripts/install-deps.sh --with-bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(BENCH_BUILD) -j $(JOBS)
	@./bench/run.sh $(BENCH_BUILD)

# clang 16 with libFuzzer, AddressSanitizer and UBSan; only the fuzz targets are
# built, and they run JOBS at a time, each for FUZZ_SECONDS.
fuzz:
	@./scripts/install-deps.sh --with-fuzz
	@CXX=clang++-16 CC=clang-16 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_FUZZ=ON $(DEBUG_INFO_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(FUZZ_BUILD) -j $(JOBS)
	@./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

soak:
	@./scripts/install-deps.sh --with-bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@$(BUILD_CMD) $(BENCH_BUILD) -j $(JOBS) --target bench_e2e_load
	@SOAK_SECONDS=$(or $(SOAK_SECONDS),3600) ./bench/run.sh --soak $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
