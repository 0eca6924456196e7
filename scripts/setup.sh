#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config git
  libcli11-dev nlohmann-json3-dev libsimdjson-dev libtomlplusplus-dev libre2-dev
  libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev libfmt-dev libutf8proc-dev
  libssl-dev zlib1g-dev uuid-dev libgrpc++-dev libprotobuf-dev protobuf-compiler
  protobuf-compiler-grpc libgtest-dev libgmock-dev libbenchmark-dev python3
  libvterm-dev libgoogle-perftools-dev clang libclang-rt-14-dev)  # clang and its libFuzzer runtime: scripts/fuzz.sh
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
