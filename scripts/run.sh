#!/usr/bin/env bash
# Installs the dependencies, builds the gateway and runs it in the "test"
# profile with debug mode and the mock backend, so that it serves without an
# agent service: the debug API on 127.0.0.1:19520, metrics on :19515.
# Any GATEWAY_* variable already set in the environment wins.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvane

export GATEWAY_CONFIG_PROFILE="${GATEWAY_CONFIG_PROFILE:-test}"
export GATEWAY_DEBUG="${GATEWAY_DEBUG:-true}"
export GATEWAY_BACKENDS="${GATEWAY_BACKENDS:-mock}"
# Nothing listens here: in debug mode the gateway goes on without it.
export GATEWAY_AGENT_SERVICE_WS_URL="${GATEWAY_AGENT_SERVICE_WS_URL:-ws://127.0.0.1:19600/open/v1/agent-runtime/ws}"
export GATEWAY_TRACE_ENABLED="${GATEWAY_TRACE_ENABLED:-false}"
export GATEWAY_LARK_ENABLED="${GATEWAY_LARK_ENABLED:-false}"
export GATEWAY_WECOM_ENABLED="${GATEWAY_WECOM_ENABLED:-false}"
exec ./build/server/cmd/gateway/corvane "$@"
