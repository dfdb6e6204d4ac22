#include "server/pkg/base/testing/wait.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace corvane::base::testing {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(2);

// The state letter of a thread of this process ('R', 'S', ...), or 0 when
// the thread is gone.
char threadState(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) state ...": the name may hold blanks and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return done();
}

bool WaitForLog(const CaptureSink& sink, std::string_view msg, std::size_t count, std::chrono::milliseconds limit) {
  return Eventually([&] { return sink.Find(msg).size() >= count; }, limit);
}

int ThreadID() { return static_cast<int>(::gettid()); }

bool WaitUntilBlocked(int tid, std::chrono::milliseconds limit) {
  return Eventually([tid] { return threadState(tid) == 'S'; }, limit);
}

}  // namespace corvane::base::testing
