#!/usr/bin/env bash
# Installs every Debian package that building, testing and running tovan needs.
# Idempotent: does nothing when all packages are present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libcli11-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  curl wrk hyperfine zsh fish zstd ccache iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
