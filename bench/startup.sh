#!/usr/bin/env bash
# Start-up cost: wall time of `tovan agent slot-info` in a slot worktree
# against an empty C++ program, median of many runs.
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
  "$empty" "$tovan agent slot-info" >/dev/null
python3 - <<'PY'
import json, statistics
r = json.load(open('/tmp/tovan-startup.json'))['results']
med = {x['command']: statistics.median(x['times']) for x in r}
empty, tovan = list(med.values())
print(f"empty C++ program: median {empty*1e3:.3f} ms")
print(f"tovan agent slot-info: median {tovan*1e3:.3f} ms")
print(f"ratio: {tovan/empty:.2f}x")
PY
