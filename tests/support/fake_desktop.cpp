/*
 * Puts fakes of the displays, the workspace and the window clock into their slots for as long as
 * the objects live. The display and workspace callbacks answer from a state that the test changes
 * through the setters, under that state's mutex. They hold the state weakly, so a callback that
 * outlives its fake answers with nothing or false. Each destructor installs the real system and
 * not what the slot held before, so fakes of one kind do not nest.
 */
#include "support/fake_desktop.h"

#include "shell/window_clock.h"

namespace murmlet::testing {

FakeDisplays::FakeDisplays() {
  // The state member is initialised before this body runs, so the weak pointer has an owner.
  // Locking it in a callback keeps the state alive until that call returns, and since the owner is
  // declared before the lock, the mutex is unlocked before the state can go.
  std::weak_ptr<FakeDisplayState> weak = state;
  platform::display_system_slot().replace(platform::DisplaySystem{
      .monitors = [weak]() -> std::optional<std::vector<platform::ScreenMonitor>> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        // No list at all, as set by the test, reads the same as a fake that is gone; an empty list
        // is passed on as a list.
        return alive->monitors;
      },
      .pointer = [weak]() -> std::optional<platform::PointerPixels> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        return alive->pointer;
      },
      .button_pressed =
          [weak](platform::MouseButton button) {
            auto alive = weak.lock();
            if (!alive) return false;
            std::scoped_lock hold(alive->mutex);
            ++alive->button_queries;
            // A button other than the left one reads as the right one.
            return button == platform::MouseButton::Left ? alive->left_down : alive->right_down;
          },
      .modifier_keys_held =
          [weak] {
            auto alive = weak.lock();
            if (!alive) return false;
            std::scoped_lock hold(alive->mutex);
            return alive->modifiers_held;
          },
  });
}

FakeDisplays::~FakeDisplays() { platform::display_system_slot().replace(platform::x11_display_system()); }

void FakeDisplays::set_monitors(std::optional<std::vector<platform::ScreenMonitor>> monitors) {
  std::scoped_lock hold(state->mutex);
  state->monitors = std::move(monitors);
}

void FakeDisplays::set_modifiers_held(bool held) {
  std::scoped_lock hold(state->mutex);
  state->modifiers_held = held;
}

void FakeDisplays::set_pointer(std::optional<platform::PointerPixels> pointer) {
  std::scoped_lock hold(state->mutex);
  state->pointer = pointer;
}

void FakeDisplays::set_left_button(bool down) {
  std::scoped_lock hold(state->mutex);
  state->left_down = down;
}

platform::ScreenMonitor monitor_at(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                   double scale, bool primary) {
  platform::PixelRect bounds{x, y, width, height};
  // For example, monitor_at(1920, 0, 1280, 1024) gives a monitor that is not primary, at scale 1,
  // covering x from 1920 up to 3200.
  return platform::ScreenMonitor{bounds, bounds, scale, primary};
}

FakeWorkspace::FakeWorkspace() {
  std::weak_ptr<FakeWorkspaceState> weak = state;
  platform::workspace_slot().replace(platform::Workspace{
      .frontmost_pid = [weak]() -> std::optional<pid_t> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        return alive->frontmost;
      },
      .is_running =
          [weak](pid_t pid) {
            auto alive = weak.lock();
            if (!alive) return false;
            std::scoped_lock hold(alive->mutex);
            ++alive->running_queries;
            return alive->running.contains(pid);
          },
      .activate =
          [weak](pid_t pid) {
            auto alive = weak.lock();
            if (!alive) return false;
            std::scoped_lock hold(alive->mutex);
            // Succeeds for any pid, running or not, and leaves the frontmost application as it
            // was: a test that wants the switch to show calls set_frontmost itself. The thread
            // recorded is the one that asked.
            alive->activations.push_back(Activation{pid, std::this_thread::get_id()});
            return true;
          },
  });
}

FakeWorkspace::~FakeWorkspace() { platform::workspace_slot().replace(platform::x11_workspace()); }

void FakeWorkspace::set_frontmost(std::optional<pid_t> pid) {
  std::scoped_lock hold(state->mutex);
  state->frontmost = pid;
}

void FakeWorkspace::set_running(pid_t pid) {
  std::scoped_lock hold(state->mutex);
  // Running and frontmost are independent: a pid set as frontmost is reported as running only once
  // it is added here.
  state->running.insert(pid);
}

std::vector<Activation> FakeWorkspace::activations() const {
  std::scoped_lock hold(state->mutex);
  return state->activations;
}

ScopedWindowClock::ScopedWindowClock() { window_clock_slot().replace(manual); }
ScopedWindowClock::~ScopedWindowClock() { window_clock_slot().replace(system_clock()); }

}  // namespace murmlet::testing
