#!/usr/bin/env bash
# Installs the Debian packages that one use of the tree needs, so that a first
# `make demo` does not wait for shells and load generators it never runs.
#
#   install-deps.sh [build|test|bench|all]...   (default: all)
#
#   build  compile the program and its tests, run the local end-to-end demo
#   test   the test suite's tools: shells for the completion tests, zstd for
#          the CI-log tests, systemd-analyze for the installed unit files,
#          ip for the tests that reach the services from a second address,
#          promtool (prometheus) for the metrics the servers expose, lexgrog
#          and groff (man-db) for the installed man pages
#   bench  the benchmarks' library and load generators
#
# Idempotent: does nothing when the named sets are present.
set -euo pipefail

build=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl ccache
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev libyaml-dev
  libfmt-dev libgtest-dev libgmock-dev libsystemd-dev
  curl python3 help2man
)
test=(zsh fish zstd systemd iproute2 prometheus man-db)
bench=(libbenchmark-dev wrk hyperfine)

sets=("$@")
if [ "${#sets[@]}" -eq 0 ]; then sets=(all); fi
packages=()
for s in "${sets[@]}"; do
  case "$s" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") ;;
    bench) packages+=("${build[@]}" "${bench[@]}") ;;
    all) packages+=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
    *) echo "install-deps.sh: unknown set '$s' (build, test, bench or all)" >&2; exit 2 ;;
  esac
done

# The same package may come from two sets.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test set also holds the official MCP SDK client (npm, pinned by the
# lockfile) that drives `tovan agent mcp`; it needs Node.js 20 or later.
for s in "${sets[@]}"; do
  case "$s" in
    test | all)
      client="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp-client"
      if ! command -v npm >/dev/null 2>&1; then
        echo "install-deps.sh: npm (Node.js 20 or later) is needed for the MCP client tests" >&2
        exit 1
      fi
      # The lockfile as installed is kept beside the packages: a changed pin reinstalls.
      if ! cmp -s "$client/package-lock.json" "$client/node_modules/.tovan-installed-lock" 2>/dev/null; then
        echo "installing the MCP SDK client into tests/mcp-client" >&2
        npm ci --prefix "$client" --no-audit --no-fund --loglevel=error >&2
        cp "$client/package-lock.json" "$client/node_modules/.tovan-installed-lock"
      fi
      break
      ;;
  esac
done
