# KorvSet: `make run` and `make test` are all a fresh Debian 12 machine needs.
SHELL := /bin/bash
NPROC := $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 5
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build run test test-asan test-tsan bench fuzz fuzz-smoke clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(NPROC)

run: build
	$(BUILD)/apps/korvset-server/korvset-server $(ARGS)

test: build fuzz-smoke
	ctest --test-dir $(BUILD) --output-on-failure -j $(NPROC)

test-asan: deps
	[ -f $(BUILD_ASAN)/build.ninja ] || cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORV_SANITIZE=ON -DKORV_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j $(NPROC)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(NPROC)

test-tsan: deps
	[ -f $(BUILD_TSAN)/build.ninja ] || cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORV_TSAN=ON -DKORV_BENCH=OFF
	cmake --build $(BUILD_TSAN) -j $(NPROC)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(NPROC)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" --benchmark_min_time=0.2; }; done; true

fuzz: deps
	[ -f $(BUILD_FUZZ)/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(NPROC)

# A short bounded run of every fuzz target, so that none is silently skipped.
fuzz-smoke: fuzz
	@set -e; n=0; for f in $(BUILD_FUZZ)/tests/fuzz/fuzz_*; do [ -x "$$f" ] || continue; n=$$((n+1)); \
	  name=$$(basename $$f); corpus=tests/fuzz/corpus/$${name#fuzz_}; mkdir -p $(BUILD_FUZZ)/work/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 $(BUILD_FUZZ)/work/$$name $$( [ -d $$corpus ] && echo $$corpus ) 2>$(BUILD_FUZZ)/work/$$name.log \
	    || { tail -50 $(BUILD_FUZZ)/work/$$name.log; exit 1; }; done; \
	  [ $$n -gt 0 ] || { echo "fuzz: no targets built"; exit 1; }

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
