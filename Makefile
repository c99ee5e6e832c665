# The two commands a new user runs: `make run` and `make test`.
# Both install what is missing, configure and build first.
JOBS ?= $(shell nproc)
# The project's own Node.js, which scripts/install-deps installs when the
# PATH has none recent enough, comes first.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

.PHONY: all deps build build-linux build-windows run test test-unit bench-sync bench-radio clean

all: build

deps:
	@scripts/install-deps

build: deps
	@$(MAKE) --no-print-directory build-linux
	@$(MAKE) --no-print-directory build-windows

build-linux:
	@test -f build/build.ninja || cmake --preset default >/dev/null
	@cmake --build build -j $(JOBS)

# The Windows x64 plugins, cross-built with mingw-w64 into build-win/.
build-windows:
	@test -f build-win/build.ninja || cmake --preset windows >/dev/null
	@cmake --build build-win -j $(JOBS)

run: build
	@scripts/run-demo

test: build
	@scripts/run-tests

bench-sync: build
	@scripts/install-deps --bench
	@bench/sync/run

bench-radio: build
	@bench/radio/run

clean:
	rm -rf build build-asan build-win
