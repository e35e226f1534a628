#!/usr/bin/env bash
# A comment to its WAKEUP line through the real relay, dispatcher and wakeup
# listener on loopback (median, p99), and the catch-up of a comment made
# while the relay was down (bench/comment_to_wakeup.cpp).
# Usage: bench/comment_to_wakeup.sh <build-dir>   (a build with -DTOVAN_BUILD_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:-build-bench}")
"$build/bench_comment_to_wakeup" 300 | sed 's/^/   /'
