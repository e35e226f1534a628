# Entry points: `make test` (everything CI runs), `make demo` (local end-to-end
# run), `make build`. Dependencies are installed on first use.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-build deps-test deps-bench build test test-fast test-asan test-tsan bench demo install clean

all: build

# Each entry point installs only the packages it uses (the demo needs no shells
# for completion tests and no load generators). Order-only, so that a present
# set does not force CMake to configure again.
deps:
	@bash scripts/install-deps.sh all
deps-build:
	@bash scripts/install-deps.sh build
deps-test:
	@bash scripts/install-deps.sh test
deps-bench:
	@bash scripts/install-deps.sh bench

build/build.ninja: | deps-build
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: build/build.ninja
	cmake --build build -j $(JOBS)

# The whole suite: the normal build, then the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer, then the local end-to-end run.
test: test-fast test-asan test-tsan demo

test-fast: build | deps-test
	ctest --test-dir build --output-on-failure -j $(JOBS)

build-asan/build.ninja: | deps-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVAN_SANITIZE=address,undefined -DTOVAN_WERROR=OFF $(CMAKE_FLAGS)

# Only the test programs and what they run (not the demo's stand-in tool).
test-asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target tovan_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

build-tsan/build.ninja: | deps-test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAN_SANITIZE=thread -DTOVAN_WERROR=OFF $(CMAKE_FLAGS)

# Only the dispatcher's concurrency tests run under ThreadSanitizer.
test-tsan: build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target unit_dispatcher
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/unit_dispatcher --gtest_filter='ConcurrencyTest.*'

bench: | deps-bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVAN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# Builds only what the run needs (the binary, its server module and the
# stand-in tool), not the tests.
demo: build/build.ninja
	cmake --build build -j $(JOBS) --target tovan tovan-httpd tovan-standins
	bash scripts/demo.sh build

# The binary, its server module, the systemd units and the example settings:
# make install [PREFIX=/usr/local] [DESTDIR=/tmp/stage]. Builds only what it
# installs; the binary finds its module in ../lib/tovan wherever it lands.
PREFIX ?= /usr/local
install: build/build.ninja
	cmake --build build -j $(JOBS) --target tovan tovan-httpd
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-asan build-tsan build-bench
