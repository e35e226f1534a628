#!/usr/bin/env bash
# `tovan pr list` against a local HTTPS stand-in Forgejo, compared with curl
# making the same request (same URL, headers and CA), median of many runs.
# A third line runs tovan inside a git checkout, so the repository comes from
# `git remote get-url origin` as an agent would use it.
# Usage: bench/pr_list_vs_curl.sh <build-dir>   (a build with -DTOVAN_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build-bench}
tovan=$(realpath "$build/tovan")
stand_in=$(realpath "$build/bench_pr_list_stand_in")
runs=${RUNS:-200}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

"$stand_in" >"$work/info" &
server=$!
for _ in $(seq 100); do [ -s "$work/info" ] && break; sleep 0.1; done
read -r port ca <"$work/info"
host="127.0.0.1:$port"
url="https://$host/api/v1/repos/owner/name/pulls?state=open&limit=20"

git init -q "$work/checkout"
git -C "$work/checkout" remote add origin https://forge.example/owner/name.git

export SSL_CERT_FILE=$ca FORGEJO_TOKEN=bench-token HOME=$work
unset SSL_CERT_DIR
# Same output check first: both must succeed.
"$tovan" pr list --repo owner/name --host "$host" >/dev/null
curl -sSf --cacert "$ca" -H "Authorization: token bench-token" -H "Accept: application/json" "$url" >/dev/null

cd "$work/checkout"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/result.json" \
  -n curl "curl -sSf --cacert $ca -H 'Authorization: token bench-token' -H 'Accept: application/json' $url" \
  -n "tovan pr list --repo" "$tovan pr list --repo owner/name --host $host" \
  -n "tovan pr list (git remote)" "$tovan pr list --host $host" >/dev/null
python3 - "$work/result.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))['results']
med = {x['command']: statistics.median(x['times']) for x in r}
cpu = {x['command']: x['user'] + x['system'] for x in r}  # mean CPU per run
base = med['curl']
for name, t in med.items():
    print(f"{name}: median wall {t*1e3:.3f} ms ({t/base:.2f}x curl), "
          f"mean CPU {cpu[name]*1e3:.3f} ms ({cpu[name]/cpu['curl']:.2f}x curl)")
PY
