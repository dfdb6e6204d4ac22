// The built Ostrevel binary as a child process, for the process tests and
// bench/desktop: pipes on its three standard streams plus one left open as
// its control descriptor (3), a world file and a log file in a temporary
// directory of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevel::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct SpawnOptions {
  std::optional<std::string> world;        // the world's JSON text; none: OSTREVEL_SIM_WORLD unset
  bool log = true;                         // OSTREVEL_SIM_LOG in the temporary directory
  bool control = true;                     // a pipe at descriptor 3, OSTREVEL_SIM_CONTROL_FD=3
  std::map<std::string, std::string> env;  // set last, so they override the above
};

class OstrevelProcess {
 public:
  OstrevelProcess(const std::string& binary, SpawnOptions options = {});
  ~OstrevelProcess();  // kills the child if it still runs; removes the directory
  OstrevelProcess(const OstrevelProcess&) = delete;
  OstrevelProcess& operator=(const OstrevelProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Raw bytes to standard input, and one request as a line.
  void Send(std::string_view bytes);
  void Request(const json& request) { Send(request.dump() + "\n"); }
  void CloseStdin();
  // One control command line (a line feed is added).
  void Control(std::string_view line);
  void CloseControl();

  // The first response for `id` not taken yet, waiting up to `limit`.
  std::optional<json> Response(std::string_view id, std::chrono::milliseconds limit = 20s);
  // Every standard-output line so far (without line feeds).
  std::vector<std::string> Lines();
  // Drops the lines kept so far, taken or not (a benchmark's multi-megabyte
  // responses).
  void ForgetLines();
  // Waits until standard output holds at least `n` lines.
  bool WaitForLines(std::size_t n, std::chrono::milliseconds limit = 20s);
  // Standard error so far.
  std::string Stderr();
  // Waits for standard output and standard error to end (the child closed them).
  bool WaitForStreamsClosed(std::chrono::milliseconds limit = 20s);

  // The log entries so far, and the first entry matching `match`.
  std::vector<json> Log() const;
  std::optional<json> WaitForLog(const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds limit = 20s) const;

  // The exit status (128 + signal when killed), or -1 while it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit = 20s);

 private:
  void pump(int fd, bool is_stdout);

  std::string dir_, log_path_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int stdin_ = -1, control_ = -1;
  std::thread out_reader_, err_reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  // guarded by mu_: the lines of each response id not handed out yet
  std::map<std::string, std::vector<std::size_t>, std::less<>> untaken_;
  std::string partial_, err_;  // guarded by mu_
  int open_streams_ = 2;       // guarded by mu_
};

}  // namespace ostrevel::testing
