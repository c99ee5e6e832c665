# The two commands a new user runs: `make run` and `make test`.
# Both install what is missing, configure and build first: `make run` only
# what the demo needs, `make test` everything the tests run.
JOBS ?= $(shell nproc)
# The project's own Node.js, which scripts/install-deps installs when the
# PATH has none recent enough, comes first.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

# How long `make fuzz` runs each fuzz target, in seconds.
FUZZ_SECONDS ?= 60
CCACHE := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-all build-linux build-windows build-fuzz build-asan run test test-asan fuzz bench-sync bench-launcher bench-radio clean

all: build

deps:
	@scripts/install-deps

# What the demo needs: the launcher (which builds the Windows plugins it
# embeds first, in build-win/) and the demo community, in build/.
build: deps
	@test -f build/build.ninja || cmake --preset default >/dev/null
	@cmake --build build -j $(JOBS) --target tavro-launcher tavro-fake-community

# Everything the tests run: the whole Linux build with its tests and
# benchmarks, the Windows build with its tests, and the fuzz targets.
build-all: deps
	@$(MAKE) --no-print-directory build-linux
	@$(MAKE) --no-print-directory build-windows
	@$(MAKE) --no-print-directory build-fuzz

build-linux:
	@test -f build/build.ninja || cmake --preset default >/dev/null
	@cmake --build build -j $(JOBS)

# The Windows x64 plugins and their tests, cross-built with mingw-w64 into build-win/.
build-windows:
	@test -f build-win/build.ninja || cmake --preset windows >/dev/null
	@cmake --build build-win -j $(JOBS)

# The parsers of outside input as libFuzzer targets (clang), in build-fuzz/.
build-fuzz:
	@test -f build-fuzz/build.ninja || cmake --preset fuzz $(CCACHE) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# The Linux build with AddressSanitizer, LeakSanitizer and UBSan, in
# build-asan/ (it embeds the Windows plugins of build-win/, as build/ does).
build-asan:
	@test -f build-asan/build.ninja || cmake --preset asan $(CCACHE) >/dev/null
	@cmake --build build-asan -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS, at most JOBS at once.
fuzz: deps build-fuzz
	@FUZZ_JOBS=$(JOBS) scripts/run-fuzz $(FUZZ_SECONDS)

run: build
	@scripts/run-demo

test: build-all
	@JOBS=$(JOBS) scripts/run-tests

# The C++ unit and integration tests again, on the sanitized build.
test-asan: deps
	@$(MAKE) --no-print-directory build-asan
	@JOBS=$(JOBS) scripts/run-sanitized-tests

bench-sync: deps
	@$(MAKE) --no-print-directory build-linux
	@scripts/install-deps --bench
	@bench/sync/run

bench-launcher: deps
	@$(MAKE) --no-print-directory build-linux
	@scripts/install-deps --bench
	@bench/launcher/run

bench-radio: deps
	@$(MAKE) --no-print-directory build-linux
	@bench/radio/run

clean:
	rm -rf build build-asan build-win build-fuzz build-clang
