// The simulated desktop: the one implementation of platform::Platform in
// this tree. It serves a world (world.h) that it reads once, logs what
// handlers do to it (sim_log.h), and applies control commands from an
// inherited descriptor on a thread of its own (control.cpp). Accessibility
// lives in simulator.cpp, input, displays, the pasteboard, the workspace and
// text recognition in desktop.cpp, observers in observers.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop-control/platform/platform.h"
#include "desktop-control/sim/main_loop.h"
#include "desktop-control/sim/sim_log.h"
#include "desktop-control/sim/world.h"

namespace ostrevel::sim {

// Error numbers of the simulator's own.
inline constexpr platform::AxError kNoValue = -1;         // also an attribute naming a removed element
inline constexpr platform::AxError kInvalidElement = -2;  // a closed window's subtree, a quit app, no app
inline constexpr platform::AxError kCannotComplete = -3;  // everything on an unresponsive application
inline constexpr platform::AxError kAPIDisabled = -4;     // every accessibility call while not trusted

// Type ids.
inline constexpr platform::TypeId kElementType = 1, kStringType = 2, kAttributedType = 3, kBooleanType = 4,
                                  kNumberType = 5, kArrayType = 6, kAxValueType = 7;

class Simulator final : public platform::Platform {
 public:
  struct Options {
    int log_fd = -1;      // OSTREVEL_SIM_LOG, owned by the simulator once given
    int control_fd = -1;  // OSTREVEL_SIM_CONTROL_FD, read until it ends or the simulator goes
    // Sleep and the clock: real unless a test gives its own (a sleep that
    // records and advances its own clock).
    std::function<void(double seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The main thread is the one that calls Create.
  [[nodiscard]] static std::expected<std::unique_ptr<Simulator>, std::string> Create(std::string_view world_text,
                                                                                     Options options);
  // From OSTREVEL_SIM_WORLD (a file; unset: all defaults), OSTREVEL_SIM_LOG
  // (made empty) and OSTREVEL_SIM_CONTROL_FD. The error is the reason for
  // the program's "[Ostrevel] sim: " line.
  [[nodiscard]] static std::expected<std::unique_ptr<Simulator>, std::string> FromEnvironment();

  ~Simulator() override;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Applies one control command line and logs it as "control", as the
  // control descriptor's reader does with each line.
  void ApplyControl(std::string_view line);

  // How often `attribute` has been read (reads are not logged).
  [[nodiscard]] std::uint64_t ReadCount(std::string_view attribute) const;

  // Serves the blocks already posted to the main loop (observer callbacks);
  // for tests whose own thread is the main one.
  void RunPendingOnMain() { loop_.RunPending(); }

  // platform::Platform
  bool IsProcessTrusted() override;
  bool PreflightScreenCaptureAccess() override;
  platform::ElementRef CreateApplication(std::int32_t pid) override;
  platform::ElementRef CreateSystemWide() override;
  platform::AxResult<platform::Value> CopyAttributeValue(const platform::ElementRef& element,
                                                         std::string_view attribute) override;
  platform::AxError SetAttributeValue(const platform::ElementRef& element, std::string_view attribute,
                                      const platform::Value& value) override;
  platform::AxError PerformAction(const platform::ElementRef& element, std::string_view action) override;
  platform::AxResult<platform::ElementRef> CopyElementAtPosition(const platform::ElementRef& root, float x,
                                                                 float y) override;
  platform::AxResult<std::int32_t> GetPid(const platform::ElementRef& element) override;
  bool Equal(const platform::ElementRef& a, const platform::ElementRef& b) override;
  std::uint64_t Hash(const platform::ElementRef& element) override;
  platform::TypeId GetTypeId(const platform::Value& value) override;
  platform::TypeId ElementTypeId() override { return kElementType; }
  platform::TypeId AxValueTypeId() override { return kAxValueType; }
  bool AxValueGetPoint(const platform::Value& value, platform::Point* out) override;
  bool AxValueGetSize(const platform::Value& value, platform::Size* out) override;
  bool AxValueGetRange(const platform::Value& value, platform::Range* out) override;
  std::vector<platform::RunningApplication> RunningApplications() override;
  std::optional<platform::RunningApplication> RunningApplicationWithPid(std::int32_t pid) override;
  std::optional<platform::RunningApplication> FrontmostApplication() override;
  std::optional<std::string> URLForApplicationWithBundleIdentifier(std::string_view bundleId) override;
  void OpenApplication(const std::string& url, const platform::OpenConfiguration& configuration,
                       platform::OpenCompletion completion) override;
  bool ActivateApplication(std::int32_t pid, std::uint64_t options) override;
  bool TerminateApplication(std::int32_t pid) override;
  bool ForceTerminateApplication(std::int32_t pid) override;
  bool IsTerminated(std::int32_t pid) override;
  int Kill(std::int32_t pid, int signal) override;
  platform::EventRef CreateKeyboardEvent(std::uint16_t keyCode, bool keyDown) override;
  void KeyboardSetUnicodeString(platform::EventObject& event, std::u16string_view units) override;
  platform::EventRef CreateMouseEvent(platform::MouseEventType type, platform::Point at,
                                      platform::MouseButton button) override;
  platform::EventRef CreateScrollWheelEvent2(platform::ScrollEventUnit units, std::uint32_t wheelCount,
                                             std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3) override;
  void SetIntegerValueField(platform::EventObject& event, platform::EventField field, std::int64_t value) override;
  platform::EventFlags GetFlags(const platform::EventObject& event) override;
  void SetFlags(platform::EventObject& event, platform::EventFlags flags) override;
  void PostEvent(const platform::EventObject& event) override;
  std::optional<platform::Point> CursorLocation() override;
  std::vector<platform::DisplayId> ActiveDisplayList() override;
  platform::DisplayId MainDisplayId() override;
  std::optional<platform::DisplayId> DisplayAtPoint(platform::Point at) override;
  std::optional<platform::Image> DisplayCreateImage(platform::DisplayId display) override;
  std::optional<platform::Image> WindowCreateImage(std::uint32_t windowId) override;
  std::vector<double> ScreenBackingScaleFactors() override;
  std::optional<double> MainScreenBackingScaleFactor() override;
  std::optional<std::vector<std::string>> PasteboardTypes() override;
  std::optional<std::string> PasteboardDataForType(std::string_view type) override;
  void PasteboardClearContents() override;
  bool PasteboardSetString(std::string_view text) override;
  bool PasteboardSetData(std::string_view type, std::string_view data) override;
  std::expected<std::vector<platform::TextObservation>, std::string> RecognizeText(
      const platform::Image& image, const std::vector<std::string>& languages, bool fast,
      bool usesLanguageCorrection) override;
  platform::AxResult<platform::ObserverRef> ObserverCreate(std::int32_t pid,
                                                           platform::ObserverCallback callback) override;
  platform::AxError ObserverAddNotification(const platform::ObserverRef& observer, const platform::ElementRef& element,
                                            std::string_view notification, void* context) override;
  platform::AxError ObserverRemoveNotification(const platform::ObserverRef& observer,
                                               const platform::ElementRef& element,
                                               std::string_view notification) override;
  void AddObserverSourceToMainLoop(const platform::ObserverRef& observer) override;
  void RemoveObserverSourceFromMainLoop(const platform::ObserverRef& observer) override;
  void RunMainLoop() override;
  void StopMainLoop() override;
  void PostToMain(std::function<void()> block) override;
  bool RunOnMain(std::function<void()> block) override;
  void Sleep(double seconds) override;
  std::chrono::steady_clock::time_point Now() override;

  // The observers and their registrations. Shared with the observer
  // objects, which drop their entry when they go, also after the simulator.
  struct Observers;

 private:
  struct App {
    AppSpec spec;
    bool quit = false;
    std::set<std::string, std::less<>> removed;                // closed windows' subtrees
    std::map<std::string, std::string, std::less<>> parentOf;  // child -> the element listing it
  };
  // The app and element a reference names, once checked.
  struct Target {
    App* app = nullptr;
    const std::string* id = nullptr;
    ElementSpec* spec = nullptr;  // null for the application element
  };

  Simulator(World world, Options options);

  App* appLocked(std::int32_t pid);
  // The application with that pid while it runs; null once it has quit.
  App* runningAppLocked(std::int32_t pid);
  // The checks every accessibility call on an element makes, in order:
  // trust, a live element, a responsive application.
  std::expected<Target, platform::AxError> targetLocked(const platform::ElementRef& element);
  platform::AxResult<platform::Value> defaultAttributeLocked(const App& app, const std::string& id,
                                                             std::string_view attribute);
  platform::AxResult<platform::Value> resolveLocked(const App& app, const WorldValue& v, bool top);
  platform::ElementRef elementRef(std::int32_t pid, std::string_view id) const;
  void closeWindowLocked(App& app, const std::string& window);
  void quitLocked(App& app);
  void rebuildParentsLocked(App& app);
  [[nodiscard]] platform::RunningApplication runningLocked(const App& app) const;
  nlohmann::json valueJson(const platform::Value& v) const;

  void startControlReader(int fd);
  // The command's error, or nothing when it was applied. Blocks for the main
  // loop go to `posts`, posted once mu_ is released.
  std::optional<std::string> applyControlLocked(const nlohmann::json& cmd, std::vector<std::function<void()>>& posts);
  // The callbacks a "fire" of `notification` on `element` makes.
  void fireLocked(std::int32_t pid, const std::string& element, const std::string& notification,
                  std::vector<std::function<void()>>& posts);
  // Runs `completion` on a thread of its own `delayMs` from now, unless the
  // simulator goes first.
  void completeLater(std::int64_t delayMs, std::function<void()> completion);

  const std::chrono::steady_clock::time_point start_;
  Options options_;
  SimLog log_;
  MainLoop loop_;

  mutable std::mutex mu_;  // never held while posting to the main loop or running a block
  World world_;            // guarded by mu_ (its apps live in apps_)
  std::vector<App> apps_;  // guarded by mu_, platform order
  std::map<std::string, std::uint64_t, std::less<>> reads_;  // guarded by mu_

  const std::shared_ptr<Observers> observers_;

  std::mutex timers_mu_;
  std::condition_variable timers_cv_;
  bool stopping_ = false;            // guarded by timers_mu_
  std::vector<std::thread> timers_;  // guarded by timers_mu_

  int control_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to end the control reader
  std::thread control_;
};

}  // namespace ostrevel::sim

namespace ostrevel::sim {

struct Simulator::Observers {
  struct Registration {
    std::string element;
    std::string notification;
    void* context = nullptr;
  };
  struct Entry {
    std::int32_t pid = 0;
    platform::ObserverCallback callback = nullptr;
    std::weak_ptr<platform::ObserverObject> object;
    bool sourceOn = false;
    std::vector<Registration> registrations;  // in registration order
  };
  std::mutex mu;                           // taken after Simulator::mu_ when both are held, never before it
  std::map<std::uint64_t, Entry> entries;  // guarded by mu, by observer number
  std::uint64_t next = 1;                  // guarded by mu
};

}  // namespace ostrevel::sim
