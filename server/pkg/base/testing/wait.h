// Waiting for a state in tests. A test that sleeps for a guessed time fails
// on a loaded machine and idles on a quiet one; these helpers look at the
// state every few milliseconds instead and return as soon as it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "server/pkg/base/log.h"

namespace corvane::base::testing {

// What the helpers wait for at most by default: generous, since a state
// that is reached returns at once.
inline constexpr std::chrono::milliseconds kWaitLimit{10'000};

// Whether `done` holds within `limit`. It is called once more at the end.
[[nodiscard]] bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Whether `sink` holds at least `count` records with message `msg` within
// `limit`.
[[nodiscard]] bool WaitForLog(const CaptureSink& sink, std::string_view msg, std::size_t count = 1,
                              std::chrono::milliseconds limit = kWaitLimit);

// The kernel's id of the calling thread, for WaitUntilBlocked.
[[nodiscard]] int ThreadID();

// Whether thread `tid` of this process is asleep in the kernel within
// `limit`: waiting in a blocking call (read, poll, a condition variable, a
// lock). For a test that must act on a thread only once it waits.
[[nodiscard]] bool WaitUntilBlocked(int tid, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace corvane::base::testing
