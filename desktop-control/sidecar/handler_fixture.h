// Handlers run in-process on a simulator, with standard output and error
// captured line by line. The simulator's sleep records instead of waiting
// and moves a clock of the test's own, so pauses and deadlines are exact.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-control/sidecar/handlers.h"
#include "desktop-control/sim/simulator.h"
#include "desktop-control/testing/memory_log.h"

namespace ostrevel::sidecar {

using HandlerFn = HandlerResult (*)(Context&, Params);

class HandlerTest : public ::testing::Test {
 protected:
  // A fresh simulator with a log of its own; subscriptions of the one
  // before are removed first.
  void load(std::string_view world) {
    TearDown();
    ctx_.reset();
    sim_.reset();
    log_ = std::make_unique<testing::MemoryLog>();
    sleeps_.clear();
    lines_.clear();
    err_.clear();
    sim::Simulator::Options options;
    options.log_fd = log_->give();
    options.sleep = [this](double seconds) {
      sleeps_.push_back({log_->entries().size(), seconds});
      clock_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    options.now = [this] { return clock_; };
    auto sim = sim::Simulator::Create(world, std::move(options));
    ASSERT_TRUE(sim.has_value()) << sim.error();
    sim_ = std::move(*sim);
    out_ = std::make_unique<Output>([this](std::string_view line) { lines_.emplace_back(line); });
    ctx_ = std::make_unique<Context>(Context{*sim_, *out_, [this](std::string_view line) { err_.emplace_back(line); }});
  }

  // The handler's result; a failure fails the test.
  json ok(HandlerFn h, const json& params = nullptr) {
    HandlerResult r = h(*ctx_, params.is_object() ? &params : nullptr);
    EXPECT_TRUE(r.has_value()) << params << ": " << (r ? "" : r.error().message());
    return r ? *r : json();
  }
  // The handler's failure as {code, message}.
  std::pair<std::string, std::string> failure(HandlerFn h, const json& params = nullptr) {
    HandlerResult r = h(*ctx_, params.is_object() ? &params : nullptr);
    EXPECT_FALSE(r.has_value()) << params << ": " << (r ? r->dump() : "");
    if (r) return {};
    return {std::string(r.error().code()), r.error().message()};
  }
  void TearDown() override {
    // The subscription registry is the process's: leave it empty.
    if (ctx_) (void)handleUnsubscribeAllTextEvents(*ctx_, nullptr);
  }

  void control(std::string_view line) { sim_->ApplyControl(line); }
  // The log entries without "seq" and "us", with {"sleep": seconds} where
  // the handler slept; only the kinds named (all when none are).
  std::vector<json> trace(std::initializer_list<std::string_view> kinds = {}) const {
    std::vector<json> entries = log_->entries();
    std::vector<json> out;
    std::size_t next = 0;
    const auto wanted = [&](const json& e) {
      if (kinds.size() == 0) return true;
      for (std::string_view k : kinds) {
        if (e["kind"] == k) return true;
      }
      return false;
    };
    for (std::size_t i = 0; i <= entries.size(); i++) {
      for (; next < sleeps_.size() && sleeps_[next].first == i; next++)
        out.push_back({{"sleep", sleeps_[next].second}});
      if (i == entries.size()) break;
      json e = entries[i];
      e.erase("seq");
      e.erase("us");
      if (wanted(e)) out.push_back(std::move(e));
    }
    return out;
  }
  // Only the recorded pauses, in order.
  std::vector<double> sleeps() const {
    std::vector<double> out;
    for (const auto& [at, s] : sleeps_) out.push_back(s);
    return out;
  }
  std::vector<json> log() const { return log_->entries(); }
  std::vector<json> logOf(std::string_view kind) const {
    std::vector<json> out;
    for (json& e : log_->entries()) {
      if (e["kind"] == kind) out.push_back(std::move(e));
    }
    return out;
  }

  std::unique_ptr<testing::MemoryLog> log_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<Output> out_;
  std::unique_ptr<Context> ctx_;
  std::vector<std::string> lines_, err_;
  std::vector<std::pair<std::size_t, double>> sleeps_;  // (log entries before it, seconds)
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
};

}  // namespace ostrevel::sidecar
