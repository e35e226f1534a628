#!/usr/bin/env bash
# The first build as a newcomer meets it: a fresh clone of the committed tree
# and an empty compiler cache, timed step by step. Not run by `make bench`
# (it takes minutes); run it alone:
#
#   bash bench/cold_build.sh [demo|test]...   (default: demo)
#
#   demo  configure, then the three targets `make demo` builds
#   test  also every test program of that tree, then the ASan tree's test
#         programs and the TSan tree's unit_dispatcher, as `make test` builds
#
# Wall times are upper bounds when other work shares the machine: the load
# average is printed before each step, and the CPU time (user + sys of every
# compiler) is the figure to compare between machines and changes.
set -euo pipefail

modes=("$@")
if [ "${#modes[@]}" -eq 0 ]; then modes=(demo); fi
src=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$src" "$work/tovan"
export CCACHE_DIR="$work/ccache"  # empty: nothing of earlier builds is reused
cd "$work/tovan"
jobs=$(nproc)

step() {
  local name=$1
  shift
  echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg), $jobs cores)"
  local TIMEFORMAT="   %R s wall, %U s user, %S s sys"
  time "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; exit 1; }
}

for mode in "${modes[@]}"; do
  case "$mode" in
    demo)
      step "configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      step "demo targets: tovan tovan-httpd tovan-standins" \
        cmake --build build -j "$jobs" --target tovan tovan-httpd tovan-standins
      ;;
    test)
      [ -f build/build.ninja ] || step "configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      step "build/: everything" cmake --build build -j "$jobs"
      step "configure ASan" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DTOVAN_SANITIZE=address,undefined -DTOVAN_WERROR=OFF
      step "build-asan/: test programs" cmake --build build-asan -j "$jobs" --target tovan_tests
      step "configure TSan" cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOVAN_SANITIZE=thread -DTOVAN_WERROR=OFF
      step "build-tsan/: unit_dispatcher" cmake --build build-tsan -j "$jobs" --target unit_dispatcher
      ;;
    *) echo "cold_build.sh: unknown mode '$mode' (demo or test)" >&2; exit 2 ;;
  esac
done
