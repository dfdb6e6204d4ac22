/*
 * Records each frame a client sends and acknowledges it with an errcode the test has chosen.
 * onFrame parses the frame, picks its errcode, delay or silence and stores it in one step under
 * mu_, then calls answer either directly or from a timer. Tests set the answers beforehand and
 * read the outcome through copies of the recorded frames or through waits on two condition
 * variables. Pushed callbacks go straight to the underlying service and are not recorded. The
 * setters, the I/O side and the timers share the maps, sets and vectors, so each access takes mu_.
 */
#include "server/internal/gateway/wecomchannel/fake_wecom_server.h"

#include <utility>

#include "server/pkg/base/timer.h"

namespace corvane::wecomchannel::testing {

using wsclient::testing::FakeAgentService;
using wsclient::testing::ReceivedFrame;

FakeWecomServer::FakeWecomServer() {
  // The handler captures this, so the destructor has to detach it before the members go away.
  service_.OnFrame([this](const ReceivedFrame& f) { onFrame(f); });
}

FakeWecomServer::~FakeWecomServer() {
  // Detaching comes before the loop: a frame handled after it could arm a new timer that nothing
  // stops.
  service_.OnFrame(nullptr);
  std::lock_guard lock(mu_);
  for (base::Timer& t : timers_) t.Stop();
}

std::string FakeWecomServer::URL() const { return service_.URL("/"); }

void FakeWecomServer::SetErrcode(const std::string& cmd, int64_t errcode, std::string errmsg) {
  std::lock_guard lock(mu_);
  errcodes_[cmd] = {errcode, std::move(errmsg)};
}

// Replaces what is left of an earlier script for this id. A script outranks the command's fixed
// errcode; once it is used up, that errcode applies again, and 0 where none is set. With codes
// {6000, 0}, the first frame gets 6000, the second 0.
void FakeWecomServer::ScriptErrcodes(const std::string& req_id, std::vector<int64_t> codes) {
  std::lock_guard lock(mu_);
  scripts_[req_id] = std::deque<int64_t>(codes.begin(), codes.end());
}

void FakeWecomServer::SetDelay(const std::string& cmd, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  delays_[cmd] = delay;
}

void FakeWecomServer::SetSilent(const std::string& cmd, bool silent) {
  std::lock_guard lock(mu_);
  if (silent) {
    silent_.insert(cmd);
  } else {
    silent_.erase(cmd);
  }
}

void FakeWecomServer::SetRefuseUpgrades(bool refuse) {
  service_.SetUpgrade(refuse ? FakeAgentService::Upgrade::kRefuse : FakeAgentService::Upgrade::kAccept);
}

namespace {
// Builds the envelope both callback kinds share, so that they differ only in cmd.
std::string callbackFrame(std::string_view cmd, const std::string& req_id, const base::Json& body) {
  base::Json f = {{"cmd", cmd}, {"headers", {{"req_id", req_id}}}, {"body", body}};
  return base::WriteJSON(f);
}
}  // namespace

void FakeWecomServer::PushMessage(const std::string& req_id, const base::Json& body) {
  service_.Send(callbackFrame("aibot_msg_callback", req_id, body));
}

void FakeWecomServer::PushEvent(const std::string& req_id, const base::Json& body) {
  service_.Send(callbackFrame("aibot_event_callback", req_id, body));
}

void FakeWecomServer::PushRaw(std::string frame) { service_.Send(std::move(frame)); }

void FakeWecomServer::DropNewest() { service_.Drop(); }

// Text that does not parse is still recorded, with raw set and cmd and req_id empty, and then goes
// through the same answering path as other frames.
void FakeWecomServer::onFrame(const ReceivedFrame& rf) {
  Frame f;
  f.conn = rf.conn;
  f.raw = rf.data;
  f.at = rf.at;
  auto parsed = base::ParseJSON(rf.data);
  if (parsed) {
    f.cmd = base::GetString(*parsed, "cmd");
    if (const base::Json* h = base::FindMember(*parsed, "headers")) f.req_id = base::GetString(*h, "req_id");
    if (const base::Json* b = base::FindMember(*parsed, "body")) f.body = *b;
  }
  int64_t errcode = 0;
  std::string errmsg = "ok";
  std::chrono::nanoseconds delay{0};
  bool silent = false;
  {
    // One lock spans the choice of answer and the recording, so a test changing settings meanwhile
    // affects a frame wholly or not at all.
    std::lock_guard lock(mu_);
    if (auto it = errcodes_.find(f.cmd); it != errcodes_.end()) std::tie(errcode, errmsg) = it->second;
    // Looked up after the fixed errcode so that it overwrites it. Each frame consumes one code,
    // even a frame whose command is silent.
    if (auto it = scripts_.find(f.req_id); it != scripts_.end() && !it->second.empty()) {
      errcode = it->second.front();
      errmsg = errcode == 0 ? "ok" : "scripted";
      it->second.pop_front();
    }
    if (auto it = delays_.find(f.cmd); it != delays_.end()) delay = it->second;
    silent = silent_.contains(f.cmd);
    // insert reports false when the id is already waiting for its answer. A silent command's id is
    // never erased, so a second frame under it sets the flag too. Frames without an id are left
    // out.
    if (!f.req_id.empty() && !outstanding_.insert(f.req_id).second) saw_two_outstanding_ = true;
    if (const base::Json* stream = base::FindMember(f.body, "stream");
        stream != nullptr && base::GetBool(*stream, "finish")) {
      // emplace keeps the first arrival time if a finishing frame is repeated.
      finished_.emplace(f.req_id, f.at);
      // Notified with mu_ held and before push_back, yet a woken waiter needs mu_ first and so
      // finds the frame in frames_.
      finish_cv_.notify_all();
    }
    frames_.push_back(f);
  }
  cv_.notify_all();
  // Silence is checked after recording and notifying, so tests can still wait for frames that get
  // no answer.
  if (silent) return;
  if (delay <= std::chrono::nanoseconds::zero()) {
    answer(f.conn, f.req_id, errcode, errmsg);
    return;
  }
  std::lock_guard lock(mu_);
  // The errcode was fixed on arrival; a later SetErrcode does not change an answer already
  // pending. The timer is kept so that the destructor can stop it.
  timers_.push_back(base::Timer::AfterFunc(
      delay, [this, conn = f.conn, req_id = f.req_id, errcode, errmsg] { answer(conn, req_id, errcode, errmsg); }));
}

void FakeWecomServer::answer(int conn, const std::string& req_id, int64_t errcode, const std::string& errmsg) {
  {
    std::lock_guard lock(mu_);
    // Erased before the acknowledgement goes out: a client may reuse the id as soon as it reads
    // it, and that must not count as two outstanding.
    outstanding_.erase(req_id);
  }
  base::Json ack = {{"headers", {{"req_id", req_id}}}, {"errcode", errcode}, {"errmsg", errmsg}};
  service_.SendTo(conn, base::WriteJSON(ack));
}

std::vector<Frame> FakeWecomServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<Frame> FakeWecomServer::FramesOf(const std::string& cmd) const {
  std::vector<Frame> out;
  // Frames() returns a copy, so moving elements out leaves frames_ intact, and mu_ is not held
  // while filtering.
  for (Frame& f : Frames()) {
    if (f.cmd == cmd) out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> FakeWecomServer::StreamFrames(const std::string& req_id) const {
  std::vector<Frame> out;
  for (Frame& f : FramesOf("aibot_respond_msg")) {
    if (f.req_id == req_id && base::GetString(f.body, "msgtype") == "stream") out.push_back(std::move(f));
  }
  return out;
}

int FakeWecomServer::Connections() const { return service_.Snapshot().upgraded; }

std::vector<std::string> FakeWecomServer::Origins() const {
  std::vector<std::string> out;
  for (const auto& fields : service_.Snapshot().headers) {
    // An opening without the header yields an empty string, which keeps the result aligned with
    // the openings.
    std::string origin;
    for (const auto& [name, value] : fields) {
      if (name == "Origin") origin = value;
    }
    out.push_back(origin);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> FakeWecomServer::FinishedAt(const std::string& req_id) const {
  std::lock_guard lock(mu_);
  auto it = finished_.find(req_id);
  if (it == finished_.end()) return std::nullopt;
  return it->second;
}

bool FakeWecomServer::WaitForFinish(const std::string& req_id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a finish that arrived earlier returns true at
  // once.
  return finish_cv_.wait_for(lock, limit, [&] { return finished_.contains(req_id); });
}

bool FakeWecomServer::SawTwoOutstanding() const {
  std::lock_guard lock(mu_);
  return saw_two_outstanding_;
}

bool FakeWecomServer::WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(frames_); });
}

bool FakeWecomServer::WaitForConnections(int n, std::chrono::milliseconds limit) const {
  // Waits on the service's own state, not on mu_, and more than n connections also satisfy it.
  return service_.WaitFor([n](const wsclient::testing::Seen& s) { return s.upgraded >= n; }, limit);
}

}  // namespace corvane::wecomchannel::testing
