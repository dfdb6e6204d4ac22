// OSTREVEL_SIM_LOG: one compact JSON object per line, written whole and at
// once, with "seq" (from 1) and "us" (microseconds since the simulator
// started) giving one order across all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrevel::sim {

class SimLog {
 public:
  // Writes to `fd` (which it then owns); -1 writes nothing.
  SimLog(int fd, std::chrono::steady_clock::time_point start);
  ~SimLog();
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;

  // One entry: `fields` (an object) plus "seq", "us" and "kind". Any thread.
  void Write(std::string_view kind, nlohmann::json fields);

 private:
  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;  // guarded by mu_
};

}  // namespace ostrevel::sim
