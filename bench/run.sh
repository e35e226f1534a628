#!/usr/bin/env bash
# Runs every benchmark script in bench/ against a benchmark build.
set -euo pipefail
build=${1:-build-bench}
here=$(dirname "$0")
for script in "$here"/*.sh; do
  # cold_build.sh clones and builds from nothing for minutes: run it alone.
  case "$(basename "$script")" in run.sh | common.sh | cold_build.sh) continue ;; esac
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
