// Handlers run in-process on a simulator, with standard output and error
// captured line by line.
#pragma once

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
  void load(std::string_view world) {
    sim::Simulator::Options options;
    options.log_fd = log_.give();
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
  void control(std::string_view line) { sim_->ApplyControl(line); }
  std::vector<json> log() const { return log_.entries(); }
  std::vector<json> logOf(std::string_view kind) const {
    std::vector<json> out;
    for (json& e : log_.entries()) {
      if (e["kind"] == kind) out.push_back(std::move(e));
    }
    return out;
  }

  testing::MemoryLog log_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<Output> out_;
  std::unique_ptr<Context> ctx_;
  std::vector<std::string> lines_, err_;
};

}  // namespace ostrevel::sidecar
