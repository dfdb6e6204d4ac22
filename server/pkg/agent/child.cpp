#include "server/pkg/agent/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "server/pkg/base/exit_status.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/task.h"

extern char** environ;

namespace corvane::agent {
namespace {}  // namespace

namespace {

std::string errnoText(int e) { return ErrnoText(e); }

base::Error closedWrite() { return base::Error(base::ErrorCode::kClosed, "write |1: file already closed"); }
base::Error closedRead() { return base::Error(base::ErrorCode::kClosed, "read |0: file already closed"); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#if !defined(__linux__)
// Without pipe2 a pipe is made close-on-exec in two steps; a spawn on another
// thread in between would inherit it, so both take this lock.
std::mutex& forkMu() {
  static std::mutex mu;
  return mu;
}
#endif

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A close-on-exec pipe whose ends stay off descriptors 0..2, so that the
// dup2 onto a child's standard descriptor never maps a descriptor onto itself.
[[nodiscard]] base::Result<> makePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe2: {}", errnoText(errno));
#else
  {
    std::lock_guard lock(forkMu());
    if (::pipe(fds) != 0) return base::Fail("pipe: {}", errnoText(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
#endif
  UniqueFd r(fds[0]), w(fds[1]);
  for (UniqueFd* end : {&r, &w}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Fail("pipe2: {}", errnoText(errno));
    end->reset(moved);
  }
  read_end = std::move(r);
  write_end = std::move(w);
  return {};
}

// A pipe that wakes a poll() on another thread. Once notified it stays
// readable: every later wait returns at once.
class Waker {
 public:
  [[nodiscard]] base::Result<> Init() {
    if (r_) return {};
    if (auto p = makePipe(r_, w_); !p) return p;
    setNonBlocking(r_.get());
    setNonBlocking(w_.get());
    return {};
  }
  void Notify() const {
    if (!w_) return;
    char c = 1;
    ssize_t n = ::write(w_.get(), &c, 1);  // full means already notified
    (void)n;
  }
  [[nodiscard]] int fd() const { return r_.get(); }

 private:
  UniqueFd r_, w_;
};

// Waits until `fd` is ready for `events` (or in error) or `wake_fd` is
// readable: 1 ready, 0 woken, -1 poll failed (errno set). Readiness comes
// first, so a write to a child that is gone reports the broken pipe even
// when a close was asked for at the same moment.
int waitFd(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (fds[0].revents != 0) return 1;
    return 0;
  }
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// The process groups of the children started and not yet reaped. A group
// leaves the set before its leader is reaped, so while it is listed its id
// cannot belong to anybody else.
struct Registry {
  std::mutex mu;
  std::unordered_set<pid_t> groups;  // guarded by mu
  bool stopped = false;              // guarded by mu; KillAllChildren was called
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: used until the process ends
  return *r;
}

void unregisterGroup(pid_t pgid) {
  std::lock_guard lock(registry().mu);
  registry().groups.erase(pgid);
}

// Keeps the last entry of each key, in the order of those last entries.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (seen.insert(kv.substr(0, kv.find('='))).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

[[nodiscard]] base::Result<> findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::Fail("stat {}: {}", file, errnoText(errno));
  if (S_ISDIR(st.st_mode)) return base::Fail("{}", errnoText(EISDIR));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int e = errno;
  if (e != ENOSYS && e != EPERM) return base::Fail("{}", errnoText(e));
  if ((st.st_mode & 0111) != 0) return {};
  return base::Fail("{}", errnoText(EACCES));
}

// Keeps what a captured run writes: everything, or the lines up to the
// first one longer than `max_line` (0: no limit). Takes every write, so the
// copy goes on draining the pipe.
class captureWriter final : public Writer {
 public:
  explicit captureWriter(std::size_t max_line) : max_(max_line) {}

  // Writer
  base::Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (full_) return {};
    if (max_ == 0) {
      text_.append(data);
      return {};
    }
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::size_t piece = nl == std::string_view::npos ? data.size() : nl;
      if (line_ + piece > max_) {
        text_.resize(text_.size() - line_);  // the over-long line is not kept
        full_ = true;
        return {};
      }
      if (nl == std::string_view::npos) {
        text_.append(data);
        line_ += piece;
        return {};
      }
      text_.append(data.substr(0, nl + 1));
      line_ = 0;
      data.remove_prefix(nl + 1);
    }
    return {};
  }

  // After the copy has ended.
  [[nodiscard]] std::string take() {
    std::lock_guard lock(mu_);
    return std::move(text_);
  }

 private:
  const std::size_t max_;
  std::mutex mu_;         // with kTogether both outputs write here
  std::string text_;      // guarded by mu_
  std::size_t line_ = 0;  // guarded by mu_: bytes of the unfinished last line
  bool full_ = false;     // guarded by mu_
};

}  // namespace

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

base::Result<std::string> LookPath(std::string_view file, std::string_view search_path) {
  const std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto r = findExecutable(name); !r) {
      return base::Fail(base::ErrorCode::kNotFound, "exec: {}: {}", base::Quote(name), r.error().text());
    }
    return name;
  }
  if (!name.empty()) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t colon = search_path.find(':', pos);
      std::string dir(search_path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
      if (dir.empty()) dir = ".";
      std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (findExecutable(path)) {
        if (path.front() != '/') {
          return base::Fail(base::ErrorCode::kNotFound,
                            "exec: {}: cannot run executable found relative to current directory", base::Quote(name));
        }
        return path;
      }
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  }
  return base::Fail(base::ErrorCode::kNotFound, "exec: {}: executable file not found in $PATH", base::Quote(name));
}

base::Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPath(file, path == nullptr ? "" : path);
}

struct Child::Impl {
  // An output the copy thread hands to a Writer.
  struct Copy {
    UniqueFd fd;     // parent's read end; owned by the copy thread while it runs
    UniqueFd child;  // child's write end until Start
    std::shared_ptr<Writer> w;
    bool failed = false;  // the writer failed: the rest is read and dropped
  };

  Command cmd;
  StopPlan plan;
  bool started = false;
  pid_t pid = -1;

  // Standard input.
  std::mutex in_mu;
  UniqueFd in_fd;  // guarded by in_mu; parent's write end
  UniqueFd in_child;
  std::atomic<bool> in_closing{false};
  Waker in_wake;

  // Standard output read by the caller.
  UniqueFd out_fd;  // used by the one reading thread; closed by the destructor
  UniqueFd out_child;
  std::atomic<bool> out_interrupted{false};
  Waker out_wake;

  // The end of stdout: the grace after the exit ran out (`out_graced`, the
  // group was killed), then the pipe held nothing more (`out_ended`).
  std::atomic<bool> out_graced{false};
  std::atomic<bool> out_ended{false};

  // The exit, seen without reaping by the watcher task, which then wakes a
  // read that waits.
  base::TaskGroup watcher;
  Waker exit_wake;
  std::atomic<base::Clock::rep> exit_at{0};  // 0 while the child runs

  // Outputs copied into writers.
  Copy copy_out, copy_err;
  Waker copy_wake;
  std::atomic<bool> copy_stop{false};
  base::TaskGroup copier;
  bool copying = false;  // the copier task was started
  std::mutex copy_mu;
  std::condition_variable copy_cv;
  bool copy_done = false;                // guarded by copy_mu
  base::Clock::time_point copy_done_at;  // guarded by copy_mu

  // The process. Once `exited` is set no signal is sent any more, so a kill
  // can never reach another process that reuses the id after the reap.
  std::mutex proc_mu;
  bool exited = false;                       // guarded by proc_mu
  std::atomic<base::Clock::rep> ctx_end{0};  // when the context ended; 0 while it lives
  base::DoneRegistration ctx_reg;

  bool waited = false;
  std::optional<base::Error> wait_err;

  void kill() {
    std::lock_guard lock(proc_mu);
    if (pid > 0 && !exited) ::kill(-pid, SIGKILL);
  }

  // Blocks until the child has exited, without reaping it.
  void awaitExit() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }

  void watch() {
    awaitExit();
    exit_at.store(base::Clock::now().time_since_epoch().count());
    exit_wake.Notify();
  }

  // When the pipe grace ends; nullopt while the child runs.
  [[nodiscard]] std::optional<base::Clock::time_point> graceEnd() const {
    const auto exit = exit_at.load();
    if (exit == 0) return std::nullopt;
    auto from = base::Clock::time_point(base::Clock::duration(exit));
    if (auto end = ctx_end.load(); end != 0) from = std::min(from, base::Clock::time_point(base::Clock::duration(end)));
    return from + plan.pipe_grace;
  }

  // Waits for the exit, takes the group out of the registry, closes the door
  // to signals, then reaps. Returns the wait status, or nullopt when the
  // child was not ours to wait for.
  std::optional<int> reap() {
    watcher.Wait();
    if (exit_at.load() == 0) awaitExit();  // no watcher ran
    unregisterGroup(pid);
    {
      std::lock_guard lock(proc_mu);
      exited = true;
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, 0) >= 0) return status;
      if (errno != EINTR) return std::nullopt;
    }
  }

  void copyLoop() {
    constexpr std::size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    Copy* copies[2] = {&copy_out, &copy_err};
    for (;;) {
      pollfd fds[3];
      Copy* owners[3] = {nullptr, nullptr, nullptr};
      nfds_t n = 0;
      for (Copy* c : copies) {
        if (!c->fd) continue;
        owners[n] = c;
        fds[n++] = {c->fd.get(), POLLIN, 0};
      }
      if (n == 0) break;
      fds[n++] = {copy_wake.fd(), POLLIN, 0};
      int r = ::poll(fds, n, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[n - 1].revents != 0 || copy_stop.load()) return;  // cut by the grace
      for (nfds_t i = 0; i + 1 < n; ++i) {
        if (fds[i].revents == 0) continue;
        Copy& c = *owners[i];
        ssize_t got = ::read(c.fd.get(), buf.get(), kChunk);
        if (got > 0) {
          if (!c.failed && !c.w->Write(std::string_view(buf.get(), static_cast<std::size_t>(got)))) c.failed = true;
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.fd.reset();
        }
      }
    }
    {
      std::lock_guard lock(copy_mu);
      copy_done = true;
      copy_done_at = base::Clock::now();
    }
    copy_cv.notify_all();
  }

  // Lets the copies finish until `deadline`; true when they did not end
  // before it. A copy that ended only because the group was killed at the
  // end of the grace (reading stdout got there first) was cut too.
  bool finishCopies(base::Clock::time_point deadline) {
    if (!copying) return false;
    {
      std::unique_lock lock(copy_mu);
      copy_cv.wait_until(lock, deadline, [&] { return copy_done; });
    }
    copy_stop = true;
    copy_wake.Notify();
    copier.Wait();
    std::lock_guard lock(copy_mu);
    return !copy_done || copy_done_at >= deadline;
  }

  [[nodiscard]] base::Result<> setCopy(Copy& c, std::shared_ptr<Writer> w, bool is_stdout) {
    if (started) return base::Fail("exec: output set after process started");
    if (c.child || (is_stdout && out_child)) {
      return base::Fail("exec: {} already set", is_stdout ? "Stdout" : "Stderr");
    }
    UniqueFd r, wr;
    if (auto p = makePipe(r, wr); !p) return p;
    if (auto p = copy_wake.Init(); !p) return p;
    setNonBlocking(r.get());
    c.fd = std::move(r);
    c.child = std::move(wr);
    c.w = std::move(w);
    return {};
  }

  void shutdown() {
    if (started && !waited) {
      kill();
      (void)reap();
      waited = true;
      copy_stop = true;
      copy_wake.Notify();
      copier.Wait();
    }
    ctx_reg.Stop();
  }

  // Reads without waiting; nullopt when nothing is there yet.
  std::optional<base::Result<std::size_t>> readNow(char* buf, std::size_t n) {
    for (;;) {
      ssize_t got = ::read(out_fd.get(), buf, n);
      if (got >= 0) return base::Result<std::size_t>(static_cast<std::size_t>(got));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return base::Result<std::size_t>(base::Fail("read |0: {}", errnoText(errno)));
    }
  }
};

Child::Child() = default;

Child::Child(Command cmd) : impl_(std::make_unique<Impl>()) { impl_->cmd = std::move(cmd); }

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->shutdown();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (impl_) impl_->shutdown();
}

base::Result<> Child::StdinPipe() {
  if (!impl_ || impl_->started) return base::Fail("exec: StdinPipe after process started");
  if (impl_->in_child) return base::Fail("exec: Stdin already set");
  UniqueFd r, w;
  if (auto p = makePipe(r, w); !p) return p;
  if (auto p = impl_->in_wake.Init(); !p) return p;
  setNonBlocking(w.get());
  impl_->in_child = std::move(r);
  std::lock_guard lock(impl_->in_mu);
  impl_->in_fd = std::move(w);
  return {};
}

base::Result<> Child::StdoutPipe() {
  if (!impl_ || impl_->started) return base::Fail("exec: StdoutPipe after process started");
  if (impl_->out_child || impl_->copy_out.child) return base::Fail("exec: Stdout already set");
  UniqueFd r, w;
  if (auto p = makePipe(r, w); !p) return p;
  if (auto p = impl_->out_wake.Init(); !p) return p;
  setNonBlocking(r.get());
  impl_->out_fd = std::move(r);
  impl_->out_child = std::move(w);
  return {};
}

base::Result<> Child::SetStdout(std::shared_ptr<Writer> w) {
  if (!impl_) return base::Fail("exec: no command");
  return impl_->setCopy(impl_->copy_out, std::move(w), true);
}

base::Result<> Child::SetStderr(std::shared_ptr<Writer> w) {
  if (!impl_) return base::Fail("exec: no command");
  return impl_->setCopy(impl_->copy_err, std::move(w), false);
}

base::Result<> Child::Start(const base::Context& ctx, StopPlan plan) {
  if (!impl_) return base::Fail("exec: no command");
  Impl& s = *impl_;
  if (s.started) return base::Fail("exec: already started");
  if (auto e = ctx.Err()) return base::Fail(*e);
  ignoreSigpipe();

  std::string path = s.cmd.program;
  if (path.find('/') == std::string::npos) {
    auto lp = s.cmd.search_path ? LookPath(path, *s.cmd.search_path) : LookPath(path);
    if (!lp) return base::Fail(lp.error());
    path = *lp;
  }
  if (auto w = s.exit_wake.Init(); !w) return w;
  if (!s.cmd.dir.empty()) {
    struct stat st {};
    if (::stat(s.cmd.dir.c_str(), &st) != 0) return base::Fail("chdir {}: {}", s.cmd.dir, errnoText(errno));
  }

  std::vector<std::string> env = dedupEnv(s.cmd.env ? *s.cmd.env : CurrentEnviron());
  std::vector<char*> argv;
  argv.reserve(s.cmd.args.size() + 2);
  argv.push_back(s.cmd.program.data());
  for (std::string& a : s.cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  static char kDevNull[] = "/dev/null";
  if (s.in_child) {
    posix_spawn_file_actions_adddup2(&fa, s.in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, kDevNull, O_RDONLY, 0);
  }
  if (s.out_child) {
    posix_spawn_file_actions_adddup2(&fa, s.out_child.get(), 1);
  } else if (s.copy_out.child) {
    posix_spawn_file_actions_adddup2(&fa, s.copy_out.child.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, kDevNull, O_WRONLY, 0);
  }
  if (s.copy_err.child) {
    posix_spawn_file_actions_adddup2(&fa, s.copy_err.child.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, kDevNull, O_WRONLY, 0);
  }
  if (!s.cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cmd.dir.c_str());
  // The gateway ignores SIGPIPE; the program gets the default back, and no
  // blocked signal of the spawning thread.
  sigset_t mask, def;
  sigemptyset(&mask);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  // A group of its own, so that one kill reaches whatever the program starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc;
  bool refused = false;
  {
    // Spawned and listed in one step: KillAllChildren sees every child that
    // exists, and none starts after it.
    Registry& reg = registry();
    std::lock_guard reg_lock(reg.mu);
    if (reg.stopped) {
      refused = true;
      rc = 0;
    } else {
#if !defined(__linux__)
      std::lock_guard lock(forkMu());
#endif
      rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
      if (rc == 0) reg.groups.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  s.in_child.reset();
  s.out_child.reset();
  s.copy_out.child.reset();
  s.copy_err.child.reset();
  if (refused) return base::Fail(base::Error(std::string(kChildrenStopped)));
  if (rc != 0) return base::Fail("fork/exec {}: {}", path, errnoText(rc));

  s.pid = pid;
  s.started = true;
  s.plan = plan;
  auto started = s.watcher.Go([&s] { s.watch(); });
  if (started && (s.copy_out.fd || s.copy_err.fd)) {
    started = s.copier.Go([&s] { s.copyLoop(); });
    s.copying = started.has_value();
  }
  if (!started) {
    s.shutdown();
    return base::Fail("start child threads: {}", started.error().text());
  }
  s.ctx_reg = ctx.OnDone([&s] {
    s.ctx_end.store(base::Clock::now().time_since_epoch().count());
    s.kill();
  });
  return {};
}

bool Child::Started() const { return impl_ && impl_->started; }

int Child::Pid() const { return impl_ ? impl_->pid : -1; }

base::Result<> Child::WriteStdin(std::string_view data) {
  if (!impl_) return base::Fail(closedWrite());
  Impl& s = *impl_;
  std::lock_guard lock(s.in_mu);
  if (!s.in_fd || s.in_closing.load()) {
    s.in_fd.reset();
    return base::Fail(closedWrite());
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(s.in_fd.get(), data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      if (off < data.size() && s.in_closing.load()) {
        s.in_fd.reset();
        return base::Fail(closedWrite());
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail("write |1: {}", errnoText(errno));
    int w = waitFd(s.in_fd.get(), POLLOUT, s.in_wake.fd());
    if (w < 0) return base::Fail("write |1: {}", errnoText(errno));
    if (w == 0) {
      s.in_fd.reset();
      return base::Fail(closedWrite());
    }
  }
  return {};
}

void Child::CloseStdin() {
  if (!impl_) return;
  Impl& s = *impl_;
  s.in_closing = true;
  s.in_wake.Notify();
  std::lock_guard lock(s.in_mu);  // a waiting writer has been woken and lets go
  s.in_fd.reset();
}

base::Result<std::size_t> Child::ReadStdout(char* buf, std::size_t n) {
  if (!impl_ || !impl_->out_fd) return base::Fail(closedRead());
  Impl& s = *impl_;
  for (;;) {
    if (s.out_interrupted.load()) return base::Fail(closedRead());
    if (s.out_ended.load()) return std::size_t{0};
    const auto grace_end = s.started ? s.graceEnd() : std::nullopt;
    if (grace_end && !s.out_graced.load() && base::Clock::now() >= *grace_end) {
      // Whoever still holds the pipe is part of the group; after the kill
      // the pipe holds what was written before, and nothing more comes.
      s.kill();
      s.out_graced = true;
    }
    if (auto got = s.readNow(buf, n)) {
      if (*got && **got == 0) s.out_ended = true;
      return *got;
    }
    if (s.out_graced.load()) {
      s.out_ended = true;
      return std::size_t{0};
    }
    // Wait for data, an interrupt, the exit, or the end of the grace.
    pollfd fds[3] = {{s.out_fd.get(), POLLIN, 0}, {s.out_wake.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t nfds = 2;
    int timeout_ms = -1;
    if (grace_end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*grace_end - base::Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    } else if (s.started) {
      fds[2].fd = s.exit_wake.fd();
      nfds = 3;
    }
    if (::poll(fds, nfds, timeout_ms) < 0 && errno != EINTR) return base::Fail("read |0: {}", errnoText(errno));
  }
}

void Child::DiscardStdout() {
  std::unique_ptr<char[]> sink(new char[64 * 1024]);
  for (;;) {
    auto got = ReadStdout(sink.get(), 64 * 1024);
    if (!got || *got == 0) return;
  }
}

void Child::InterruptStdout() {
  if (!impl_) return;
  impl_->out_interrupted = true;
  impl_->out_wake.Notify();
}

void Child::Kill() {
  if (impl_) impl_->kill();
}

base::Result<> Child::Wait() {
  if (!impl_ || !impl_->started) return base::Fail("exec: not started");
  Impl& s = *impl_;
  if (!s.waited) {
    s.watcher.Wait();
    if (s.exit_at.load() == 0) {  // no watcher ran
      s.awaitExit();
      s.exit_at.store(base::Clock::now().time_since_epoch().count());
    }
    const bool cut = s.finishCopies(*s.graceEnd());
    if (cut) s.kill();  // what held the pipe is part of the group
    std::optional<int> status = s.reap();
    s.ctx_reg.Stop();
    s.waited = true;
    CloseStdin();
    if (!status) {
      s.wait_err = base::Error("wait: no child processes");
    } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
      s.wait_err = base::Error(base::ExitStatusText(*status));
    } else if (cut) {
      s.wait_err = base::Error(std::string(kWaitDelayExpired));
    }
  }
  if (s.wait_err) return base::Fail(*s.wait_err);
  return {};
}

Captured Child::Capture(const base::Context& ctx, const CaptureOptions& opts) {
  using Stderr = CaptureOptions::Stderr;
  Captured got;
  auto out = std::make_shared<captureWriter>(opts.max_line);
  std::shared_ptr<captureWriter> err;
  if (opts.stderr_mode == Stderr::kApart) err = std::make_shared<captureWriter>(opts.max_line);
  auto fail = [&](base::Result<> r) {
    got.status = std::move(r);
    return std::move(got);
  };
  if (auto r = SetStdout(out); !r) return fail(r);
  if (opts.stderr_mode != Stderr::kDiscard) {
    if (auto r = SetStderr(err ? err : out); !r) return fail(r);
  }
  base::Context run_ctx = ctx;
  base::CancelFunc cancel = [] {};
  if (opts.limit > base::Clock::duration::zero()) std::tie(run_ctx, cancel) = base::WithTimeout(ctx, opts.limit);
  if (auto r = Start(run_ctx, StopPlan{.pipe_grace = opts.pipe_grace}); !r) {
    cancel();
    return fail(r);
  }
  got.status = Wait();
  cancel();
  got.out = out->take();
  if (err) got.err = err->take();
  return got;
}

void KillAllChildren() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.stopped = true;
  for (pid_t pgid : reg.groups) ::kill(-pgid, SIGKILL);
}

LineReader::LineReader(ReadFn read, std::size_t initial, std::size_t max_line)
    : read_(std::move(read)),
      max_(max_line),
      buf_(new char[std::max<std::size_t>(1, std::min(initial, max_line + 1)) + kPadding]),
      cap_(std::max<std::size_t>(1, std::min(initial, max_line + 1))) {}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  auto cutCR = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  for (;;) {
    char* base = buf_.get();
    const std::size_t have = end_ - start_;
    if (have > scanned_) {
      if (auto* nl = static_cast<char*>(std::memchr(base + start_ + scanned_, '\n', have - scanned_))) {
        const std::size_t len = static_cast<std::size_t>(nl - (base + start_));
        std::string_view line(base + start_, len);
        start_ += len + 1;
        scanned_ = 0;
        return std::optional<std::string_view>(cutCR(line));
      }
      scanned_ = have;
    }
    if (eof_ || err_) {
      if (have > 0) {
        std::string_view line(base + start_, have);
        start_ = end_;
        scanned_ = 0;
        return std::optional<std::string_view>(cutCR(line));
      }
      if (err_) return base::Fail(*err_);
      return std::optional<std::string_view>();
    }
    // Make room: move the partial line to the front, or grow.
    if (have == 0) {
      start_ = end_ = 0;
    } else if (start_ > 0 && cap_ - end_ < cap_ / 4) {
      std::memmove(base, base + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (end_ == cap_) {
      if (cap_ >= max_ + 1) {
        too_long_ = true;
        err_ = base::Error(base::ErrorCode::kInvalidArgument, fmt::format("line exceeds {} bytes", max_));
        start_ = end_ = scanned_ = 0;  // the over-long line is not handed out
        return base::Fail(*err_);
      }
      const std::size_t grown = std::min(cap_ * 2, max_ + 1);
      std::unique_ptr<char[]> next(new char[grown + kPadding]);
      std::memcpy(next.get(), base + start_, have);
      buf_ = std::move(next);
      cap_ = grown;
      start_ = 0;
      end_ = have;
      base = buf_.get();
    }
    auto got = read_(base + end_, cap_ - end_);
    if (!got) {
      err_ = got.error();
    } else if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
}

}  // namespace corvane::agent
