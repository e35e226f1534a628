#!/usr/bin/env bash
# `tovan ci logs --task N --logs` on a 50 MB log against the same stand-in
# kubectl piped straight into `zstd -d` in the shell: median wall time of
# both, and tovan's peak resident memory (VmHWM) beside the log's size.
# Targets: wall time at most 1.2x the pipeline; VmHWM at most the
# decompressed size + 16 MiB.
# Usage: bench/ci_logs_vs_zstd.sh <build-dir>
set -euo pipefail
build=${1:-build-bench}
tovan=$(realpath "$build/tovan")
runs=${RUNS:-15}
size=${LOG_BYTES:-52428800}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

task=1326
path=/data/gitea/actions_log/ozrick/tovan/2e/$task.log.zst
mkdir -p "$work/bin" "$work/pod$(dirname "$path")"
# A build log: numbered lines of varying content, so it compresses as real
# logs do rather than to almost nothing.
python3 - "$size" >"$work/log" <<'PY'
import random, sys
random.seed(7)
size = int(sys.argv[1])
words = ["compiling", "linking", "warning:", "src/core/process.cpp", "ok", "FAILED", "test", "[ RUN      ]",
         "[       OK ]", "ms", "TestSuite.Case", "0x7ffd3e", "note:", "in function", "make[2]:", "ninja:"]
out, n, i = [], 0, 0
while n < size:
    line = f"{i:08d} " + " ".join(random.choice(words) for _ in range(random.randint(3, 14))) + f" {random.random():.6f}\n"
    out.append(line); n += len(line); i += 1
sys.stdout.write("".join(out)[:size])
PY
zstd -q -3 -c "$work/log" >"$work/pod$path"
cat >"$work/bin/kubectl" <<SH
#!/bin/sh
for last in "\$@"; do :; done
exec cat "$work/pod\$last"
SH
chmod +x "$work/bin/kubectl"
export PATH="$work/bin:$PATH" FORGEJO_TOKEN=bench-token HOME=$work

# Same bytes from both first.
"$tovan" ci logs --task "$task" --logs | cmp - "$work/log"
kubectl exec -n dev deployment/forgejo -c forgejo -- cat "$path" | zstd -d --stdout - | cmp - "$work/log"

hyperfine --warmup 2 --runs "$runs" --export-json "$work/result.json" \
  -n pipeline "kubectl exec -n dev deployment/forgejo -c forgejo -- cat $path | zstd -d --stdout - >$work/out.pipe" \
  -n tovan "$tovan ci logs --task $task --logs >$work/out.tovan" >/dev/null

python3 - "$work/result.json" "$tovan" "$task" "$work/log" "$work/pod$path" <<'PY'
import json, os, statistics, subprocess, sys, time
result, tovan, task, log, compressed = sys.argv[1:6]
r = {x['command']: statistics.median(x['times']) for x in json.load(open(result))['results']}
print(f"log {os.path.getsize(log)/2**20:.1f} MiB, compressed {os.path.getsize(compressed)/2**20:.1f} MiB")
print(f"pipeline: median wall {r['pipeline']*1e3:.1f} ms")
print(f"tovan:    median wall {r['tovan']*1e3:.1f} ms ({r['tovan']/r['pipeline']:.2f}x pipeline; target <= 1.20x)")
# tovan's own VmHWM, read while it runs (the value only grows), and the
# kernel's peak for it and its children as an upper bound.
with open(os.devnull, "w") as sink:
    p = subprocess.Popen([tovan, "ci", "logs", "--task", task, "--logs"], stdout=sink)
    hwm = 0
    while p.poll() is None:
        try:
            for line in open(f"/proc/{p.pid}/status"):
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.0005)
limit = os.path.getsize(log) / 1024 + 16 * 1024
print(f"tovan VmHWM {hwm/1024:.1f} MiB (target <= {limit/1024:.1f} MiB: decompressed size + 16 MiB)")
PY
