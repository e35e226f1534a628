# Entry points: `make test` (everything CI runs), `make demo` (local end-to-end
# run), `make build`. Dependencies are installed on first use.
JOBS ?= $(shell nproc)
comma := ,
CMAKE_FLAGS ?=

.PHONY: all deps deps-build deps-test deps-bench build test test-fast test-asan test-tsan bench demo install uninstall clean FORCE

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

# Configures tree $(1) with options $(2) and CMAKE_FLAGS: the first time, and
# again whenever CMAKE_FLAGS differ from those it was last configured with
# (kept in $(1)/.cmake-flags), so that flags given later are applied.
define configure
	@if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.cmake-flags 2>/dev/null)" != '$(CMAKE_FLAGS)' ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) && printf '%s' '$(CMAKE_FLAGS)' > $(1)/.cmake-flags; \
	fi
endef

build/build.ninja: FORCE | deps-build
	$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)

build: build/build.ninja
	cmake --build build -j $(JOBS)

# The whole suite: the normal build, then the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer, then the local end-to-end run.
test: test-fast test-asan test-tsan demo

test-fast: build | deps-test
	ctest --test-dir build --output-on-failure -j $(JOBS)

build-asan/build.ninja: FORCE | deps-test
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DTOVAN_SANITIZE=address$(comma)undefined -DTOVAN_WERROR=OFF)

# Only the test programs and what they run (not the demo's stand-in tool).
test-asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target tovan_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

build-tsan/build.ninja: FORCE | deps-test
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAN_SANITIZE=thread -DTOVAN_WERROR=OFF)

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

# The binary, its server module, the systemd units, the example settings
# (in /etc/tovan for the prefixes /usr and /usr/local, else $(PREFIX)/etc/tovan),
# the shell completions and the man pages:
# make install [PREFIX=/usr/local] [DESTDIR=/tmp/stage]. Builds only what it
# installs; the binary finds its module in ../lib/tovan wherever it lands.
# make uninstall (with the same DESTDIR and PREFIX) removes what it put.
PREFIX ?= /usr/local
install: build/build.ninja
	cmake --build build -j $(JOBS) --target tovan tovan-httpd
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

uninstall:
	cmake -DMANIFEST=build/install_manifest.txt -DDESTDIR="$(DESTDIR)" -DSTOP="$(if $(DESTDIR),$(DESTDIR),$(PREFIX))" -P cmake/uninstall.cmake

clean:
	rm -rf build build-asan build-tsan build-bench
