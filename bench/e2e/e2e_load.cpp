// End-to-end load of the real gateway: the `corvane` binary with its mock
// backend, driven over loopback by a load-driving agent service of its own,
// beside a bare Beast client/server pair moving the same frames.
//
// For 1, 100 and 1000 runs in flight (closed loop), then for a fixed offered
// rate of half the gateway's best runs/s with every message delivered (open
// loop), each side reports:
// runs/s, frames/s, p50/p99 from dispatch to result, and for the gateway its
// CPU per run, peak threads and peak RSS (from /proc), its idle CPU after the
// load, and the runs whose result never came back (must be 0). Every figure
// is the median of a few tries; the load average is printed beside it, since
// the machine may be shared.
//
//   e2e_load [--corvane PATH] [--runs N] [--tries N] [--gateway-cpus LIST]
//            [--service-cpus LIST] [--gateway-log FILE] [--only WINDOW|rate]
//            [--rate RUNS_PER_S]
//
// With --gateway-cpus the gateway runs under `taskset -c LIST` and the bare
// client's thread on the same CPUs; with --service-cpus the load service's
// thread is pinned there. With --rate the open load offers that rate instead
// of half the maximum. Every load is bounded in runs and in time.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load/ws_load.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace corvane::benchload;

struct Options {
  std::string corvane = CORVANE_BINARY;
  int runs = 10000;
  int tries = 3;
  std::string gateway_cpus;
  std::string service_cpus;
  std::string gateway_log = "/dev/null";
  std::string only;
  double rate = 0;  // the open load's rate; 0: half the maximum
};

// CPU time (user + system) of a process so far, in nanoseconds.
int64_t processCpuNs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  static const int64_t tick_ns = 1'000'000'000 / sysconf(_SC_CLK_TCK);
  return (utime + stime) * tick_ns;
}

// A "Key:   value" number of /proc/PID/status (kB for memory), or -1.
int64_t statusField(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + "/" + five;
}

bool pinThread(std::thread::native_handle_type t, const std::string& list) {
  if (list.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int lo = std::atoi(part.substr(0, dash).c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return pthread_setaffinity_np(t, sizeof set, &set) == 0;
}

// The gateway as a child process, configured for its mock backend and the
// given agent service.
class Gateway {
 public:
  Gateway(const Options& o, uint16_t port) {
    std::vector<std::string> env = {
        "GATEWAY_CONFIG_PROFILE=test",
        "GATEWAY_BACKENDS=mock",
        "GATEWAY_DEBUG=false",
        "GATEWAY_METRICS_PORT=0",
        "GATEWAY_AGENT_SERVICE_WS_URL=" + fmt::format("ws://127.0.0.1:{}/ws", port),
        "GATEWAY_TRACE_ENABLED=false",
        "GATEWAY_LARK_ENABLED=false",
        "GATEWAY_WECOM_ENABLED=false",
        "GATEWAY_RUNTIME_ID=e2e-load",
    };
    for (const char* keep : {"PATH", "HOME", "TZ"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    if (!o.gateway_cpus.empty()) args = {"/usr/bin/taskset", "-c", o.gateway_cpus};
    args.push_back(o.corvane);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, o.gateway_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Gateway() { Stop(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Samples the peak thread count of a process while it lives.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            peak_threads_ = std::max<int64_t>(peak_threads_, statusField(pid, "Threads"));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  int64_t Stop() {
    stop_ = true;
    thread_.join();
    return peak_threads_;
  }

 private:
  std::atomic<bool> stop_{false};
  int64_t peak_threads_ = 0;
  std::thread thread_;
};

struct Line {
  bool ok = false;
  LoadFigures f;
  double cpu_us_per_run = -1;
  int64_t peak_threads = -1;
  int64_t peak_rss_kb = -1;
  double idle_cpu_pct = -1;
  std::string load;
  [[nodiscard]] double RunsPerS() const { return f.seconds > 0 ? f.completed / f.seconds : 0; }
  [[nodiscard]] double FramesPerS() const { return f.seconds > 0 ? static_cast<double>(f.frames) / f.seconds : 0; }
};

LoadPlan planFor(const Options& o, int window, double rate, std::string agent_type) {
  LoadPlan p;
  p.window = window;
  p.rate = rate;
  p.agent_type = std::move(agent_type);
  // An open load lasts about five seconds.
  p.total = rate > 0 ? std::max(1000, static_cast<int>(rate * 5)) : o.runs;
  return p;
}

Line runGateway(const Options& o, int window, double rate, std::vector<std::string>* first_run) {
  Line l;
  l.load = loadAverage();
  LoadService svc(planFor(o, window, rate, "mock-agent"));
  if (!pinThread(svc.NativeHandle(), o.service_cpus)) fmt::print(stderr, "cannot pin the service\n");
  Gateway gw(o, svc.Port());
  if (gw.Pid() <= 0 || !svc.WaitReady(20s)) {
    fmt::print(stderr, "the gateway did not connect\n");
    return l;
  }
  const int64_t cpu0 = processCpuNs(gw.Pid());
  PeakSampler sampler(gw.Pid());
  svc.Start();
  svc.Wait(10s);
  const int64_t cpu1 = processCpuNs(gw.Pid());
  l.peak_threads = sampler.Stop();
  l.peak_rss_kb = statusField(gw.Pid(), "VmHWM");
  l.f = svc.Collect();
  l.cpu_us_per_run = l.f.completed > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / l.f.completed : -1;
  // Idle: what the gateway spends with nothing to do once the load is over.
  std::this_thread::sleep_for(500ms);
  const int64_t idle0 = processCpuNs(gw.Pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double wall_ns = static_cast<double>(std::chrono::nanoseconds(Clock::now() - t0).count());
  l.idle_cpu_pct = 100.0 * static_cast<double>(processCpuNs(gw.Pid()) - idle0) / wall_ns;
  if (first_run != nullptr && first_run->empty()) *first_run = svc.FirstRunFrames();
  gw.Stop();
  l.ok = true;
  return l;
}

Line runBare(const Options& o, int window, double rate, const ReplyFrames& replies) {
  Line l;
  l.load = loadAverage();
  LoadService svc(planFor(o, window, rate, "mock-agent"));
  if (!pinThread(svc.NativeHandle(), o.service_cpus)) fmt::print(stderr, "cannot pin the service\n");
  BareClient client(svc.Port(), replies);
  if (!pinThread(client.NativeHandle(), o.gateway_cpus)) fmt::print(stderr, "cannot pin the bare client\n");
  if (!svc.WaitReady(20s)) return l;
  svc.Start();
  svc.Wait(10s);
  l.f = svc.Collect();
  l.ok = true;
  return l;
}

// The median try, by `key`.
std::optional<Line> median(const std::function<Line()>& once, int tries,
                           const std::function<double(const Line&)>& key) {
  std::vector<Line> got;
  for (int i = 0; i < tries; ++i) {
    Line l = once();
    if (l.ok) got.push_back(std::move(l));
  }
  if (got.empty()) return std::nullopt;
  std::sort(got.begin(), got.end(), [&](const Line& a, const Line& b) { return key(a) < key(b); });
  return got[got.size() / 2];
}

void printHeader() {
  fmt::print("{:<8} {:>10} {:>9} {:>10} {:>9} {:>9} {:>9} {:>8} {:>8} {:>5} {:>7} {:>11}\n", "side", "load", "runs/s",
             "frames/s", "p50 ms", "p99 ms", "cpu us/run", "threads", "RSS MiB", "lost", "idle %", "loadavg");
}

void printLine(std::string_view side, const std::string& load, const Line& l) {
  auto num = [](double v, int prec) { return v < 0 ? std::string("-") : fmt::format("{:.{}f}", v, prec); };
  fmt::print("{:<8} {:>10} {:>9.0f} {:>10.0f} {:>9.3f} {:>9.3f} {:>9} {:>8} {:>8} {:>5} {:>7} {:>11}\n", side, load,
             l.RunsPerS(), l.FramesPerS(), l.f.p50_us / 1000, l.f.p99_us / 1000, num(l.cpu_us_per_run, 1),
             l.peak_threads < 0 ? std::string("-") : std::to_string(l.peak_threads),
             num(l.peak_rss_kb < 0 ? -1 : static_cast<double>(l.peak_rss_kb) / 1024.0, 1), l.f.Lost(),
             num(l.idle_cpu_pct, 2), l.load);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--corvane")
      o.corvane = v;
    else if (k == "--runs")
      o.runs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--tries")
      o.tries = std::max(1, std::atoi(v.c_str()));
    else if (k == "--gateway-cpus")
      o.gateway_cpus = v;
    else if (k == "--service-cpus")
      o.service_cpus = v;
    else if (k == "--gateway-log")
      o.gateway_log = v;
    else if (k == "--only")
      o.only = v;
    else if (k == "--rate")
      o.rate = std::max(0.0, std::atof(v.c_str()));
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  fmt::print("gateway: {}\nruns per closed load: {}, median of {} tries, gateway cpus: {}, service cpus: {}\n\n",
             o.corvane, o.runs, o.tries, o.gateway_cpus.empty() ? "any" : o.gateway_cpus,
             o.service_cpus.empty() ? "any" : o.service_cpus);
  printHeader();

  int failures = 0;
  int lost = 0;
  double best = 0;
  std::vector<std::string> first_run;
  auto runsPerS = [](const Line& l) { return l.RunsPerS(); };
  for (int window : {1, 100, 1000}) {
    if (!o.only.empty() && o.only != std::to_string(window)) continue;
    const std::string load = fmt::format("{} flight", window);
    auto gw = median([&] { return runGateway(o, window, 0, &first_run); }, o.tries, runsPerS);
    if (!gw) {
      fmt::print("{:<8} {:>10} failed\n", "gateway", load);
      ++failures;
      continue;
    }
    printLine("gateway", load, *gw);
    lost += gw->f.Lost();
    // The maximum counts only loads that got every message back: with 1000
    // in flight the gateway refuses messages its queue has no room for, and
    // a run without them is cheaper.
    const uint64_t per_run = first_run.empty() ? 0 : first_run.size() - 1;  // its messages, then its result
    if (gw->f.messages >= per_run * static_cast<uint64_t>(gw->f.completed)) {
      best = std::max(best, gw->RunsPerS());
    }
    const ReplyFrames replies(first_run);
    if (replies.Empty()) continue;
    auto bare = median([&] { return runBare(o, window, 0, replies); }, o.tries, runsPerS);
    if (!bare) continue;
    printLine("bare", load, *bare);
    if (bare->RunsPerS() > 0) fmt::print("{:<8} {:>10} {:>9.3f}\n", "ratio", load, gw->RunsPerS() / bare->RunsPerS());
  }

  if (o.only.empty() || o.only == "rate") {
    if (o.rate > 0) {
      best = 2 * o.rate;
    } else if (best == 0) {
      // Only the open load asked for: find the maximum first.
      auto gw = median([&] { return runGateway(o, 100, 0, &first_run); }, 1, runsPerS);
      if (gw) best = gw->RunsPerS();
    }
    const double rate = best / 2;
    const std::string load = fmt::format("{:.0f}/s", rate);
    auto p99 = [](const Line& l) { return l.f.p99_us; };
    auto gw = median([&] { return runGateway(o, 0, rate, &first_run); }, o.tries, p99);
    if (gw) {
      printLine("gateway", load, *gw);
      lost += gw->f.Lost();
      const ReplyFrames replies(first_run);
      auto bare = median([&] { return runBare(o, 0, rate, replies); }, o.tries, p99);
      if (bare) {
        printLine("bare", load, *bare);
        if (bare->f.p99_us > 0)
          fmt::print("{:<8} {:>10} {:>9} {:>10} {:>9} {:>9.2f}  (p99 gateway/bare)\n", "ratio", load, "", "", "",
                     gw->f.p99_us / bare->f.p99_us);
      }
    } else {
      ++failures;
    }
  }
  fmt::print("\nresults lost: {}\n", lost);
  return failures == 0 && lost == 0 ? 0 : 1;
}
