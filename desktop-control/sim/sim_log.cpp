/*
 * Turns each event into one JSON line on a descriptor it owns, holding the mutex across numbering,
 * clock reading and writing, so that lines land in seq order and their times never run backwards.
 */
#include "desktop-control/sim/sim_log.h"

#include <unistd.h>

#include <string>

#include "desktop-control/base/io.h"
#include "desktop-control/base/json_out.h"

namespace ostrevel::sim {

SimLog::SimLog(int fd, std::chrono::steady_clock::time_point start) : fd_(fd), start_(start) {}

SimLog::~SimLog() {
  if (fd_ >= 0) close(fd_);
}

void SimLog::Write(std::string_view kind, nlohmann::json fields) {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  fields["seq"] = ++seq_;
  fields["us"] =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  fields["kind"] = std::string(kind);
  // Fields that cannot be serialized still leave a line, without its number.
  std::string line = base::toCompactJson(fields).value_or(R"({"kind":"unwritable"})");
  line.push_back('\n');
  (void)base::writeAll(fd_, line);
}

}  // namespace ostrevel::sim
