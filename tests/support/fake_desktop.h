#pragma once
// Fakes of the desktop for the life of the object: the displays, the pointer and its buttons, the
// other applications (which one is in front, which run, which were asked to come to the front),
// and the clock of the windows' timers. Each puts the real one back when it goes.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/displays.h"
#include "platform/workspace.h"

namespace murmlet::testing {

struct FakeDisplayState {
  std::mutex mutex;
  std::optional<std::vector<platform::ScreenMonitor>> monitors;
  std::optional<platform::PointerPixels> pointer;
  bool left_down = false;
  bool right_down = false;
  bool modifiers_held = false;
  std::size_t button_queries = 0;
};

struct FakeDisplays {
  std::shared_ptr<FakeDisplayState> state = std::make_shared<FakeDisplayState>();

  FakeDisplays();
  ~FakeDisplays();
  FakeDisplays(const FakeDisplays&) = delete;
  FakeDisplays& operator=(const FakeDisplays&) = delete;

  void set_monitors(std::optional<std::vector<platform::ScreenMonitor>> monitors);
  void set_pointer(std::optional<platform::PointerPixels> pointer);
  void set_left_button(bool down);
  void set_modifiers_held(bool held);
};

// A monitor whose work area is its bounds.
platform::ScreenMonitor monitor_at(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                   double scale = 1.0, bool primary = false);

struct Activation {
  pid_t pid = 0;
  std::thread::id thread;
};

struct FakeWorkspaceState {
  std::mutex mutex;
  std::optional<pid_t> frontmost;
  std::set<pid_t> running;
  std::vector<Activation> activations;
  std::size_t running_queries = 0;
};

struct FakeWorkspace {
  std::shared_ptr<FakeWorkspaceState> state = std::make_shared<FakeWorkspaceState>();

  FakeWorkspace();
  ~FakeWorkspace();
  FakeWorkspace(const FakeWorkspace&) = delete;
  FakeWorkspace& operator=(const FakeWorkspace&) = delete;

  void set_frontmost(std::optional<pid_t> pid);
  void set_running(pid_t pid);
  std::vector<Activation> activations() const;
};

// A manual clock for the windows' timers.
struct ScopedWindowClock {
  ManualClock manual = make_manual_clock();

  ScopedWindowClock();
  ~ScopedWindowClock();
  ScopedWindowClock(const ScopedWindowClock&) = delete;
  ScopedWindowClock& operator=(const ScopedWindowClock&) = delete;
};

}  // namespace murmlet::testing
