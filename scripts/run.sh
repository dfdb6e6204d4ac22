#!/usr/bin/env bash
# Installs the dependencies, builds the gateway and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvane
exec ./build/server/cmd/gateway/corvane "$@"
