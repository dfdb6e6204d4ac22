/*
 * These tests drive a Manager from both ends: a fake messenger records what goes out, and a
 * scripted backend hands the test the session and context of a run, so the test plays the agent. A
 * typical test calls Start, waits until the backend has been asked to execute, pushes messages and
 * a result into that session, then checks the recorded calls. Start, Execute and the sends may
 * happen on different threads, so both fakes guard their records with a mutex and offer waits with
 * a time limit. Log lines and the count of active runs are read only once the manager is known to
 * be idle or the run is held open by the test.
 */
#include "server/internal/gateway/runmanager/manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/metrics/metrics.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::runmanager {
namespace {

using namespace std::chrono_literals;

// Records every call, in order, from any thread.
class FakeMessenger final : public Messenger {
 public:
  // One recorded call. Only the payload that belongs to `kind` is filled; the others keep their
  // defaults, and `frame_type` is set for results alone.
  struct Call {
    std::string kind;  // "ack", "error", "result", "message"
    std::string frame_type;
    pb::RunCancelAckPayload ack;
    pb::ErrorPayload error;
    pb::RunResultPayload result;
    pb::RunMessagePayload message;
    std::thread::id thread;  // the caller's
  };

  // The default of false makes the manager give each run a thread of its own; true permits a run
  // to finish on the caller's thread.
  explicit FakeMessenger(bool never_blocks = false) : never_blocks_(never_blocks) {}

  // Messenger
  base::Result<> SendCancelAck(const pb::RunCancelAckPayload& ack) override {
    Call c;
    c.kind = "ack";
    c.ack = ack;
    return push(std::move(c));
  }
  base::Result<> SendError(const pb::ErrorPayload& error) override {
    Call c;
    c.kind = "error";
    c.error = error;
    return push(std::move(c));
  }
  base::Result<> SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) override {
    Call c;
    c.kind = "result";
    c.frame_type = std::string(frame_type);
    c.result = result;
    {
      // The lock covers only this block because push takes the same non-recursive mutex; holding
      // it across the call below would deadlock.
      std::lock_guard lock(mu_);
      if (!refuse_results_.empty()) {
        const base::ErrorCode code = refuse_results_.front();
        refuse_results_.erase(refuse_results_.begin());
        // A refusal gets a kind of its own, so WaitFor("result") and Of("result") count delivered
        // results only. It is recorded here rather than through push, which means no waiter is
        // woken and `thread` keeps its default value; tests read it after WaitIdle.
        c.kind = "refused result";
        calls_.push_back(std::move(c));
        return base::Fail(code, "refused");
      }
    }
    return push(std::move(c));
  }

  // The next results are refused with these codes, one each.
  void RefuseResults(std::vector<base::ErrorCode> codes) {
    // Replaces whatever codes were still pending. Once the list is used up, results are accepted
    // again.
    std::lock_guard lock(mu_);
    refuse_results_ = std::move(codes);
  }
  base::Result<> SendRuntimeMessage(const pb::RunMessagePayload& msg) override {
    Call c;
    c.kind = "message";
    c.message = msg;
    return push(std::move(c));
  }
  bool NeverBlocks() const override { return never_blocks_; }

  // Waits until `n` calls of `kind` arrived.
  bool WaitFor(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // True as soon as at least `n` calls are there, so a surplus call does not show here; tests
    // check the exact number through Of or Calls. False means the time ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(kind) >= n; });
  }
  // Returns a copy, so the caller can walk it while other threads go on recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> Of(const std::string& kind) {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }

 private:
  base::Result<> push(Call c) {
    // Taken before the lock, on the thread that made the send, which is how a test tells an inline
    // run from one on its own thread.
    c.thread = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
    return {};
  }
  // The caller holds mu_. WaitFor calls this from its wait predicate, where the lock is already
  // held, so it must not lock again.
  std::size_t countLocked(const std::string& kind) const {
    std::size_t n = 0;
    for (auto& c : calls_) n += c.kind == kind;
    return n;
  }

  const bool never_blocks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<base::ErrorCode> refuse_results_;
};

// A backend whose runs the test drives by hand: each Execute hands out a
// session and remembers its context; Cancel can be made to block.
class ScriptedBackend final : public router::Backend {
 public:
  // Copies of what the manager passed in and got back. The copied context still shows the
  // manager's cancel through Done, and the copied session reaches the same queues that the manager
  // reads.
  struct Run {
    base::Context ctx;
    agent::Session session;
  };

  // router::Backend
  base::Result<> Cancel(const base::Context& ctx, const router::CancelOpts& opts) override {
    {
      // Recorded before the wait and with the lock released again, so CancelRunIDs can be read
      // while a Cancel is still blocked.
      std::lock_guard lock(mu_);
      cancels_.push_back(opts);
      cancel_run_ids_.push_back(router::RunIDFromContext(ctx));
    }
    if (block_cancel_) {
      (void)cancel_gate_.Receive();  // until the test opens the gate
      ctx.Wait();                    // then until the manager's limit
      return base::Fail("cancel timed out");
    }
    return {};
  }
  base::Result<agent::Session> Execute(const base::Context& ctx, const pb::ExecuteParams&) override {
    // Fails before anything is recorded, so WaitRun does not see such a run and no session has to
    // be finished.
    if (fail_execute_) return base::Fail("boom");
    auto s = agent::Session::Make(16);
    {
      std::lock_guard lock(mu_);
      // Stored before the session is returned to the manager, so a test that has its Run can push
      // into the queues at once, whether or not the manager has begun to read.
      runs_.push_back({ctx, s});
    }
    cv_.notify_all();
    return s;
  }
  router::BackendMeta Meta() const override { return {"mock", "", ""}; }

  // Index `i` is the order in which Execute was called, not the order of Start. The two match only
  // when a test waits for one run before it starts the next. If the run does not come within 5
  // seconds, at() throws and the test fails.
  Run WaitRun(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return runs_.size() > i; });
    return runs_.at(i);
  }
  // The run whose context carries `run_id`.
  Run WaitRunID(const std::string& run_id) {
    // For tests that start several runs at once, whose threads may reach Execute in any order. On
    // timeout the returned Run is empty with null queues, so the caller must check the session
    // before use.
    std::unique_lock lock(mu_);
    Run found;
    cv_.wait_for(lock, 5s, [&] {
      for (auto& r : runs_) {
        if (router::RunIDFromContext(r.ctx) == run_id) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> CancelRunIDs() {
    std::lock_guard lock(mu_);
    return cancel_run_ids_;
  }

  // Lets a blocked Cancel go on to wait for its limit.
  void OpenCancelGate() { cancel_gate_.Close(); }

  // Both switches are plain bools without a lock. Set them before Start, so that the run and
  // cancel threads begin after the write.
  bool fail_execute_ = false;
  bool block_cancel_ = false;

 private:
  // Nothing is ever sent into this queue; a blocked Cancel leaves Receive only when the queue is
  // closed.
  base::Queue<int> cancel_gate_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
  std::vector<router::CancelOpts> cancels_;
  std::vector<std::string> cancel_run_ids_;
};

// Ends a run as a backend would: one result, then both queues closed. The result goes in first,
// since a closed result queue without a value is a different case with an empty result. A failed
// ASSERT leaves only this helper, with the queues still open, and the test goes on.
void finish(const agent::Session& s, agent::Result r) {
  ASSERT_TRUE(s.Result->TrySend(std::move(r)));
  s.Result->Close();
  s.Messages->Close();
}

agent::Result withStatus(std::string status) {
  agent::Result r;
  r.Status = std::move(status);
  return r;
}

agent::Message text(std::string content) {
  agent::Message m;
  m.Type = "text";
  m.Content = std::move(content);
  return m;
}

// The default agent type is the name under which the fixture registers its scripted backend.
pb::RunDispatchPayload dispatch(std::string run_id, std::string agent_type = "scripted") {
  pb::RunDispatchPayload d;
  d.set_run_id(std::move(run_id));
  d.set_agent_type(std::move(agent_type));
  return d;
}

// One manager with one scripted backend, in a fresh set for each test. Members are destroyed in
// reverse order, so the manager goes first, while the messenger, backend, router and log capture
// still exist.
class ManagerTest : public ::testing::Test {
 protected:
  // The manager is built before the backend is added. They share one router object, so a backend
  // added later is still found by Start.
  ManagerTest() : router_(std::make_shared<router::Router>()), manager_(router_, trace::Reporter(), options()) {
    router_->Add("scripted", backend_);
  }
  ~ManagerTest() override {
    // The gate opens before the wait: a Cancel still blocked on it would keep its thread alive and
    // WaitIdle would run into its limit. A test must finish each run it started for the same
    // reason.
    backend_->OpenCancelGate();
    EXPECT_TRUE(manager_.WaitIdle(5s));
  }

  // Static because it is called while the members are still being initialised. The limit is 50ms
  // in place of the default 5 seconds, so the test that lets a cancel time out stays short.
  static Options options() {
    Options o;
    o.CancelTimeout = 50ms;
    return o;
  }

  base::ScopedCaptureLogger logs_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<FakeMessenger> messenger_ = std::make_shared<FakeMessenger>();
  Manager manager_;
};

TEST_F(ManagerTest, UnknownAgentTypeIsRefusedWithOneError) {
  manager_.Start(dispatch("r1", "x"), messenger_, "ws");
  auto calls = messenger_->Calls();
  ASSERT_EQ(calls.size(), 1u);  // sent before Start returned
  EXPECT_EQ(calls[0].kind, "error");
  EXPECT_EQ(calls[0].error.code(), "unsupported_agent_type");
  EXPECT_EQ(calls[0].error.message(), R"(unsupported_agent_type: "x")");
  EXPECT_EQ(calls[0].error.run_id(), "r1");
  EXPECT_EQ(manager_.ActiveRuns(), 0);
}

TEST_F(ManagerTest, MessagesAreNumberedFromOneAndADroppedMessageKeepsItsNumber) {
  manager_.Start(dispatch("r1"), messenger_, "ws");
  auto run = backend_->WaitRun(0);
  EXPECT_EQ(router::RunIDFromContext(run.ctx), "r1");
  EXPECT_EQ(manager_.ActiveRuns(), 1);

  agent::Message bad = text("second");
  bad.Input = nlohmann::json{{"k", "\xff\xfe"}};  // not UTF-8: cannot become a Struct
  ASSERT_TRUE(run.session.Messages->TrySend(text("first")));
  ASSERT_TRUE(run.session.Messages->TrySend(bad));
  ASSERT_TRUE(run.session.Messages->TrySend(text("third")));
  agent::Result done;
  done.Status = "completed";
  done.SessionID = "s-new";
  finish(run.session, done);

  // Waiting for the result is enough for the messages too, as the run sends its messages before
  // its result.
  ASSERT_TRUE(messenger_->WaitFor("result", 1));
  auto msgs = messenger_->Of("message");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].message.seq(), 1);
  EXPECT_EQ(msgs[0].message.message().content(), "first");
  // "second" took number 2 before its conversion failed, so the receiver sees 1 and then 3, and
  // can tell from the gap that a message is missing.
  EXPECT_EQ(msgs[1].message.seq(), 3);
  EXPECT_EQ(msgs[1].message.message().content(), "third");
  auto result = messenger_->Of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].frame_type, "runtime:run_complete");
  EXPECT_EQ(result[0].result.run_id(), "r1");

  // The result can arrive before the run's thread has written its last log line and left the
  // table, so both are checked only when the manager is idle.
  ASSERT_TRUE(manager_.WaitIdle(5s));
  auto completed = logs_.sink().Find("runmanager: execute completed");
  ASSERT_EQ(completed.size(), 1u);
  // Counts the numbers handed out, not the messages delivered: three here, although only two went
  // out.
  EXPECT_EQ(base::AttrText(completed[0], "messages_forwarded"), "3");
  EXPECT_EQ(base::AttrText(completed[0], "session_id"), "s-new");
  EXPECT_EQ(logs_.sink().Find("runmanager: message conversion failed").size(), 1u);
  EXPECT_EQ(manager_.ActiveRuns(), 0);
}

// The match is exact and case-sensitive: "failed", "timeout" and "cancelled" give run_fail, while
// the other statuses tried, including the empty one and "Failed", give run_complete. The status
// itself is passed on unchanged.
TEST_F(ManagerTest, ResultStatusChoosesTheFrameType) {
  struct Case {
    std::string status, frame;
  } cases[] = {{"completed", "runtime:run_complete"}, {"aborted", "runtime:run_complete"},
               {"", "runtime:run_complete"},          {"Failed", "runtime:run_complete"},
               {"failed", "runtime:run_fail"},        {"timeout", "runtime:run_fail"},
               {"cancelled", "runtime:run_fail"}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto m = std::make_shared<FakeMessenger>();
    manager_.Start(dispatch("r" + std::to_string(i)), m, "ws");
    // `i` is both the number in the run id and the index in the backend. That holds because each
    // pass waits for its result before the next Start.
    auto run = backend_->WaitRun(i++);
    agent::Result r;
    r.Status = c.status;
    finish(run.session, r);
    ASSERT_TRUE(m->WaitFor("result", 1));
    auto got = m->Of("result");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame_type, c.frame);
    EXPECT_EQ(got[0].result.result().status(), c.status);
  }
}

// An error from Execute becomes the run's one result, with "backend execute: " put before the
// backend's text. The duration stays 0 because no session ever ran.
TEST_F(ManagerTest, FailedExecuteEndsTheRunAtOnce) {
  backend_->fail_execute_ = true;
  manager_.Start(dispatch("r1"), messenger_, "lark");
  ASSERT_TRUE(messenger_->WaitFor("result", 1));
  auto calls = messenger_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].frame_type, "runtime:run_fail");
  EXPECT_EQ(calls[0].result.result().status(), "failed");
  EXPECT_EQ(calls[0].result.result().error(), "backend execute: boom");
  EXPECT_EQ(calls[0].result.result().duration_ms(), 0);
}

TEST_F(ManagerTest, ClosedResultQueueWithoutValueGivesAnEmptyResult) {
  manager_.Start(dispatch("r1"), messenger_, "ws");
  auto run = backend_->WaitRun(0);
  // Closed without a value, so the manager has no result to pass on and sends a default one. Its
  // empty status falls under run_complete.
  run.session.Result->Close();
  run.session.Messages->Close();
  ASSERT_TRUE(messenger_->WaitFor("result", 1));
  auto got = messenger_->Of("result");
  EXPECT_EQ(got[0].frame_type, "runtime:run_complete");
  EXPECT_EQ(got[0].result.result().status(), "");
}

TEST_F(ManagerTest, FailAllRunsFailsOnlyThatSourceAndSuppressesTheLaterResult) {
  auto ws1 = std::make_shared<FakeMessenger>(), ws2 = std::make_shared<FakeMessenger>();
  auto lark = std::make_shared<FakeMessenger>();
  manager_.Start(dispatch("w1"), ws1, "ws");
  manager_.Start(dispatch("w2"), ws2, "ws");
  manager_.Start(dispatch("l1"), lark, "lark");
  // Looked up by run id, since the three runs start on separate threads. The check that follows
  // catches a lookup that timed out and left null queues.
  auto r0 = backend_->WaitRunID("w1"), r1 = backend_->WaitRunID("w2"), r2 = backend_->WaitRunID("l1");
  ASSERT_TRUE(r0.session.Messages && r1.session.Messages && r2.session.Messages);

  manager_.FailAllRuns("ws", "upstream connection lost");
  for (auto* m : {ws1.get(), ws2.get()}) {
    ASSERT_TRUE(m->WaitFor("result", 1));
    auto got = m->Of("result");
    EXPECT_EQ(got[0].frame_type, "runtime:run_fail");
    EXPECT_EQ(got[0].result.result().status(), "failed");
    EXPECT_EQ(got[0].result.result().error(), "upstream connection lost");
  }
  // Only the contexts of the two "ws" runs are cancelled; the "lark" run keeps going and later
  // delivers its own "completed".
  EXPECT_TRUE(r0.ctx.Done());
  EXPECT_TRUE(r1.ctx.Done());
  EXPECT_FALSE(r2.ctx.Done());
  EXPECT_TRUE(lark->Calls().empty());

  // What the backend still delivers: messages go out, its result does not.
  ASSERT_TRUE(r0.session.Messages->TrySend(text("late")));
  agent::Result aborted;
  aborted.Status = "aborted";
  // The backend's "aborted" must be dropped, because the failure sent by FailAllRuns was already
  // this run's one result. The late message before it still goes out, so w1 ends with a result
  // followed by a message.
  finish(r0.session, aborted);
  finish(r1.session, aborted);
  agent::Result ok;
  ok.Status = "completed";
  finish(r2.session, ok);
  ASSERT_TRUE(manager_.WaitIdle(5s));

  auto calls = ws1->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "result");
  EXPECT_EQ(calls[1].kind, "message");
  EXPECT_EQ(calls[1].message.message().content(), "late");
  EXPECT_EQ(ws2->Of("result").size(), 1u);
  ASSERT_EQ(lark->Of("result").size(), 1u);
  EXPECT_EQ(lark->Of("result")[0].result.result().status(), "completed");
  EXPECT_EQ(logs_.sink().Find("runmanager: failed run due to channel disconnect").size(), 2u);
}

// A result the messenger refuses for a passing reason does not use up the
// run's one result while a later one is still to come: the backend's own
// result, after FailAllRuns. The run task's own attempt is the last.
TEST_F(ManagerTest, ARefusedResultIsReplacedOnlyWhenItMayWorkLater) {
  struct Case {
    std::string name;
    bool fail_all;
    base::ErrorCode refusal;
    std::vector<std::string> want;  // kinds of the result calls, in order
    std::string want_status;        // of the delivered result, "" for none
  };
  // The first two refusals are passing ones, so the run's result is still owed and the backend's
  // "cancelled" is sent. kOther is lasting and uses up the result, so the backend's is dropped. In
  // the last case the refused result is the backend's own; nothing comes after it, so even a full
  // queue is final.
  const Case cases[] = {
      {"queue full at FailAllRuns", true, base::ErrorCode::kQueueFull, {"refused result", "result"}, "cancelled"},
      {"peer away at FailAllRuns", true, base::ErrorCode::kUnavailable, {"refused result", "result"}, "cancelled"},
      {"lasting failure at FailAllRuns", true, base::ErrorCode::kOther, {"refused result"}, ""},
      {"queue full at the run's own result", false, base::ErrorCode::kQueueFull, {"refused result"}, ""},
  };
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = std::make_shared<FakeMessenger>();
    m->RefuseResults({tc.refusal});
    const std::string id = "r" + std::to_string(i);
    manager_.Start(dispatch(id), m, "ws");
    auto run = backend_->WaitRun(i++);
    // The counter is shared by the whole process, so the test compares against its value before
    // the run ended instead of an absolute number. A label pair not yet counted reads as 0.
    const double cancelled = metrics::RunsTotal().Value({"cancelled", "ws"}).value_or(0);
    if (tc.fail_all) {
      manager_.FailAllRuns("ws", "upstream connection lost");
      EXPECT_TRUE(run.ctx.Done());
    }
    // "cancelled" differs from the "failed" that FailAllRuns sends, so the delivered status shows
    // which of the two results got through.
    finish(run.session, withStatus("cancelled"));
    // Idle before the next pass, because FailAllRuns hits every "ws" run and must find only the
    // one of its own case. It also makes sure that no further result call is on its way when the
    // kinds are compared.
    ASSERT_TRUE(manager_.WaitIdle(5s));

    std::vector<std::string> kinds;
    for (const auto& c : m->Calls()) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, tc.want);
    auto delivered = m->Of("result");
    if (tc.want_status.empty()) {
      EXPECT_TRUE(delivered.empty());
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].result.result().status(), tc.want_status);
      EXPECT_EQ(delivered[0].frame_type, "runtime:run_fail");
      // Counted once, as the result that went out.
      EXPECT_EQ(metrics::RunsTotal().Value({"cancelled", "ws"}).value_or(0), cancelled + 1);
    }
  }
  // One refusal per case, each logged once: four lines for four cases.
  EXPECT_EQ(logs_.sink().Find("runmanager: send result failed").size(), std::size(cases));
}

TEST_F(ManagerTest, CancelIsAcknowledgedBeforeTheBackendAnswers) {
  backend_->block_cancel_ = true;
  manager_.Start(dispatch("r1"), messenger_, "ws");
  auto run = backend_->WaitRun(0);

  auto fallback = std::make_shared<FakeMessenger>();
  manager_.Cancel("r1", "s1", "user", fallback);
  // The backend's Cancel is still blocked, yet the ack is already there.
  auto acks = messenger_->Of("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack.run_id(), "r1");
  EXPECT_TRUE(acks[0].ack.accepted());
  // This holds even if the 50ms limit has already passed: the manager cancels the context only
  // after the backend's Cancel returns, and the gate keeps it from returning.
  EXPECT_FALSE(run.ctx.Done());
  EXPECT_TRUE(fallback->Calls().empty());

  // An unknown run has no messenger of its own, so the refusal goes to the fallback, which had
  // received nothing for the known run.
  manager_.Cancel("nope", "", "", fallback);
  ASSERT_EQ(fallback->Of("ack").size(), 1u);
  EXPECT_FALSE(fallback->Of("ack")[0].ack.accepted());

  // Once the backend has kept the cancel past the limit, the run's context
  // is cancelled all the same.
  backend_->OpenCancelGate();
  EXPECT_TRUE(run.ctx.WaitFor(10s));
  // The context given to the backend's Cancel carries the id of the run to be cancelled.
  EXPECT_EQ(backend_->CancelRunIDs(), std::vector<std::string>{"r1"});
  finish(run.session, withStatus("aborted"));
  ASSERT_TRUE(manager_.WaitIdle(5s));
  // The scripted Cancel returns an error once its limit has passed. The manager logs it and
  // carries on to cancel the run.
  EXPECT_EQ(logs_.sink().Find("runmanager: backend cancel failed").size(), 1u);
}

TEST_F(ManagerTest, ReusedRunIdOfARunInFlightIsRefused) {
  manager_.Start(dispatch("r1"), messenger_, "ws");
  auto run = backend_->WaitRun(0);
  auto second = std::make_shared<FakeMessenger>();
  manager_.Start(dispatch("r1"), second, "ws");
  auto errors = second->Of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error.code(), "duplicate_run_id");
  // Still the first run alone; the refusal neither added an entry nor replaced the existing one.
  EXPECT_EQ(manager_.ActiveRuns(), 1);
  finish(run.session, withStatus("completed"));
  ASSERT_TRUE(messenger_->WaitFor("result", 1));
  // The result alone does not show that the id is free, since the run may still be in the table
  // when it is sent. Reuse has to wait until the manager is idle.
  ASSERT_TRUE(manager_.WaitIdle(5s));
  // Once the first run is gone its id may be used again.
  manager_.Start(dispatch("r1"), second, "ws");
  // Index 1, because the refused dispatch never reached Execute.
  auto again = backend_->WaitRun(1);
  finish(again.session, withStatus("completed"));
  EXPECT_TRUE(second->WaitFor("result", 1));
}

// With no thread to be had, a run still gets its one result and a cancel
// still ends the run (without asking the backend).
TEST_F(ManagerTest, WithoutATaskARunStillEndsOnceAndACancelStillCancels) {
  // Started while threads can still be had, so that a live run is there for the cancel below.
  manager_.Start(dispatch("r2"), messenger_, "ws");
  auto run = backend_->WaitRun(0);
  {
    base::ScopedTaskStartFailure no_threads;
    manager_.Start(dispatch("r1"), messenger_, "ws");
    // Read without waiting: with no thread to run on, Start itself sends the failure before it
    // returns.
    auto results = messenger_->Of("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].frame_type, "runtime:run_fail");
    EXPECT_EQ(results[0].result.run_id(), "r1");
    EXPECT_EQ(results[0].result.result().error(), "start run: Resource temporarily unavailable");
    // r2 alone; r1 has already left the table.
    EXPECT_EQ(manager_.ActiveRuns(), 1);

    // The null fallback is not needed here, as r2 is known and the acknowledgement goes to its own
    // messenger.
    manager_.Cancel("r2", "s2", "user", nullptr);
    // Already cancelled when Cancel returns. With no thread to ask the backend from, that step is
    // left out, as the empty list of cancel ids below confirms.
    EXPECT_TRUE(run.ctx.Done());
    auto acks = messenger_->Of("ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].ack.accepted());
    EXPECT_TRUE(backend_->CancelRunIDs().empty());
  }
  finish(run.session, withStatus("aborted"));
  // Two results on the same messenger: the failure of r1 and then the "aborted" of r2.
  ASSERT_TRUE(messenger_->WaitFor("result", 2));
}

// A run of a backend that fills its session at once is finished on the
// caller's thread only when its messenger never blocks; for any other
// messenger (a chat channel's waits for its platform) it still takes a
// thread of its own.
TEST_F(ManagerTest, AFilledSessionRunsOnTheCallersThreadOnlyForAMessengerThatNeverBlocks) {
  router_->Add("mock-agent", std::make_shared<backend::MockBackend>("mock-agent"));
  for (const bool never_blocks : {true, false}) {
    SCOPED_TRACE(never_blocks ? "never blocks" : "may block");
    auto m = std::make_shared<FakeMessenger>(never_blocks);
    const std::string id = never_blocks ? "m1" : "m2";
    {
      // No thread to be had: only a run that needs none can succeed.
      base::ScopedTaskStartFailure no_threads;
      manager_.Start(dispatch(id, "mock-agent"), m, "ws");
    }
    if (never_blocks) {
      // Over before Start returned: five messages, then the result.
      auto calls = m->Calls();
      ASSERT_EQ(calls.size(), 6u);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].kind, "message");
        EXPECT_EQ(calls[i].message.seq(), i + 1);
      }
      EXPECT_EQ(calls[5].kind, "result");
      EXPECT_EQ(calls[5].frame_type, "runtime:run_complete");
      EXPECT_EQ(calls[5].result.result().status(), "completed");
      // The recorded thread of each call is the test's own, so nothing was handed over to another
      // thread.
      for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
      EXPECT_EQ(manager_.ActiveRuns(), 0);
    } else {
      ASSERT_TRUE(m->WaitFor("result", 1));
      // The run was accepted and then found no thread, so it ends with a failed result and not
      // with an error frame. No message went out, so the session was not drained on the caller's
      // thread.
      EXPECT_EQ(m->Of("result")[0].result.result().error(), "start run: Resource temporarily unavailable");
      EXPECT_TRUE(m->Of("message").empty());
      // With threads to be had, it runs on one of them.
      auto again = std::make_shared<FakeMessenger>();
      // The failure scope has ended, so a thread can be started again. A fresh messenger and id
      // keep this run's calls apart from those of the failed one.
      manager_.Start(dispatch("m3", "mock-agent"), again, "ws");
      ASSERT_TRUE(again->WaitFor("result", 1));
      EXPECT_EQ(again->Of("message").size(), 5u);
      for (const auto& c : again->Calls()) EXPECT_NE(c.thread, std::this_thread::get_id());
    }
  }
  ASSERT_TRUE(manager_.WaitIdle(5s));
  EXPECT_EQ(manager_.ActiveRuns(), 0);
}

}  // namespace
}  // namespace corvane::runmanager
