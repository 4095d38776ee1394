# zov-geyser: build, test and run.
#   make test            install missing packages, build, run every test
#   make test-sanitize   the same tests built with AddressSanitizer and UBSan
#   make test-tsan       the same tests built with ThreadSanitizer
#   make demo            a simulated node streaming to a subscriber for ~40 s
#   make bench           the benchmarks (bench/results/targets.md)
#   make soak            the soak benchmark, SOAK_SECONDS long (default 3600)

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
# Debug information is line tables only (-g1): enough for backtraces and the
# sanitizers' reports, and it compiles about a third faster than full -g.
DEBUG_INFO_FLAGS = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"

.PHONY: all deps build test test-sanitize test-tsan bench soak demo clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEBUG_INFO_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=ON -DZOV_BUILD_BENCH=OFF $(DEBUG_INFO_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 600

# Suppressions cover third-party code only; each has its reason in the file.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOV_TSAN=ON -DZOV_BUILD_BENCH=OFF $(DEBUG_INFO_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@./scripts/demo.sh $(BUILD)

bench:
	@./scripts/install-deps.sh --with-bench
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@./bench/run.sh $(BUILD)

soak:
	@./scripts/install-deps.sh --with-bench
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target bench_e2e_load
	@SOAK_SECONDS=$(or $(SOAK_SECONDS),3600) ./bench/run.sh --soak $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
