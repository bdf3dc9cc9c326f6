#include "windows/overlay_window.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "app/app_snapshot.h"
#include "shell/native_window.h"
#include "support/manual_clock_driver.h"
#include "support/window_fixture.h"
#include "windows/cursor_window.h"
#include "windows/menu_panel.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr pid_t kOtherApp = 4242;

struct TabMenu : testing::WindowFixture {
  TabMenu() {
    if (auto guard = lock_menu_panel_state()) **guard = MenuPanelState{};
    if (auto guard = lock(tray_press_instant())) **guard = std::nullopt;
    // The tab menu's statics belong to the process; start each test with it hidden.
    tab_menu_shown().store(false);
  }

  shell::WindowState overlay_state() {
    std::optional<shell::Window> window = shell::find_window(app(), kOverlayWindowLabel);
    EXPECT_TRUE(window.has_value());
    if (!window) return {};
    return shell::window_state(*window).value_or(shell::WindowState{});
  }

  Result<AppState> request(bool show, bool keep_focus, bool capture_focus) {
    return refresh_overlay_visibility(
        runtime, app(), TabMenuRequest{.show = show, .keep_focus = keep_focus, .capture_focus = capture_focus});
  }

  void publish() { publish_app_state(snapshot_sources(*runtime), shell::event_sink(app())); }

  bool cursor_window_open() { return shell::find_window(app(), kCursorWindowLabel).has_value(); }

  // The state a dictation start publishes: engine session `session` loading, the tab menu asked
  // for, the cursor indicator on.
  void start_published_dictation(std::uint64_t session) {
    {
      auto guard = lock_app_state(runtime->app_state);
      ASSERT_TRUE(guard.has_value());
      (*guard)->settings.cursor_indicator = true;
      (*guard)->state = DictationState::Loading;
      (*guard)->session_id = session;
      (*guard)->tab_visible = true;
      (*guard)->error.reset();
    }
    publish();
  }

  std::optional<pid_t> stored_frontmost() {
    auto slot = lock(runtime->windows.previous_frontmost_app);
    EXPECT_TRUE(slot.has_value());
    return slot ? **slot : std::nullopt;
  }
};

TEST_F(TabMenu, ShowBuildsPlacesAndRevealsTheWindowThenHideKeepsIt) {
  Result<AppState> shown = request(true, true, false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_TRUE(shown->tab_visible);
  EXPECT_TRUE(shown->tab_expanded);
  EXPECT_FALSE(shown->tab_temporary);
  flush_main_thread();

  shell::WindowState state = overlay_state();
  EXPECT_TRUE(state.url.ends_with("index.html?view=overlay&presentation=menubar")) << state.url;
  EXPECT_EQ(state.title, "Murmlet");
  EXPECT_EQ(state.inner_size, (shell::LogicalSize{600, 48}));
  // Below the virtual anchor at the top centre of the 1440-point main display.
  EXPECT_EQ(state.position, shell::WindowPosition(shell::LogicalPosition{420, 24}));
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.focused);
  EXPECT_FALSE(state.decorated);
  EXPECT_TRUE(state.transparent);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_TRUE(state.on_all_workspaces);
  EXPECT_EQ(state.level, 101);
  EXPECT_FALSE(state.movable);
  EXPECT_FALSE(state.hides_on_deactivate);
  EXPECT_EQ(state.collection_behavior, 337u);
  EXPECT_TRUE(overlay_revealed().load());
  EXPECT_TRUE(is_overlay_visible(app()));

  std::uint64_t window_id = shell::find_window(app(), kOverlayWindowLabel)->id;
  Result<AppState> hidden = request(false, false, false);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message;
  EXPECT_FALSE(hidden->tab_visible);
  EXPECT_FALSE(hidden->tab_expanded);
  EXPECT_FALSE(overlay_state().visible);
  EXPECT_FALSE(overlay_revealed().load());
  EXPECT_FALSE(is_overlay_visible(app()));

  ASSERT_TRUE(request(true, true, false).has_value());
  EXPECT_EQ(shell::find_window(app(), kOverlayWindowLabel)->id, window_id);
}

TEST_F(TabMenu, ExpandedWhileADictationRuns) {
  set_dictation_state(DictationState::Listening);
  ASSERT_TRUE(request(true, true, false).has_value());
  EXPECT_EQ(overlay_state().inner_size, (shell::LogicalSize{600, 78}));
}

TEST_F(TabMenu, HidingWithoutAWindowSucceeds) {
  std::uint64_t before = overlay_generation().load();
  ASSERT_TRUE(place_overlay_screen_tab(app(), runtime, false, false).has_value());
  EXPECT_EQ(overlay_generation().load(), before + 1);
  EXPECT_FALSE(shell::find_window(app(), kOverlayWindowLabel).has_value());
}

TEST_F(TabMenu, OnlyTheNewestShowRequestIsRevealed) {
  // Both requests are made in one job of the main thread, so both reveal steps are queued
  // before either runs; a probe queued between them sees what the first one did.
  std::promise<bool> revealed_after_first;
  std::promise<int> level_after_first;
  auto both = shell::run_on_main_and_wait(app(), [&] {
    EXPECT_TRUE(place_overlay_screen_tab(app(), runtime, true, false).has_value());
    (void)shell::run_on_main(app(), [&] {
      revealed_after_first.set_value(overlay_revealed().load());
      auto state = shell::window_state(*shell::find_window(app(), kOverlayWindowLabel));
      level_after_first.set_value(state ? state->level : -1);
    });
    EXPECT_TRUE(place_overlay_screen_tab(app(), runtime, true, false).has_value());
  });
  ASSERT_TRUE(both.has_value());
  flush_main_thread();
  EXPECT_FALSE(revealed_after_first.get_future().get());
  EXPECT_EQ(level_after_first.get_future().get(), 0);
  EXPECT_TRUE(overlay_revealed().load());
  EXPECT_EQ(overlay_state().level, 101);
}

struct FocusCase {
  std::string name;
  bool visible_before = false;
  bool show = false;
  bool keep_focus = false;
  bool restores = false;
};

TEST_F(TabMenu, FocusGoesBackAsTheRequestSays) {
  const std::vector<FocusCase> cases = {
      {"showing a hidden tab menu", false, true, false, false},
      {"showing a hidden tab menu, keeping the focus", false, true, true, false},
      {"showing it again", true, true, false, true},
      {"showing it again, keeping the focus", true, true, true, false},
      {"hiding a visible tab menu", true, false, false, true},
      {"hiding a visible tab menu, keeping the focus", true, false, true, true},
      {"hiding a hidden tab menu", false, false, false, false},
  };
  workspace.set_running(kOtherApp);
  workspace.set_frontmost(::getpid());
  for (const FocusCase& c : cases) {
    ASSERT_TRUE(place_overlay_screen_tab(app(), runtime, c.visible_before, false).has_value()) << c.name;
    flush_main_thread();
    ASSERT_EQ(is_overlay_visible(app()), c.visible_before) << c.name;
    if (auto slot = lock(runtime->windows.previous_frontmost_app)) **slot = kOtherApp;
    std::size_t before = workspace.activations().size();
    ASSERT_TRUE(request(c.show, c.keep_focus, false).has_value()) << c.name;
    std::vector<testing::Activation> after = workspace.activations();
    ASSERT_EQ(after.size(), before + (c.restores ? 1 : 0)) << c.name;
    if (c.restores) {
      EXPECT_EQ(after.back().pid, kOtherApp) << c.name;
      // Activation happens on the main thread, never on the caller's.
      EXPECT_NE(after.back().thread, std::this_thread::get_id()) << c.name;
    }
    // The slot keeps its value.
    EXPECT_EQ(stored_frontmost(), std::optional<pid_t>(kOtherApp)) << c.name;
  }
}

TEST_F(TabMenu, CaptureRemembersTheApplicationInFrontOnlyWhenHidden) {
  workspace.set_frontmost(777);
  ASSERT_TRUE(request(true, true, true).has_value());
  EXPECT_EQ(stored_frontmost(), std::optional<pid_t>(777));

  // Already visible: the stored id stays.
  workspace.set_frontmost(888);
  ASSERT_TRUE(request(true, true, true).has_value());
  EXPECT_EQ(stored_frontmost(), std::optional<pid_t>(777));

  // This application in front: nothing to hand back to.
  ASSERT_TRUE(request(false, false, false).has_value());
  workspace.set_frontmost(::getpid());
  ASSERT_TRUE(request(true, true, true).has_value());
  EXPECT_EQ(stored_frontmost(), std::nullopt);
}

TEST_F(TabMenu, HeightFollowsEachPublicationWhileShown) {
  install_tab_menu_resizing(app());
  ASSERT_TRUE(request(true, true, false).has_value());
  shell::Window window = *shell::find_window(app(), kOverlayWindowLabel);
  auto height = [&] { return shell::window_state(window)->inner_size.height; };
  EXPECT_EQ(height(), 48);

  set_dictation_state(DictationState::Listening);
  publish();
  EXPECT_EQ(height(), 78);

  // Same height: nothing is re-placed (a size set meanwhile stays).
  ASSERT_TRUE(shell::set_window_size(window, {600, 10}).has_value());
  set_dictation_state(DictationState::Cleaning);
  publish();
  EXPECT_EQ(height(), 10);

  set_dictation_state(DictationState::Error);
  publish();
  EXPECT_EQ(height(), 48);

  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->meeting_recording = true;
  }
  publish();
  EXPECT_EQ(height(), 78);

  // Hidden: publications leave the window alone.
  ASSERT_TRUE(request(false, false, false).has_value());
  ASSERT_TRUE(shell::set_window_size(window, {600, 10}).has_value());
  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->meeting_recording = false;
    (*guard)->state = DictationState::Idle;
  }
  publish();
  EXPECT_EQ(height(), 10);
  EXPECT_FALSE(overlay_state().visible);
}

TEST_F(TabMenu, SyncFollowsTheStateAndInstallsTheHeightRule) {
  ASSERT_TRUE(sync_dictation_windows(runtime, app()).has_value());
  EXPECT_FALSE(shell::find_window(app(), kOverlayWindowLabel).has_value());
  EXPECT_FALSE(shell::find_window(app(), "cursor").has_value());

  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->tab_visible = true;
    (*guard)->state = DictationState::Listening;
  }
  ASSERT_TRUE(sync_dictation_windows(runtime, app()).has_value());
  flush_main_thread();
  EXPECT_TRUE(overlay_state().visible);
  EXPECT_EQ(overlay_state().inner_size, (shell::LogicalSize{600, 78}));
  EXPECT_TRUE(shell::find_window(app(), "cursor").has_value());

  set_dictation_state(DictationState::Idle);
  publish();
  EXPECT_EQ(overlay_state().inner_size, (shell::LogicalSize{600, 48}));
  ASSERT_TRUE(sync_dictation_windows(runtime, app()).has_value());
  EXPECT_FALSE(shell::find_window(app(), "cursor").has_value());
}

// The windows follow a dictation as its state is published: its start shows the tab menu and a
// cursor window, and a cancel closes the cursor window at once.
TEST_F(TabMenu, APublishedStartShowsTheWindowsAndACancelClosesTheCursorWindowAtOnce) {
  ASSERT_TRUE(sync_dictation_windows(runtime, app()).has_value());
  start_published_dictation(1);
  ASSERT_TRUE(eventually([&] { return is_overlay_visible(app()) && cursor_window_open(); }));
  EXPECT_EQ(overlay_state().inner_size, (shell::LogicalSize{600, 78}));

  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->state = DictationState::Idle;
    (*guard)->session_id.reset();
  }
  publish();
  EXPECT_TRUE(eventually([&] { return !cursor_window_open(); }));
  EXPECT_TRUE(overlay_state().visible);
}

// A failure and a delivered text leave their status in the cursor window for a moment.
TEST_F(TabMenu, AfterAFailureOrADeliveryTheCursorWindowClosesAMomentLater) {
  ASSERT_TRUE(sync_dictation_windows(runtime, app()).has_value());
  for (std::uint64_t session : {1u, 2u}) {
    SCOPED_TRACE(session);
    start_published_dictation(session);
    ASSERT_TRUE(eventually([&] { return cursor_window_open(); }));
    {
      auto guard = lock_app_state(runtime->app_state);
      ASSERT_TRUE(guard.has_value());
      if (session == 1) {
        (*guard)->state = DictationState::Error;
        (*guard)->error = "Recognition worker disconnected.";
      } else {
        (*guard)->state = DictationState::Idle;
        (*guard)->result_session_id = session;
      }
      (*guard)->session_id.reset();
    }
    publish();
    testing::wait_for_waiter_due_in(clock.manual, kCursorCloseDelay);
    EXPECT_TRUE(cursor_window_open());
    advance(clock.manual, kCursorCloseDelay);
    EXPECT_TRUE(eventually([&] { return !cursor_window_open(); }));
  }
}

TEST_F(TabMenu, BrokenOverlayLockChangesNothing) {
  try {
    auto guard = lock(runtime->windows.overlay_lock);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {}
  Result<AppState> refused = request(true, true, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
  EXPECT_FALSE(shell::find_window(app(), kOverlayWindowLabel).has_value());
}

TEST_F(TabMenu, DragScreenTabExplainsWhyItCannot) {
  ASSERT_TRUE(build_overlay_window(app()).has_value());
  ASSERT_TRUE(shell::create_window(app(), shell::WindowOptions{.label = "main", .url = "index.html"}).has_value());
  EXPECT_EQ(drag_screen_tab(app(), "overlay").message,
            "Screen-tab monitor dragging is currently available on Windows.");
  EXPECT_EQ(drag_screen_tab(app(), "main").message, "Drag the screen tab using its logo.");
  EXPECT_EQ(drag_screen_tab(app(), "").message, "current webview is not a WebviewWindow");
  EXPECT_EQ(drag_screen_tab(app(), "cursor").message, "current webview is not a WebviewWindow");
}

// ---- The outside-click monitor -------------------------------------------------------------

struct OutsideClicks : TabMenu {
  std::size_t sleeping_waits() {
    std::scoped_lock hold(clock.manual.state->mutex);
    return clock.manual.state->waiters.size();
  }

  std::size_t button_queries() {
    std::scoped_lock hold(displays.state->mutex);
    return displays.state->button_queries;
  }

  // Shows the tab menu (420, 24, 600 × 48) and waits until its monitor sleeps.
  void open_panel() {
    ASSERT_TRUE(request(true, true, false).has_value());
    flush_main_thread();
    ASSERT_TRUE(overlay_revealed().load());
    ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  }

  // One poll with the button as given and the pointer at (x, y); returns once the monitor has
  // read the button and either sleeps again or, when `closes`, has hidden the tab menu.
  void poll(bool down, double x = 10, double y = 500, bool closes = false) {
    displays.set_pointer(platform::PointerPixels{x, y});
    displays.set_left_button(down);
    std::size_t before = button_queries();
    advance(clock.manual, kOutsideClickPollPeriod);
    ASSERT_TRUE(eventually([&] { return button_queries() > before; }));
    if (closes) {
      ASSERT_TRUE(eventually([&] { return !overlay_state().visible; }));
      return;
    }
    ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  }
};

TEST_F(OutsideClicks, PressOutsideThePanelClosesIt) {
  open_panel();
  poll(true, 10, 500, true);
  // The window hides first; the state follows once the hide has returned.
  EXPECT_TRUE(eventually([&] {
    auto state = lock_app_state(runtime->app_state);
    return state.has_value() && !(*state)->tab_visible;
  }));
  EXPECT_FALSE(overlay_revealed().load());
}

TEST_F(OutsideClicks, PressesThatDoNotClose) {
  open_panel();
  poll(true, 500, 40);  // inside the panel
  EXPECT_TRUE(overlay_state().visible);
  poll(false);

  // On the status-bar icon: the tray handler recorded the press just before.
  record_tray_press();
  poll(true);
  EXPECT_TRUE(overlay_state().visible);
  poll(false);
  // The pass that this advance wakes must have read the button before the next poll sets it.
  const std::size_t queried = button_queries();
  advance(clock.manual, 300ms);
  ASSERT_TRUE(eventually([&] { return button_queries() > queried; }));
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));

  // While a dictation listens.
  set_dictation_state(DictationState::Listening);
  poll(true);
  EXPECT_TRUE(overlay_state().visible);
  // Held down across polls: it counts once, even now that nothing is in progress.
  set_dictation_state(DictationState::Idle);
  poll(true);
  EXPECT_TRUE(overlay_state().visible);
  poll(false);

  // While a message is shown, or a meeting records.
  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->error = "Something needs attention.";
  }
  poll(true);
  EXPECT_TRUE(overlay_state().visible);
  poll(false);
  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->error.reset();
    (*guard)->meeting_recording = true;
  }
  poll(true);
  EXPECT_TRUE(overlay_state().visible);
  poll(false);
  {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->meeting_recording = false;
  }

  // A fresh press with nothing in the way closes it.
  poll(true, 10, 500, true);
}

TEST_F(OutsideClicks, MonitorOfAnOlderRequestEndsWithoutDismissing) {
  open_panel();
  // A newer request hides the tab; the window is then shown by hand, outside any request.
  ASSERT_TRUE(request(false, false, false).has_value());
  std::uint64_t generation = overlay_generation().load();
  auto window = shell::find_window(app(), kOverlayWindowLabel);
  ASSERT_TRUE(shell::show_window(*window).has_value());
  overlay_revealed().store(true);
  displays.set_pointer(platform::PointerPixels{10, 500});
  displays.set_left_button(true);
  advance(clock.manual, kOutsideClickPollPeriod);
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 0; }));
  EXPECT_TRUE(overlay_state().visible);
  EXPECT_EQ(overlay_generation().load(), generation);
}

}  // namespace
}  // namespace murmlet
