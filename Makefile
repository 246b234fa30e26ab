# KorvSet: `make run` and `make test` are all a fresh Debian 12 machine needs.
SHELL := /bin/bash
NPROC := $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
FUZZ_SECONDS ?= 5
# Test entries run side by side: at least six at once, as most program and peer entries wait on the network,
# on timers and on the programs they start rather than compute (on a 2-core machine four at a time kept all
# four busy for the whole ASan test phase while the cores still had time to spare).
TEST_JOBS ?= $(shell n=$(NPROC); [ $$n -lt 6 ] && n=6; echo $$n)
# The thread-heavy areas that also run under ThreadSanitizer (device model stress, sockets, sACN, Art-Net,
# LLRP, Sig-Net node, web): their whole test programs.
TSAN_AREAS ?= devicemodel net dmx artnet llrp signet web demo simulator alerts
# The areas whose concurrency suites run under ThreadSanitizer in a small program of their own (tsan_<area>,
# from korv_tsan_tests in tests/<area>/CMakeLists.txt): an area joins with that line and its name here.
TSAN_SUITES ?= controller commands catalogue runtime controllers api http ws kaldor mvr
# The sanitizer trees build with clang 16, unoptimised, with line tables only: about half of g++ 12's
# time for the same ASan+UBSan code (clang at -O1 takes about three times as long as at -O0), and stack
# traces keep file and line. The ASan+UBSan tree also holds the fuzz targets and compiles (without
# linking or running them) the benchmark programs, so that one that no longer compiles fails `make test`.
SANITIZER_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# Both sanitizer trees precompile the headers every batch parses (KORV_PCH): about a fifth of their time.
# Their batches are twice the default size (KORV_UNITY_BATCH): unoptimised, a batch's time is mostly the
# headers it parses and the inline and template code it emits once per batch, so fewer batches cost less.
SANITIZER_UNITY := -DKORV_UNITY_BATCH=16
ASAN_OPTIONS_CMAKE := -DKORV_SANITIZE=ON -DKORV_BENCH=ON -DKORV_BENCH_COMPILE_ONLY=ON -DKORV_PCH=ON $(SANITIZER_UNITY)
TSAN_OPTIONS_CMAKE := -DKORV_TSAN=ON -DKORV_BENCH=OFF -DKORV_PCH=ON $(SANITIZER_UNITY)
# clang's sanitizer runtimes turn addresses into file:line with llvm-symbolizer (llvm-16).
SYMBOLIZER := $(firstword $(wildcard /usr/bin/llvm-symbolizer-16) $(shell command -v llvm-symbolizer))
SAN_SYMBOLS := $(if $(SYMBOLIZER),external_symbolizer_path=$(SYMBOLIZER))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps test-deps configure build server run demo-server run-demo test test-plain build-asan test-asan build-tsan test-tsan bench fuzz fuzz-smoke clean

# $(call ctest-run,<build dir>,<name>,<ctest arguments>,<environment>): runs the tests with
# KORV_SKIP_LOG set, then scripts/test-summary lists what could not run and fails on a failure or a skip.
define ctest-run
	@rm -f $(1)/skipped-tests.txt; \
	$(4) KORV_SKIP_LOG=$(abspath $(1))/skipped-tests.txt ctest --test-dir $(1) --output-on-failure -j $(TEST_JOBS) $(3); \
	scripts/test-summary $(1)/skipped-tests.txt $$? "$(2)"
endef

# $(call sanitizer-configure,<build dir>,<cmake options>): configures a sanitizer tree unless it is
# configured already with clang 16 (a tree made by an older checkout with g++ is configured afresh), and
# again when one of the options (-DNAME=VALUE) is not in its cache yet.
define sanitizer-configure
	@if ! grep -qs '^CMAKE_CXX_COMPILER:.*clang++-16$$' $(1)/CMakeCache.txt || [ ! -f $(1)/build.ninja ]; then \
	  cmake --fresh -S . -B $(1) $(SANITIZER_CONFIG) $(2); \
	else \
	  for option in $(2); do \
	    setting=$${option#-D}; \
	    grep -qs "^$${setting%%=*}:[A-Z]*=$${setting#*=}$$" $(1)/CMakeCache.txt || { cmake -S . -B $(1) $(2); break; }; \
	  done; \
	fi
endef

deps:
	@scripts/install-deps

# What the tests, the sanitizer and fuzz trees and the benchmarks add: their Debian packages (clang 16, the
# protocol peers, the browser, ...) and the npm packages of their outside peers. The server needs none of them.
test-deps:
	@scripts/install-deps --test-peers

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(NPROC)

# The optimised server program, with the demo program and its files beside it (its demo mode runs them).
server: deps configure
	cmake --build $(BUILD) -j $(NPROC) --target korvset-server

run: server
	$(BUILD)/apps/korvset-server/korvset-server $(ARGS)

# Only the optimised demo server program (built beside korvset-server with its venue and data files).
demo-server: deps configure
	cmake --build $(BUILD) -j $(NPROC) --target korvset-demo-server

# The demo on its simulated venue at http://127.0.0.1:3090, its data kept under the user's data directory.
DEMO_ROOT ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/KorvSet/demo
run-demo: demo-server
	$(BUILD)/apps/korvset-server/korvset-demo-server --config $(abspath $(BUILD))/apps/korvset-server/korvset.json \
	  --writable-root $(DEMO_ROOT) $(ARGS)

# Every test: under AddressSanitizer + UBSan, the thread-heavy areas under ThreadSanitizer, and a short
# run of every fuzz target (scripts/run-tests prints each phase's time).
test:
	@scripts/run-tests

# The tests on the optimised build (quicker to build; what `make bench` uses).
test-plain: build test-deps
	$(call ctest-run,$(BUILD),make test-plain)

# Every test under AddressSanitizer and UBSan (the tree also builds the fuzz targets).
build-asan: test-deps
	$(call sanitizer-configure,$(BUILD_ASAN),$(ASAN_OPTIONS_CMAKE))
	cmake --build $(BUILD_ASAN) -j $(NPROC)

test-asan: build-asan test-deps
	$(call ctest-run,$(BUILD_ASAN),make test-asan,,ASAN_OPTIONS=detect_leaks=1:$(SAN_SYMBOLS) UBSAN_OPTIONS=print_stacktrace=1:$(SAN_SYMBOLS))

# The thread-heavy areas (TSAN_AREAS) and the concurrency suites (TSAN_SUITES) under ThreadSanitizer.
build-tsan: test-deps
	$(call sanitizer-configure,$(BUILD_TSAN),$(TSAN_OPTIONS_CMAKE))
	cmake --build $(BUILD_TSAN) -j $(NPROC) $(foreach a,$(TSAN_AREAS),--target test_$(a)) \
	  $(foreach a,$(TSAN_SUITES),--target tsan_$(a))

TSAN_LABELS := $(TSAN_AREAS) $(addprefix tsan-,$(TSAN_SUITES))
test-tsan: build-tsan test-deps
	$(call ctest-run,$(BUILD_TSAN),make test-tsan,-L '^($(subst $(eval ) ,|,$(strip $(TSAN_LABELS))))$$',TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(SAN_SYMBOLS)")

# The whole release server in network namespaces against slow and hostile clients and peers (root only;
# each stops by itself, a few minutes each). BENCH_SERVER_ARGS passes arguments on (for one case of
# bench_server_hostile.sh: BENCH_SERVER_SCRIPTS=bench/bench_server_hostile.sh BENCH_SERVER_ARGS=flood).
BENCH_SERVER_SCRIPTS ?= bench/bench_server_slow_clients.sh bench/bench_server_hostile.sh
bench: build test-deps
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" --benchmark_min_time=0.2; }; done; true
	@if [ "$$(id -u)" != 0 ]; then echo "== $(BENCH_SERVER_SCRIPTS): skipped (they need root for network namespaces)"; \
	 else for s in $(BENCH_SERVER_SCRIPTS); do echo "== $$s"; "$$s" $(BUILD) $(BENCH_SERVER_ARGS) || true; done; fi

# The fuzz targets (libFuzzer, ASan + UBSan) in the ASan+UBSan tree: the areas are built once for both.
fuzz: test-deps
	$(call sanitizer-configure,$(BUILD_ASAN),$(ASAN_OPTIONS_CMAKE))
	cmake --build $(BUILD_ASAN) -j $(NPROC) --target korv_fuzz_targets

# A short bounded run of every fuzz target, so that none is silently skipped (NPROC at once).
fuzz-smoke: fuzz
	scripts/fuzz-smoke $(BUILD_ASAN) $(FUZZ_SECONDS) $(NPROC) ASAN_OPTIONS=$(SAN_SYMBOLS) \
	  UBSAN_OPTIONS=print_stacktrace=1:$(SAN_SYMBOLS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN)
