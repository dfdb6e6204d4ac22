/*
 * Holds the gateway's version text as a compile-time constant.
 */
#pragma once

namespace corvane::gateway {
inline constexpr const char* kVersion = "0.1.0";
}  // namespace corvane::gateway
