// Text-change subscriptions on the simulator: the callbacks run when the
// test serves the main loop (its own thread is the main one), or, in the
// race test, while it runs the loop as the program does.
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "desktop-control/sidecar/handler_fixture.h"

namespace ostrevel::sidecar {
namespace {

using Failure = std::pair<std::string, std::string>;

constexpr const char* kApps = R"({"apps": [
  {"pid": 812, "elements": {
    "field": {"attrs": {"AXRole": "AXTextField", "AXSubrole": "AXSearchField", "AXIdentifier": "name", "AXTitle": "Name",
                        "AXValue": "v0", "AXPlaceholderValue": "type here", "AXSelectedText": "sel",
                        "AXPosition": {"point": [10.7, -20.9]}, "AXSize": {"size": [100, 20]}}},
    "other": {"attrs": {"AXValue": 5, "AXSelectedText": {"error": -25212}}}}},
  {"pid": 813, "refuseNotifications": {"AXValueChanged": -25207}, "elements": {"f": {}}},
  {"pid": 814, "refuseNotifications": {"AXValueChanged": -25207, "AXSelectedTextChanged": -25207,
                                       "AXFocusedUIElementChanged": -25208}},
  {"pid": 815, "observerError": -25204},
  {"pid": 816, "unresponsive": true}]})";

class TextEvents : public HandlerTest {
 protected:
  void SetUp() override { load(kApps); }
  std::string subscribe(std::int32_t pid) {
    return ok(handleSubscribeTextEvents, {{"pid", pid}}).value("subscriptionId", "");
  }
  // Fires and serves the main loop; the event lines written meanwhile.
  std::vector<json> fire(std::int32_t pid, const std::string& element, const std::string& notification) {
    const std::size_t before = lines_.size();
    control(json({{"cmd", "fire"}, {"pid", pid}, {"element", element}, {"notification", notification}}).dump());
    sim_->RunPendingOnMain();
    std::vector<json> events;
    for (std::size_t i = before; i < lines_.size(); i++) {
      json line = json::parse(lines_[i]);
      EXPECT_EQ(line["event"], "ax.text-changed");
      events.push_back(std::move(line["payload"]));
    }
    return events;
  }
  json fireOne(std::int32_t pid, const std::string& element, const std::string& notification) {
    auto events = fire(pid, element, notification);
    EXPECT_EQ(events.size(), 1u) << notification;
    return events.empty() ? json() : events[0];
  }
  void set(const std::string& element, const json& value, const char* attribute = "AXValue") {
    control(
        json({{"cmd", "set"}, {"pid", 812}, {"element", element}, {"attribute", attribute}, {"value", value}}).dump());
  }
};

bool isSubscriptionId(const std::string& id) {
  if (id.size() != 39 || !id.starts_with("tx-")) return false;
  for (std::size_t i = 3; i < id.size(); i++) {
    const char c = id[i];
    const bool dash = i == 11 || i == 16 || i == 21 || i == 26;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST_F(TextEvents, SubscribeFailures) {
  for (json pid : {json(nullptr), json(0), json(-1), json(1.5), json("812"), json(2147483648LL), json(1e300)}) {
    EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", pid}}),
              (Failure{"INVALID_ARGUMENT", "missing 'pid' (positive int)"}))
        << pid;
  }
  EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", 815}}),
            (Failure{"NOT_AVAILABLE", "AXObserverCreate failed: -25204"}));
  EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", 999}}),
            (Failure{"NOT_AVAILABLE", "AXObserverCreate failed: -2"}));
  EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", 816}}),
            (Failure{"NOT_AVAILABLE", "AXObserverCreate failed: -3"}));
  EXPECT_TRUE(err_.empty());

  // None registered: one line per name, and nothing is kept.
  EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", 814.0}}),
            (Failure{"NOT_AVAILABLE", "AXObserver could not add any text notifications for pid=814"}));
  EXPECT_EQ(err_, (std::vector<std::string>{
                      "[Ostrevel][S1] AXObserverAddNotification(AXValueChanged) pid=814 -> -25207",
                      "[Ostrevel][S1] AXObserverAddNotification(AXSelectedTextChanged) pid=814 -> -25207",
                      "[Ostrevel][S1] AXObserverAddNotification(AXFocusedUIElementChanged) pid=814 -> -25208"}));
  EXPECT_TRUE(logOf("sourceAdd").empty());
  EXPECT_EQ(ok(handleUnsubscribeAllTextEvents), json::parse(R"({"removed":0,"subscriptionIds":[]})"));

  // Without trust only subscribing is refused.
  control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_EQ(failure(handleSubscribeTextEvents, {{"pid", "nope"}}),
            (Failure{"PERMISSION_DENIED", "Accessibility permission required for AX text subscription"}));
  EXPECT_EQ(ok(handleUnsubscribeTextEvents, {{"subscriptionId", "tx-none"}}),
            json::parse(R"({"removed":false,"subscriptionId":"tx-none"})"));
  EXPECT_EQ(failure(handleUnsubscribeTextEvents, {{"subscriptionId", 5}}),
            (Failure{"INVALID_ARGUMENT", "missing 'subscriptionId'"}));
  EXPECT_EQ(ok(handleUnsubscribeAllTextEvents)["removed"], 0);
}

TEST_F(TextEvents, APartialRegistrationWorksWithTheNamesItGot) {
  const json r = ok(handleSubscribeTextEvents, {{"pid", 813}});
  EXPECT_TRUE(isSubscriptionId(r["subscriptionId"])) << r;
  EXPECT_EQ(r["addedNotifications"], json::parse(R"(["AXSelectedTextChanged","AXFocusedUIElementChanged"])"));
  EXPECT_EQ(err_,
            std::vector<std::string>{"[Ostrevel][S1] AXObserverAddNotification(AXValueChanged) pid=813 -> -25207"});
  EXPECT_TRUE(fire(813, "f", "AXValueChanged").empty());
  EXPECT_EQ(fireOne(813, "f", "AXSelectedTextChanged")["kind"], "selected-text-changed");
  // Any other name reaches every observer of the pid.
  EXPECT_EQ(fireOne(813, "f", "AXTitleChanged")["kind"], "unknown");

  // The source went on the loop after the registrations.
  std::vector<std::string> kinds;
  for (const json& e : log()) kinds.push_back(e["kind"]);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 5),
            (std::vector<std::string>{"observerCreate", "addNotification", "addNotification", "addNotification",
                                      "sourceAdd"}));
}

TEST_F(TextEvents, TheCacheAcrossFocusAndValueChanges) {
  const std::string id = subscribe(812);
  const json first = fireOne(812, "field", "AXValueChanged");
  EXPECT_EQ(first["subscriptionId"], id);
  EXPECT_EQ(first["pid"], 812);
  EXPECT_TRUE(first["ts"].is_number_integer());
  EXPECT_EQ(first["kind"], "value-changed");
  EXPECT_EQ(first["notification"], "AXValueChanged");
  EXPECT_EQ(first["element"],
            json::parse(R"({"role":"AXTextField","subrole":"AXSearchField","axId":"name","title":"Name",
      "value":"v0","placeholder":"type here","frame":{"x":10.7,"y":-20.9,"w":100.0,"h":20.0}})"));
  EXPECT_EQ(first["previousValue"], "");
  EXPECT_FALSE(first.contains("selectedText"));

  set("field", "v1");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "v0");
  // A focus change stores the value it sees and reports nothing more.
  set("field", "v2");
  const json focus = fireOne(812, "field", "AXFocusedUIElementChanged");
  EXPECT_EQ(focus["kind"], "focus-changed");
  EXPECT_FALSE(focus.contains("previousValue"));
  set("field", "v3");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "v2");

  // The selection is read for selection changes only, and leaves the cache alone.
  const json selected = fireOne(812, "field", "AXSelectedTextChanged");
  EXPECT_EQ(selected["selectedText"], "sel");
  EXPECT_FALSE(selected.contains("previousValue"));
  set("field", "v4");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "v3");

  // Another key: x and y are cut toward zero, so 10.2 is the same element
  // and 11 is not.
  set("field", json::parse(R"({"point":[10.2,-20.1]})"), "AXPosition");
  set("field", "v5");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "v4");
  set("field", json::parse(R"({"point":[11,-20]})"), "AXPosition");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "");
  // A bound beyond int64 counts as 0 in the key.
  set("field", json::parse(R"({"point":[1e300,0.5]})"), "AXPosition");
  set("field", "v6");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "");
  set("field", json::parse(R"({"point":[0.9,-0.9]})"), "AXPosition");
  set("field", "v7");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], "v6");

  // A long value is shown, and then remembered, in its shortened form.
  const std::string shortened = std::string(512, 'x') + "... (truncated, total=600 chars)";
  set("field", std::string(600, 'x'));
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["element"]["value"], shortened);
  set("field", "after");
  EXPECT_EQ(fireOne(812, "field", "AXValueChanged")["previousValue"], shortened);

  // Unreadable and non-string attributes are left out.
  const json other = fireOne(812, "other", "AXSelectedTextChanged");
  EXPECT_EQ(other["element"], json::object());
  EXPECT_FALSE(other.contains("selectedText"));
  const json unknown = fireOne(812, "other", "AXTitleChanged");
  EXPECT_EQ(unknown["kind"], "unknown");
  EXPECT_EQ(unknown["notification"], "AXTitleChanged");
  EXPECT_FALSE(unknown.contains("previousValue"));
}

TEST_F(TextEvents, TwoSubscriptionsAndUnsubscribing) {
  const std::string a = subscribe(812), b = subscribe(812);
  EXPECT_NE(a, b);
  std::set<std::string> ids;
  for (const json& e : fire(812, "field", "AXValueChanged")) ids.insert(e["subscriptionId"]);
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));

  EXPECT_EQ(ok(handleUnsubscribeTextEvents, {{"subscriptionId", a}}), json({{"removed", true}, {"subscriptionId", a}}));
  EXPECT_EQ(ok(handleUnsubscribeTextEvents, {{"subscriptionId", a}})["removed"], false);
  const auto events = fire(812, "field", "AXValueChanged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["subscriptionId"], b);

  // A callback already queued when its subscription goes never runs.
  control(R"({"cmd":"fire","pid":812,"element":"field","notification":"AXValueChanged"})");
  const std::size_t before = lines_.size();
  EXPECT_EQ(ok(handleUnsubscribeAllTextEvents), json({{"removed", 1}, {"subscriptionIds", {b}}}));
  sim_->RunPendingOnMain();
  EXPECT_EQ(lines_.size(), before);

  // The teardown: the source off the loop, then each registration.
  std::vector<json> teardown;
  for (json e : log()) {
    if (e["kind"] == "sourceRemove" || e["kind"] == "removeNotification") teardown.push_back(e);
  }
  ASSERT_EQ(teardown.size(), 8u);
  EXPECT_EQ(teardown[0]["kind"], "sourceRemove");
  EXPECT_EQ(teardown[3]["notification"], "AXFocusedUIElementChanged");
  EXPECT_EQ(teardown[3]["result"], 0);
}

// As in the program: the test thread runs the main loop, a reader thread
// subscribes and unsubscribes, and a control thread fires all the while.
// No event may carry an id whose unsubscribe has answered, and the reader's
// teardowns must not deadlock against the callbacks.
TEST_F(TextEvents, FiresRacingUnsubscribes) {
  std::mutex mu;
  std::condition_variable written;
  std::vector<std::string> lines;  // guarded by mu
  Output out([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    written.notify_all();
  });
  Context ctx{*sim_, out, [](std::string_view) {}};
  std::atomic<bool> done = false;
  std::map<std::string, std::size_t> gone;  // id -> lines written when its unsubscribe answered

  std::thread reader([&] {
    for (int i = 0; i < 40; i++) {
      const json params = {{"pid", 812}};
      std::size_t before = 0;
      {
        std::lock_guard lock(mu);
        before = lines.size();
      }
      auto sub = handleSubscribeTextEvents(ctx, &params);
      EXPECT_TRUE(sub.has_value());
      if (!sub) break;
      const std::string id = (*sub)["subscriptionId"];
      {
        // At least one event of this subscription, so the two overlap.
        std::unique_lock lock(mu);
        written.wait(lock, [&] { return lines.size() > before; });
      }
      const json un = {{"subscriptionId", id}};
      EXPECT_EQ(handleUnsubscribeTextEvents(ctx, &un).value_or(json())["removed"], true);
      std::lock_guard lock(mu);
      gone[id] = lines.size();
    }
    done = true;
    sim_->PostToMain([&] { sim_->StopMainLoop(); });
  });
  std::thread firer([&] {
    while (!done) sim_->ApplyControl(R"({"cmd":"fire","pid":812,"element":"field","notification":"AXValueChanged"})");
  });
  sim_->RunMainLoop();
  reader.join();
  firer.join();

  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < lines.size(); i++) {
    const json line = json::parse(lines[i]);
    const std::string id = line["payload"]["subscriptionId"];
    ASSERT_TRUE(gone.contains(id)) << id;
    EXPECT_LT(i, gone[id]) << "an event for " << id << " after its unsubscribe answered";
  }
}

}  // namespace
}  // namespace ostrevel::sidecar
