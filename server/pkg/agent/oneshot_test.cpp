// The run skeleton of the six one-shot drivers, as one table, against the
// fake program in testdata/fake_oneshot linked under each driver's name.
#include "server/pkg/agent/oneshot.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/oneshot_testutil.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to its base: the directory, the log, the stop settings and the run helpers are all
// inherited. The tests steer the fake program by writing files into dir_ and then run each driver
// in turn within one test. Files and log records therefore outlive a driver's turn, so whatever
// the next turn must not see has to be removed, overwritten or cleared.
class OneShotSkeleton : public testing::OneShotFake {};

// The failure must come from Execute itself, not from a later result: New still succeeds with a
// path that leads nowhere. The driver is built here by hand because the path has to point at a
// missing file.
TEST_F(OneShotSkeleton, AProgramThatIsNotFoundStartsNothing) {
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    // A baseline, not an expected zero, so that children left from elsewhere in the test process
    // do not matter.
    const int children = testing::ChildProcessCount();
    Config cfg;
    cfg.ExecutablePath = dir_.At("missing-" + d.program);
    cfg.Logger = base::Logger(log_);
    auto b = New(d.type, std::move(cfg));
    ASSERT_TRUE(b.has_value());
    auto s = (*b)->Execute(base::Context::Background(), "hi", ExecOptions{});
    ASSERT_FALSE(s.has_value());
    // Only the start is pinned; the text after the colon gives the underlying cause and is left
    // open.
    EXPECT_THAT(s.error().text(), StartsWith(fmt::format("{} executable not found at \"{}\": ", d.label,
                                                         dir_.At("missing-" + d.program))));
    EXPECT_EQ(testing::ChildProcessCount(), children);
    // The log is not cleared between drivers, so a record written in an earlier turn would fail
    // here too.
    EXPECT_TRUE(log_->Find("agent command").empty());
  }
}

TEST_F(OneShotSkeleton, TheDeadlineDecidesAndTheTextNamesTheRunsTimeout) {
  testing::AdoptOrphans();
  dir_.File("sleep", "30");
  struct Case {
    std::string name;
    base::Duration timeout;
    base::Duration caller_deadline;
    std::string named;
  } cases[] = {
      // Long enough for the program to start on a loaded machine: a deadline
      // that passes before the start fails Execute instead.
      {"own timeout", 1500ms, base::Duration::zero(), "1.5s"},
      {"the caller's deadline, no timeout of its own", base::Duration::zero(), 1500ms, "0s"},
  };
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(d.type + ": " + c.name);
      log_->Clear();
      const int fds = testing::OpenFdCount();
      base::Context ctx = base::Context::Background();
      // A no-op stands in when the caller sets no deadline, so the call after the drain is valid
      // in both cases.
      base::CancelFunc cancel = [] {};
      if (c.caller_deadline > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(ctx, c.caller_deadline);
      ExecOptions opts;
      opts.Timeout = c.timeout;
      auto s = Make(d)->Execute(ctx, "hi", opts);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      Drained r = testing::Drain(*s);
      // Called only once the result is in; an earlier cancel could end the run itself and compete
      // with the deadline for the status.
      cancel();
      ASSERT_TRUE(r.result);
      EXPECT_EQ(r.result->Status, "timeout");
      EXPECT_EQ(r.result->Error, fmt::format("{} timed out after {}", d.label, c.named));
      EXPECT_TRUE(testing::GroupEnds(StartedPid(d)));
      EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
      auto finished = log_->Find(d.label + " finished");
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(base::AttrText(finished[0], "status"), "timeout");
    }
  }
}

// The program first prints a line that fails the run, then the caller cancels. The later cancel
// must win: "aborted" with its own text, not "failed" with the program's error.
TEST_F(OneShotSkeleton, ACancelAfterAFailureIsAborted) {
  testing::AdoptOrphans();
  dir_.File("sleep", "30");
  dir_.File("ignore-term", "");
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    log_->Clear();
    const int fds = testing::OpenFdCount();
    dir_.File("output", testing::FailingLine(d.type) + "\n");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto s = Make(d)->Execute(ctx, "hi", ExecOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    if (d.type == "openclaw") {
      // Its messages come only after the output ended: wait for the program.
      ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(dir_.At("pid")); }));
    } else {
      // Holds the cancel back until the run has delivered a message.
      ASSERT_TRUE(s->Messages->Receive().has_value());
    }
    cancel();
    Drained r = testing::Drain(*s);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Status, "aborted");
    EXPECT_EQ(r.result->Error, "execution cancelled");
    EXPECT_TRUE(testing::GroupEnds(StartedPid(d)));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    // A stale pid file would satisfy the wait above at once when a later driver relies on it, and
    // the cancel would come too early.
    std::filesystem::remove(dir_.At("pid"));
  }
}

// Two halves with the same exit code 3. After plain text, the exit code turns the run into a
// failure but the text stays in Output. After a failing line, the run has already failed, and its
// own error must not be replaced by the exit status.
TEST_F(OneShotSkeleton, AnExitFailureFailsOnlyAStillCompletedRun) {
  dir_.File("exit", "3");
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    dir_.File("output", testing::TextLine(d.type, "partial") + "\n");
    Drained r = Run(d, "hi");
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Status, "failed");
    EXPECT_EQ(r.result->Error, d.label + " exited with error: exit status 3");
    EXPECT_EQ(r.result->Output, "partial");
    if (d.type == "cursor" || d.type == "antigravity") continue;  // no event fails them before the end
    dir_.File("output", testing::FailingLine(d.type) + "\n");
    r = Run(d, "hi");
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Status, "failed");
    EXPECT_THAT(r.result->Error, StartsWith("boom"));
  }
}

// The result is read first, with nobody receiving messages. A driver that blocked on a full
// message queue would never get to its result, and the 20s context would then turn the hang into a
// failed receive.
TEST_F(OneShotSkeleton, UndrainedMessagesAreDroppedYetTheResultArrives) {
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    std::string out;
    for (int i = 0; i < 300; ++i) out += testing::TextLine(d.type, "w") + "\n";
    dir_.File("output", out);
    auto s = Make(d)->Execute(base::Context::Background(), "hi", ExecOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto result = s->Result->Receive(ctx);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->Status, "completed");
    // For antigravity, 300 letters plus the 299 line feeds between them make 599; the last line
    // feed is not kept.
    EXPECT_EQ(result->Output.size(), d.type == "antigravity" ? 599u : 300u);  // agy keeps the line feeds
    EXPECT_FALSE(s->Result->Receive(ctx).has_value());                        // one result, then closed
    int messages = 0;
    while (s->Messages->Receive(ctx)) ++messages;
    // The loop above ends on a closed queue or on an expired context alike; this check rules out
    // the second, so the count is complete.
    EXPECT_FALSE(ctx.Done());
    // Exactly a full queue survives. This holds only while the capacity is no larger than the
    // number of messages that 300 lines produce.
    EXPECT_EQ(messages, static_cast<int>(kMessageQueueCapacity));
    cancel();
  }
}

// The background process keeps the output pipe open after the program is gone, so waiting for end
// of file alone would last as long as that process. Both endings are covered: in the first the
// program exits by itself, in the second it sleeps until cancelled.
TEST_F(OneShotSkeleton, ABackgroundProcessHoldingStdoutDoesNotHoldTheRun) {
  testing::AdoptOrphans();
  stop_.pipe_grace = 300ms;
  dir_.File("background", "");
  struct Case {
    std::string name;
    bool cancel;
  } cases[] = {{"the program exits", false}, {"the run is cancelled", true}};
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(d.type + ": " + c.name);
      log_->Clear();
      const int fds = testing::OpenFdCount();
      const int children = testing::ChildProcessCount();
      dir_.File("output", testing::TextLine(d.type, "done") + "\n");
      if (c.cancel) dir_.File("sleep", "30");
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      const auto start = std::chrono::steady_clock::now();
      auto s = Make(d)->Execute(ctx, "hi", ExecOptions{});
      ASSERT_TRUE(s.has_value()) << s.error().text();
      if (c.cancel) {
        // Cancelling before the background process exists would test an ordinary cancel instead.
        ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(dir_.At("bg-pid")); }));
        cancel();
      }
      Drained r = testing::Drain(*s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the holder's 60 s
      ASSERT_TRUE(r.result);
      EXPECT_EQ(r.result->Status, c.cancel ? "aborted" : "completed") << r.result->Error;
      // After a cancel, nothing guarantees that the line was read in time, so Output is checked
      // only for the run that ends by itself.
      if (!c.cancel) {
        EXPECT_EQ(r.result->Output, "done");
      }
      EXPECT_TRUE(testing::GroupEnds(StartedPid(d)));
      EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
      EXPECT_TRUE(testing::ChildCountReturnsTo(children));
      cancel();
      // Both files would leak into the next case: a leftover bg-pid ends its wait too early, and a
      // leftover sleep keeps a program running that should exit by itself.
      std::filesystem::remove(dir_.At("bg-pid"));
      std::filesystem::remove(dir_.At("sleep"));
    }
  }
}

TEST_F(OneShotSkeleton, AnOverLongLineEndsTheReadingAndTheRestIsDrained) {
  // 10 MiB plus 10, that is 10485770, just past a 10 MiB line limit.
  dir_.File("long", std::to_string((std::size_t{10} << 20) + 10));
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    if (d.type == "pi" || d.type == "openclaw") continue;  // 32 MiB; the whole output first
    SCOPED_TRACE(d.type);
    // Removed before each run, so that finding it afterwards proves this driver's program got to
    // its end.
    std::filesystem::remove(dir_.At("finished"));
    dir_.File("output", testing::TextLine(d.type, "before") + "\n");
    dir_.File("after", testing::TextLine(d.type, "after") + "\n");
    Drained r = Run(d, "hi");
    ASSERT_TRUE(r.result);
    // The program wrote all of it: nothing kept it blocked on a full pipe.
    EXPECT_TRUE(std::filesystem::exists(dir_.At("finished")));
    // The text after the long line is missing although the program wrote it: it is drained but not
    // parsed, and the run still counts as completed.
    EXPECT_EQ(r.result->Output, "before");
    EXPECT_EQ(r.result->Status, "completed");
  }
}

// The prompt begins with a dash and spans two lines, so it could be taken for an option or be
// split. Each driver has its own way to pass it, and none may rely on a bare "--" separator.
TEST_F(OneShotSkeleton, APromptLikeABulletListReachesTheProgramWhole) {
  const std::string prompt = "- a\n- b";
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    dir_.File("output", testing::TextLine(d.type, "ok") + "\n");
    Drained r = Run(d, prompt);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Status, "completed") << r.result->Error;
    const std::vector<std::string> argv = Argv();
    ASSERT_FALSE(argv.empty());
    if (d.type == "pi") {
      // Piped input becomes the message; no argument carries it.
      EXPECT_EQ(dir_.Read("stdin"), prompt);
      EXPECT_THAT(argv, ::testing::Not(::testing::Contains(prompt)));
    } else if (d.type == "copilot" || d.type == "gemini") {
      // Joined with an equals sign, the prompt cannot be read as an option of its own.
      EXPECT_EQ(argv[0], "--prompt=" + prompt);
      EXPECT_THAT(argv, ::testing::Not(::testing::Contains("-p")));
    } else if (d.type == "openclaw") {
      EXPECT_EQ(argv.back(), prompt);
      EXPECT_EQ(argv[argv.size() - 2], "--message");
    } else {
      EXPECT_EQ(argv[0], "-p");
      EXPECT_EQ(argv[1], prompt);
    }
    EXPECT_THAT(argv, ::testing::Not(::testing::Contains("--")));
  }
}

TEST_F(OneShotSkeleton, LogsTheCommandTheStartAndTheEnd) {
  dir_.File("stderr", "  a complaint \n");
  for (const testing::OneShotDriver& d : testing::kOneShotDrivers) {
    SCOPED_TRACE(d.type);
    log_->Clear();
    dir_.File("output", testing::TextLine(d.type, "ok") + "\n");
    ExecOptions opts;
    opts.Cwd = dir_.path();
    // The spaces are deliberate: the start record must show the model exactly as given, untrimmed.
    opts.Model = d.type == "antigravity" ? "" : " m ";
    Drained r = Run(d, "hi", opts);
    ASSERT_TRUE(r.result);
    // The directory may be reached through a symbolic link, so the expected path is resolved
    // before comparing.
    EXPECT_EQ(dir_.Read("cwd"), std::filesystem::canonical(dir_.path()).string() + "\n");
    auto cmd = log_->Find("agent command");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(base::AttrText(cmd[0], "exec"), dir_.At(d.program));
    auto started = log_->Find(d.label + " started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(base::AttrText(started[0], "cwd"), dir_.path());
    EXPECT_EQ(base::AttrText(started[0], "model"), opts.Model);
    auto finished = log_->Find(d.label + " finished");
    ASSERT_EQ(finished.size(), 1u);
    // Equal pids tie the end record to the same process as the start record.
    EXPECT_EQ(base::AttrText(finished[0], "pid"), base::AttrText(started[0], "pid"));
    EXPECT_EQ(base::AttrText(finished[0], "status"), r.result->Status);
    // The program's line has spaces on both sides; the log record carries it trimmed, behind the
    // driver's prefix.
    EXPECT_EQ(log_->Find(d.stderr_prefix + "a complaint").size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::agent
