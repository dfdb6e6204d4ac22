#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing the project needs,
# and any further packages named as arguments (CI's format check names one).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-all-dev libboost-url1.81-dev
  nlohmann-json3-dev
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev uuid-dev
  libicu-dev libpng-dev libjpeg62-turbo-dev
  libsimdjson-dev
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
