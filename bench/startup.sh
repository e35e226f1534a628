#!/usr/bin/env bash
# Start-up cost: wall time of `tovan agent slot-info` in a slot worktree and
# of `tovan --help`, against an empty C++ program, median of many runs.
# Goal: both within 1.5x the empty program (no library such as libcurl or
# libcrypto is loaded by a command that does not use it).
# Usage: bench/startup.sh <build-dir>   (a build with -DTOVAN_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build-bench}
tovan=$(realpath "$build/tovan")
empty=$(realpath "$build/bench_empty_main")
dir=$(mktemp -d)/tovan-slot-1
mkdir -p "$dir"
cd "$dir"
runs=${RUNS:-300}
hyperfine -N --warmup 20 --runs "$runs" --export-json /tmp/tovan-startup.json \
  "$empty" "$tovan agent slot-info" "$tovan --help" >/dev/null
python3 - <<'PY'
import json, statistics
r = json.load(open('/tmp/tovan-startup.json'))['results']
med = [(x['command'], statistics.median(x['times'])) for x in r]
empty = med[0][1]
print(f"empty C++ program: median {empty*1e3:.3f} ms")
for name, t in med[1:]:
    label = name.split('/')[-1]
    verdict = "within" if t / empty <= 1.5 else "OVER"
    print(f"{label}: median {t*1e3:.3f} ms, {t/empty:.2f}x ({verdict} the 1.5x goal)")
PY
