# Two entry points: `make demo` runs the main job on built-in sample data,
# `make test` runs the test suite. Both install what is missing first
# (scripts/run has already done so when it sets MORVEX_DEPS_CHECKED).
# CMAKE_FLAGS adds configuration options (CI: -DMORVEX_WERROR=ON),
# CTEST_FLAGS options of the test runs (CI: --output-junit FILE).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
MAKEFLAGS += --no-print-directory
export MAKEFLAGS

.PHONY: deps configure build programs demo test bench bench-smoke clang sanitize tidy \
        format-check clean

deps:
ifndef MORVEX_DEPS_CHECKED
	@bash scripts/install-deps
endif

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) > $(BUILD).configure.log \
	  || { cat $(BUILD).configure.log; exit 1; }

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the demo runs and `cmake --install` installs: the library, the
# programs and the Python module (not the tests and benchmarks).
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target morvex-installed > $(BUILD).programs.log \
	  || { cat $(BUILD).programs.log; exit 1; }

demo: programs
	@bash scripts/demo $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# Every benchmark once at a small size (about a minute), printing its
# figures and ratios; the targets are not checked (bench/smoke).
bench-smoke: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks morvex-read-peak \
	  morvex-simulate morvex-analysis morvextools_core
	bash bench/smoke $(BUILD)

# The project built with clang++ at the same warnings, as errors, with its
# benchmarks, and the suite run on that build (but the pip installation,
# which builds the module again with the default compiler).
clang: deps
	cmake -S . -B $(BUILD)-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	      $(CMAKE_FLAGS) -DMORVEX_WERROR=ON > $(BUILD)-clang.configure.log \
	  || { cat $(BUILD)-clang.configure.log; exit 1; }
	cmake --build $(BUILD)-clang -j $(JOBS)
	cmake --build $(BUILD)-clang -j $(JOBS) --target benchmarks
	ctest --test-dir $(BUILD)-clang --output-on-failure -j $(JOBS) -E '^PythonPipInstall$$' \
	  $(CTEST_FLAGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# Warnings stay warnings here: with the sanitizers GCC 12 reports false
# "may be used uninitialized" in the standard library's own headers.
# The sanitizers end a process with status 23 when they find something, so
# that their findings (a leak at exit, say) are never taken for the
# library's fatal end, which is status 1. (The leak checker runs inside
# AddressSanitizer and takes its exit code from ASAN_OPTIONS; LSAN_OPTIONS
# is left to the tests, one of which sets its own.)
SANITIZER_EXIT := exitcode=23
sanitize: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON \
	      -DMORVEX_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS) -DMORVEX_WERROR=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:$(SANITIZER_EXIT) \
	  UBSAN_OPTIONS=print_stacktrace=1:$(SANITIZER_EXIT) \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# clang-tidy over tools/, rootlite/, analysis/, apps/ and python/src with the
# committed .clang-tidy.
tidy:
	bash scripts/tidy $(BUILD)-tidy

# Whether the C++ sources follow the committed .clang-format.
format-check:
	bash scripts/format-check

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tidy $(BUILD)-clang $(BUILD).*.log \
	       $(BUILD)-clang.*.log
