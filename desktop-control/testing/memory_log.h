// The simulator's log kept in memory for in-process tests: the simulator
// owns one descriptor of a memory file, the test reads it back.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevel::testing {

class MemoryLog {
 public:
  MemoryLog();
  ~MemoryLog();
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;

  // A descriptor for the simulator's log_fd (it closes it).
  [[nodiscard]] int give() const;
  // Every entry so far.
  [[nodiscard]] std::vector<nlohmann::json> entries() const;

 private:
  int fd_;
};

}  // namespace ostrevel::testing
