/*
 * Runs a binary as a child with an environment built from scratch and pipes on its streams, and
 * gives tests waits on what it prints, logs and exits with. The constructor spawns the child and
 * starts two threads, each running pump on one output pipe; pump files the text under mu_ and
 * signals cv_, on which the waiting methods for output sleep. The log takes another path: the
 * child writes a file, which is read again from the start on each query.
 */
#include "desktop-control/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop-control/base/io.h"

extern char** environ;

namespace ostrevel::testing {

namespace {

// Resets the member to -1, so CloseStdin followed by the destructor closes the descriptor just
// once.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A deadline that has passed gives 0, because poll takes a negative timeout as an endless wait.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

OstrevelProcess::OstrevelProcess(const std::string& binary, SpawnOptions options) {
  // A child that has gone must not take the test with it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/ostrevel-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  log_path_ = dir_ + "/sim.log";

  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  if (options.world) {
    const std::string path = dir_ + "/world.json";
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // before the child starts.
    std::ofstream(path) << *options.world;
    env["OSTREVEL_SIM_WORLD"] = path;
  }
  if (options.log) env["OSTREVEL_SIM_LOG"] = log_path_;
  if (options.control) env["OSTREVEL_SIM_CONTROL_FD"] = "3";
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> entries;
  for (auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of entries, which must therefore stay unchanged until posix_spawn
  // returns.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2], ctl[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the parent's pipe ends, which would hide the end
  // of its own input; the dup2 actions below give it copies without that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  if (options.control && pipe2(ctl, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (options.control) posix_spawn_file_actions_adddup2(&fa, ctl[0], 3);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends, since its own copy of a write end would keep the readers
  // from reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (ctl[0] >= 0) close(ctl[0]);
  stdin_ = in[1];
  control_ = ctl[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    close(err[0]);
    return;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { pump(fd, false); });
}

OstrevelProcess::~OstrevelProcess() {
  closeFd(stdin_);
  closeFd(control_);
  // A child already reaped by Wait is skipped, as its pid may by now belong to another process.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The readers return at end of stream, so joining before the kill could block on a child that
  // still runs.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  closeFd(pidfd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void OstrevelProcess::pump(int fd, bool is_stdout) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (is_stdout) {
      // A read can stop in mid-line: "ab\ncd" yields the line ab and keeps cd until its line feed
      // arrives.
      partial_.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        // Parsing without exceptions lets a line that isn't JSON stay in lines_; only objects with
        // a string id are also indexed for Response.
        const json doc = json::parse(lines_.back(), nullptr, false);
        if (doc.is_object() && doc.contains("id") && doc["id"].is_string())
          untaken_[doc["id"].get<std::string>()].push_back(lines_.size() - 1);
      }
    } else {
      err_.append(chunk, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  open_streams_--;
  cv_.notify_all();
}

void OstrevelProcess::Send(std::string_view bytes) {
  if (stdin_ >= 0) (void)base::writeAll(stdin_, bytes);
}

void OstrevelProcess::CloseStdin() { closeFd(stdin_); }

void OstrevelProcess::Control(std::string_view line) {
  if (control_ >= 0) (void)base::writeAll(control_, std::string(line) + "\n");
}

void OstrevelProcess::CloseControl() { closeFd(control_); }

std::optional<json> OstrevelProcess::Response(std::string_view id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
  cv_.wait_for(lock, limit, [&] {
    auto it = untaken_.find(id);
    // Queued responses are looked at before the stream count, so one received before the child
    // ended is still handed out; with none queued, closed streams end the wait early with an empty
    // result.
    if (it != untaken_.end() && !it->second.empty()) {
      found = json::parse(lines_[it->second.front()]);
      it->second.erase(it->second.begin());
      return true;
    }
    return open_streams_ == 0;
  });
  return found;
}

std::vector<std::string> OstrevelProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void OstrevelProcess::ForgetLines() {
  std::lock_guard lock(mu_);
  lines_.clear();
  untaken_.clear();
}

bool OstrevelProcess::WaitForLines(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

std::string OstrevelProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

bool OstrevelProcess::WaitForStreamsClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_streams_ == 0; });
}

std::vector<json> OstrevelProcess::Log() const {
  std::vector<json> entries;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    json doc = json::parse(line, nullptr, false);
    if (!doc.is_discarded()) entries.push_back(std::move(doc));
  }
  return entries;
}

std::optional<json> OstrevelProcess::WaitForLog(const std::function<bool(const json&)>& match,
                                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Woken by every change to the log file (or its directory, before it exists).
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Set up before the first read of the log, so that a write made between a read and the poll is
  // queued as an event and not missed.
  inotify_add_watch(watch, dir_.c_str(), IN_MODIFY | IN_CREATE);
  std::optional<json> found;
  for (;;) {
    for (json& entry : Log()) {
      if (match(entry)) {
        found = std::move(entry);
        break;
      }
    }
    if (found || std::chrono::steady_clock::now() >= deadline) break;
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) > 0) {
      char events[4096];
      // Drains the queued events before the log is read again; left unread, they would make the
      // next poll return at once.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

int OstrevelProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // The process descriptor becomes readable when the child exits.
    pollfd p{pidfd_, POLLIN, 0};
    poll(&p, 1, remainingMs(deadline));
  }
}

}  // namespace ostrevel::testing
