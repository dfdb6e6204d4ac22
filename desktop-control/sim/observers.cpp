// Simulated accessibility observers: registrations, run-loop sources and the
// callbacks that a control "fire" posts to the main loop.
#include <array>

#include "desktop-control/sim/sim_element.h"
#include "desktop-control/sim/simulator.h"

namespace ostrevel::sim {

namespace {

using platform::AxError;
using platform::ObserverRef;

constexpr std::array<std::string_view, 3> kTextNotifications = {"AXValueChanged", "AXSelectedTextChanged",
                                                                "AXFocusedUIElementChanged"};

// The observer object hands its number back when it goes, so that nothing
// is ever called for it again.
struct SimObserver final : platform::ObserverObject {
  SimObserver(std::weak_ptr<Simulator::Observers> t, std::uint64_t n) : table(std::move(t)), number(n) {}
  // The table is held weakly, so an observer may outlive it. The lock here is not recursive: the
  // last reference to an observer must not be dropped by code that holds the table's mutex.
  ~SimObserver() override {
    if (auto t = table.lock()) {
      std::lock_guard lock(t->mu);
      t->entries.erase(number);
    }
  }
  const std::weak_ptr<Simulator::Observers> table;
  const std::uint64_t number;
};

// A null reference or one of another type gives 0, which observerJson logs as null.
std::uint64_t numberOf(const ObserverRef& observer) {
  const auto* o = dynamic_cast<const SimObserver*>(observer.get());
  return o != nullptr ? o->number : 0;
}

json observerJson(std::uint64_t number) { return number == 0 ? json(nullptr) : json(number); }

// The fields of an "addNotification" or "removeNotification" entry.
json registrationJson(std::uint64_t observer, const SimElement* element, std::string_view notification,
                      AxError result) {
  return {{"observer", observerJson(observer)},
          {"pid", element != nullptr ? element->pid : 0},
          {"element", element != nullptr ? element->id : std::string()},
          {"notification", std::string(notification)},
          {"result", result}};
}

}  // namespace

platform::AxResult<ObserverRef> Simulator::ObserverCreate(std::int32_t pid, platform::ObserverCallback callback) {
  std::lock_guard lock(mu_);
  // The first matching cause wins: accessibility off, then an app that is absent or has quit, then
  // one that hangs, then the error its spec names. So a hung app with an observerError still
  // reports kCannotComplete.
  AxError result = platform::kAxSuccess;
  App* app = runningAppLocked(pid);
  if (!world_.accessibility) {
    result = kAPIDisabled;
  } else if (app == nullptr) {
    result = kInvalidElement;
  } else if (app->spec.unresponsive) {
    result = kCannotComplete;
  } else if (app->spec.observerError) {
    result = *app->spec.observerError;
  }
  if (result != platform::kAxSuccess) {
    log_.Write("observerCreate", {{"pid", pid}, {"observer", nullptr}, {"result", result}});
    return std::unexpected(result);
  }
  // Declared ahead of the table lock so that, if storing the entry throws, the lock is released
  // before the observer's destructor asks for it.
  std::shared_ptr<SimObserver> observer;
  {
    // Where both mutexes are needed, mu_ is taken first and the table's second. Keep that order,
    // or two threads can block each other.
    std::lock_guard table(observers_->mu);
    const std::uint64_t number = observers_->next++;
    observer = std::make_shared<SimObserver>(observers_, number);
    observers_->entries[number] = Observers::Entry{pid, callback, observer, false, {}};
  }
  log_.Write("observerCreate", {{"pid", pid}, {"observer", observer->number}, {"result", result}});
  return observer;
}

AxError Simulator::ObserverAddNotification(const ObserverRef& observer, const platform::ElementRef& element,
                                           std::string_view notification, void* context) {
  std::lock_guard lock(mu_);
  const std::uint64_t number = numberOf(observer);
  const SimElement* se = simElement(element);
  // The element is judged before the observer: a dead element or a refused notification is
  // reported even when the observer is unknown as well.
  auto t = targetLocked(element);
  AxError result = t ? platform::kAxSuccess : t.error();
  if (t) {
    auto refused = t->app->spec.refuseNotifications.find(notification);
    if (refused != t->app->spec.refuseNotifications.end()) result = refused->second;
  }
  if (result == platform::kAxSuccess) {
    std::lock_guard table(observers_->mu);
    auto it = observers_->entries.find(number);
    if (it == observers_->entries.end()) {
      result = kInvalidElement;
    } else {
      // Repeats are not merged. Adding the same element and notification twice leaves two
      // registrations, and each removal takes away one of them.
      it->second.registrations.push_back({se->id, std::string(notification), context});
    }
  }
  log_.Write("addNotification", registrationJson(number, se, notification, result));
  return result;
}

AxError Simulator::ObserverRemoveNotification(const ObserverRef& observer, const platform::ElementRef& element,
                                              std::string_view notification) {
  std::lock_guard lock(mu_);
  const std::uint64_t number = numberOf(observer);
  // The element is not checked through targetLocked, so a registration can still be removed after
  // its element has gone or its app has quit.
  const SimElement* se = simElement(element);
  AxError result = kNoValue;
  if (!world_.accessibility) {
    result = kAPIDisabled;
  } else if (se != nullptr) {
    std::lock_guard table(observers_->mu);
    if (auto it = observers_->entries.find(number); it != observers_->entries.end()) {
      auto& regs = it->second.registrations;
      for (auto r = regs.begin(); r != regs.end(); ++r) {
        if (r->element == se->id && r->notification == notification) {
          regs.erase(r);
          result = platform::kAxSuccess;
          break;
        }
      }
    }
  }
  log_.Write("removeNotification", registrationJson(number, se, notification, result));
  return result;
}

void Simulator::AddObserverSourceToMainLoop(const ObserverRef& observer) {
  const std::uint64_t number = numberOf(observer);
  {
    std::lock_guard table(observers_->mu);
    // The flag is read when a posted callback runs, not when it is fired. A source added after the
    // fire but before that moment still lets the callback through.
    if (auto it = observers_->entries.find(number); it != observers_->entries.end()) it->second.sourceOn = true;
  }
  log_.Write("sourceAdd", {{"observer", observerJson(number)}});
}

void Simulator::RemoveObserverSourceFromMainLoop(const ObserverRef& observer) {
  const std::uint64_t number = numberOf(observer);
  {
    std::lock_guard table(observers_->mu);
    if (auto it = observers_->entries.find(number); it != observers_->entries.end()) it->second.sourceOn = false;
  }
  log_.Write("sourceRemove", {{"observer", observerJson(number)}});
}

// The caller holds mu_ and gets the callbacks appended to posts; nothing is run or queued here.
// The fired element becomes the sender and takes no part in choosing the registration.
void Simulator::fireLocked(std::int32_t pid, const std::string& element, const std::string& notification,
                           std::vector<std::function<void()>>& posts) {
  bool text = false;
  for (std::string_view n : kTextNotifications) text = text || n == notification;
  std::lock_guard table(observers_->mu);
  for (const auto& [number, entry] : observers_->entries) {
    if (entry.pid != pid) continue;
    // One callback per observer: through its registration of that name, or
    // for any other name through its first registration.
    const Observers::Registration* via = nullptr;
    for (const Observers::Registration& r : entry.registrations) {
      // With registrations for AXTitleChanged and then AXValueChanged, firing AXValueChanged skips
      // to the second, while firing AXMoved uses the first and its context. The callback gets the
      // fired name either way.
      if (!text || r.notification == notification) {
        via = &r;
        break;
      }
    }
    if (via == nullptr) continue;
    // The registration is copied because the vector behind via can change before the block runs.
    // The captured table pointer keeps the table alive for that long, while the observer is not
    // kept alive.
    posts.push_back([table = observers_, number, reg = *via, sender = elementRef(pid, element), notification] {
      // Declared outside the locked scope: this may turn out to be the last reference, and the
      // observer's destructor locks the same mutex.
      ObserverRef observer;
      platform::ObserverCallback callback = nullptr;
      {
        // Checked when it runs: the source on the loop and the registration
        // still there; a teardown in between (on this same thread) stops it.
        std::lock_guard lock(table->mu);
        auto it = table->entries.find(number);
        if (it == table->entries.end() || !it->second.sourceOn) return;
        bool registered = false;
        for (const Observers::Registration& r : it->second.registrations) {
          // Registrations have no identity of their own, so one removed and added again with the
          // same element, name and context counts as still there.
          registered = registered ||
                       (r.element == reg.element && r.notification == reg.notification && r.context == reg.context);
        }
        observer = it->second.object.lock();
        if (!registered || observer == nullptr) return;
        callback = it->second.callback;
      }
      // Called with no lock held, so the callback can add or remove notifications itself. The
      // strong reference keeps the observer alive until it returns.
      callback(observer, sender, notification, reg.context);
    });
  }
}

}  // namespace ostrevel::sim
