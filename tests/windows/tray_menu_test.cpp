/*
 * Drives the tray icon of a fixture application with injected clicks, pointer moves and menu
 * choices, and checks the window, panel and dictation state that follows. The fixture builds the
 * icon with actions that write to a shared log instead of doing real work, and first clears the
 * toggle, press and anchor state, which belongs to the process and would carry over between tests.
 * A manual clock makes the intervals exact. Effects that arrive on another thread are awaited with
 * `eventually`, so a test changes its inputs first, then injects, then waits.
 */
#include "windows/tray_menu.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "support/manual_clock_driver.h"
#include "support/window_fixture.h"
#include "windows/main_window.h"
#include "windows/overlay_window.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// What the fake actions were called with, in order of call. Jobs on other threads write here while
// the test reads, so the fields are used under `mutex`. `begin_failure` goes the other way: the
// test sets it, and begin_dictation returns it as its error.
struct ActionLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<pid_t> begin_target;
  std::uint64_t begin_generation = 0;
  std::uint64_t ended_session = 0;
  std::optional<std::string> begin_failure;

  // Locks the mutex itself, so it must not be called by code that already holds it; the begin and
  // end actions push to `calls` directly for that reason.
  void add(std::string call) {
    std::scoped_lock hold(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller compares a fixed list even if a job adds to the log meanwhile.
  std::vector<std::string> seen() {
    std::scoped_lock hold(mutex);
    return calls;
  }
};

struct TrayMenuHandlers : testing::WindowFixture {
  // Shared with the lambdas below, so a job that outlives the test body still has a log to write
  // to. Its use count also tells the dictation test when a job is over.
  std::shared_ptr<ActionLog> log = std::make_shared<ActionLog>();

  TrayMenuHandlers() {
    // A toggle instant left by an earlier test could make the first click here count as a repeat
    // within 400 ms. The first star opens the lock result, the second reaches the guarded value.
    if (auto guard = lock(tab_toggle_instant())) **guard = std::nullopt;
    if (auto guard = lock(tray_press_instant())) **guard = std::nullopt;
    if (auto guard = lock_menu_panel_state()) **guard = MenuPanelState{};
    tab_menu_shown().store(false);
    std::shared_ptr<ActionLog> l = log;
    // "quit" is logged only when a runtime came along, so the expected list in the test also
    // proves that the handler passed one.
    TrayActions actions{
        .start_quit = [l](const shell::App&,
                          std::shared_ptr<Runtime> r) { l->add(r ? "quit" : "quit without runtime"); },
        .start_copy_original = [l](const shell::App&, std::shared_ptr<Runtime>) { l->add("copy original"); },
        .dictation_generation = [](Runtime&) -> std::uint64_t { return 42; },
        .claim_dictation_session_id = [l](Runtime&) -> Result<std::uint64_t> {
          // The 7 returned here has to arrive in end_dictation as its session, and the 42 above in
          // begin_dictation as its generation; the odd values show that the handler passes them
          // through.
          l->add("claim");
          return 7;
        },
        .begin_dictation = [l](const std::shared_ptr<Runtime>&, const shell::App&, std::optional<pid_t> target,
                               std::uint64_t generation) -> Result<void> {
          // One lock covers the call and its arguments, so whoever sees "begin" in the log also
          // sees the matching target and generation.
          std::scoped_lock hold(l->mutex);
          l->calls.push_back("begin");
          l->begin_target = target;
          l->begin_generation = generation;
          if (l->begin_failure) return fail(*l->begin_failure);
          return ok();
        },
        .end_dictation = [l](Runtime&, const shell::App&, std::uint64_t session) -> Result<void> {
          std::scoped_lock hold(l->mutex);
          l->calls.push_back("end");
          l->ended_session = session;
          return ok();
        },
    };
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(build_tray_icon(app(), runtime, std::move(actions)).has_value());
  }

  // The rectangle is in physical pixels; on a display of scale 2 it becomes the logical rectangle
  // {1400, 0, 30, 24}. A failed ASSERT in here leaves only this helper, not the test that called
  // it.
  void click(shell::MouseButton button, shell::MouseButtonState state) {
    ASSERT_TRUE(shell::inject_tray_icon_event(
                    app(), shell::TrayIconEvent{"murmlet", {2800, 0, 60, 48}, shell::TrayClick{button, state}})
                    .has_value());
  }

  void choose(std::string entry) {
    ASSERT_TRUE(shell::inject_tray_menu_event(app(), kTrayIconId, shell::TrayMenuEvent{std::move(entry)}).has_value());
  }

  // The state flag and the overlay window have to agree. A state that cannot be locked counts as
  // not visible, so `eventually` simply tries again.
  bool tab_visible() {
    auto guard = lock_app_state(runtime->app_state);
    return guard && (*guard)->tab_visible && is_overlay_visible(app());
  }

  // This is not the negation of tab_visible: while the flag and the window disagree, both
  // functions return false, and a wait goes on until the change is complete.
  bool tab_hidden() {
    auto guard = lock_app_state(runtime->app_state);
    return guard && !(*guard)->tab_visible && !is_overlay_visible(app());
  }

  std::optional<Instant> last_toggle() {
    auto guard = lock(tab_toggle_instant());
    return guard ? **guard : std::nullopt;
  }
};

TEST_F(TrayMenuHandlers, ItemCarriesTheMenuInOrderAndTheStartTooltip) {
  std::optional<shell::TrayItemRecord> item = shell::tray_item(app(), "murmlet");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->tooltip, "Murmlet \u00B7 local dictation");
  EXPECT_TRUE(item->icon_is_template);
  EXPECT_FALSE(item->menu_on_left_click);
  ASSERT_TRUE(item->menu.has_value());
  // An empty id stands for the separator, which has neither id nor label.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"settings", "Open Murmlet"},
      {"screen-tab", "Dictation controls"},
      {"dictation", "Start / stop dictation"},
      {"original", "Copy original dictation"},
      {"", ""},
      {"quit", "Quit Murmlet"},
  };
  // Fatal, because the loop indexes both lists with the same counter and a shorter menu would be
  // read past its end.
  ASSERT_EQ(item->menu->entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].first.empty()) {
      EXPECT_TRUE(std::holds_alternative<shell::TrayMenuSeparator>(item->menu->entries[i])) << i;
      continue;
    }
    // get_if gives null when the entry is a separator, and the assertion below stops before it is
    // dereferenced.
    const auto* entry = std::get_if<shell::TrayMenuItem>(&item->menu->entries[i]);
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->id, expected[i].first);
    EXPECT_EQ(entry->label, expected[i].second);
    EXPECT_TRUE(entry->enabled);
  }
}

// The 400 ms count from the last click that was taken, not from the last click. The third click
// comes 200 ms after the ignored one; had that one moved the instant, the third would be ignored
// too.
TEST_F(TrayMenuHandlers, LeftClicksCloserThan400MillisecondsToggleOnce) {
  click(shell::MouseButton::Left, shell::MouseButtonState::Released);
  ASSERT_TRUE(eventually([&] { return tab_visible(); }));
  std::optional<Instant> first = last_toggle();
  ASSERT_TRUE(first.has_value());

  // 300 ms later: ignored.
  advance(clock.manual, 300ms);
  click(shell::MouseButton::Left, shell::MouseButtonState::Released);
  EXPECT_EQ(last_toggle(), first);

  // 500 ms after the first: taken, and the tab menu closes again.
  advance(clock.manual, 200ms);
  click(shell::MouseButton::Left, shell::MouseButtonState::Released);
  EXPECT_EQ(last_toggle(), *first + 500ms);
  EXPECT_TRUE(eventually([&] { return tab_hidden(); }));
}

TEST_F(TrayMenuHandlers, RightPressOpensTheMenuAndALeftClickNever) {
  // None of these three may do anything: the toggle needs a left release and the menu a right
  // press.
  click(shell::MouseButton::Left, shell::MouseButtonState::Pressed);
  click(shell::MouseButton::Middle, shell::MouseButtonState::Released);
  click(shell::MouseButton::Right, shell::MouseButtonState::Released);
  EXPECT_FALSE(last_toggle().has_value());
  EXPECT_FALSE(shell::open_popup_menu(app()).has_value());

  // No main window and no overlay: the overlay is built just to host the menu, hidden.
  click(shell::MouseButton::Right, shell::MouseButtonState::Pressed);
  ASSERT_TRUE(eventually([&] { return shell::open_popup_menu(app()).has_value(); }));
  EXPECT_EQ(shell::open_popup_menu(app())->host_label, "overlay");
  // The popup has to carry the same entries as the icon's own menu, so both offer the same ids to
  // the handler.
  EXPECT_EQ(shell::open_popup_menu(app())->menu, build_tray_menu());
  EXPECT_FALSE(last_toggle().has_value());
  EXPECT_TRUE(tab_hidden());

  // A choice in the popped-up menu reaches the same handler.
  ASSERT_TRUE(shell::inject_popup_menu_choice(app(), shell::TrayMenuEvent{"screen-tab"}).has_value());
  ASSERT_TRUE(eventually([&] { return tab_visible(); }));

  // With the main window open the menu pops up there, after the tab menu was hidden.
  ASSERT_TRUE(shell::create_window(app(), shell::WindowOptions{.label = "main", .url = "index.html"}).has_value());
  // The choice above left the tab menu visible, so finding it hidden below is a change that this
  // press caused.
  click(shell::MouseButton::Right, shell::MouseButtonState::Pressed);
  ASSERT_TRUE(eventually([&] {
    auto popup = shell::open_popup_menu(app());
    // The label is part of the awaited condition, so a popup still recorded for the overlay does
    // not satisfy it.
    return popup && popup->host_label == "main";
  }));
  EXPECT_TRUE(eventually([&] { return tab_hidden(); }));
}

TEST_F(TrayMenuHandlers, PressesAndHoverKeepTheAnchorCurrent) {
  // One display of scale 2, with the pointer at x 2820 inside the icon's span from 2800 to 2860.
  displays.set_monitors(std::vector{testing::monitor_at(0, 0, 2880, 1800, 2.0, true)});
  displays.set_pointer(platform::PointerPixels{2820, 10});
  click(shell::MouseButton::Left, shell::MouseButtonState::Pressed);
  EXPECT_TRUE(tray_recently_pressed());
  advance(clock.manual, 300ms);
  EXPECT_FALSE(tray_recently_pressed());
  {
    // The inner block frees the panel state before the next event, whose handler has to write the
    // anchor.
    auto guard = lock_menu_panel_state();
    ASSERT_TRUE(guard.has_value());
    // The icon's {2800, 0, 60, 48} divided by the scale of 2.
    EXPECT_EQ((**guard).anchor, (LogicalRect{1400, 0, 30, 24}));
  }

  ASSERT_TRUE(
      shell::inject_tray_icon_event(app(), {"murmlet", {2000, 0, 60, 48}, shell::TrayPointerEntered{}}).has_value());
  {
    auto guard = lock_menu_panel_state();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((**guard).anchor, (LogicalRect{1000, 0, 30, 24}));
  }
  // Moves over the icon leave it.
  ASSERT_TRUE(
      shell::inject_tray_icon_event(app(), {"murmlet", {100, 0, 60, 48}, shell::TrayPointerMoved{}}).has_value());
  auto guard = lock_menu_panel_state();
  ASSERT_TRUE(guard.has_value());
  // Had the move been taken, x would be 100 / 2 = 50; it stays at the 1000 that the pointer's
  // entry stored.
  EXPECT_EQ((**guard).anchor, (LogicalRect{1000, 0, 30, 24}));
}

TEST_F(TrayMenuHandlers, MenuEntriesOpenShowQuitAndCopy) {
  // Set before the choice, because showing the tab menu stores the process that is in front at
  // that moment.
  workspace.set_frontmost(777);
  choose("screen-tab");
  ASSERT_TRUE(eventually([&] { return tab_visible(); }));
  {
    auto slot = lock(runtime->windows.previous_frontmost_app);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(**slot, std::optional<pid_t>(777));
  }

  choose("settings");
  ASSERT_TRUE(eventually([&] { return shell::find_window(app(), kMainWindowLabel).has_value(); }));
  auto main_state = shell::window_state(*shell::find_window(app(), kMainWindowLabel));
  ASSERT_TRUE(main_state.has_value());
  EXPECT_TRUE(main_state->url.ends_with("/index.html")) << main_state->url;

  choose("quit");
  choose("original");
  // The log is read without waiting, so the handler has to call both start actions before the
  // injected event returns.
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"quit", "copy original"}));

  // An id that is none of the entries is ignored.
  ASSERT_TRUE(shell::run_on_main_and_wait(app(), [&] {
                // Ids are compared exactly: this one differs from the entry "quit" only in its
                // capital. Waiting for the main thread makes sure the handler is done before the
                // log is read.
                handle_tray_menu_event(app(), runtime, TrayActions{}, shell::TrayMenuEvent{"Quit"});
              }).has_value());
  EXPECT_EQ(log->seen().size(), 2u);
}

// A dictation state and the actions one menu choice must call in it, in order; an empty list means
// that the choice does nothing.
struct DictationCase {
  DictationState state;
  std::vector<std::string> calls;
};

TEST_F(TrayMenuHandlers, StartStopDictationFollowsTheState) {
  workspace.set_frontmost(555);
  const std::vector<DictationCase> cases = {
      {DictationState::Idle, {"begin"}},
      {DictationState::Error, {"begin"}},
      {DictationState::Loading, {"claim", "end"}},
      {DictationState::Listening, {"claim", "end"}},
      {DictationState::Finishing, {}},
      {DictationState::Cleaning, {}},
  };
  for (const DictationCase& c : cases) {
    {
      std::scoped_lock hold(log->mutex);
      // Only the calls are cleared. The target, generation and session keep what the last matching
      // case wrote, and are checked once after the loop.
      log->calls.clear();
    }
    set_dictation_state(c.state);
    // The choice's job on the blocking pool holds copies of the actions, and with them of the
    // log: once the count is back, the job has run, whatever it did.
    const long holders = log.use_count();
    choose("dictation");
    ASSERT_TRUE(eventually([&] { return log.use_count() == holders; }));
    EXPECT_EQ(log->seen(), c.calls) << static_cast<int>(c.state);
  }
  std::scoped_lock hold(log->mutex);
  EXPECT_EQ(log->begin_target, std::optional<pid_t>(555));
  EXPECT_EQ(log->begin_generation, 42u);
  EXPECT_EQ(log->ended_session, 7u);
}

// The text takes the whole path: begin_dictation returns it as an error, and the handler's job
// puts it into the application state, where the user interface finds it.
TEST_F(TrayMenuHandlers, AFailedStartBecomesTheApplicationMessage) {
  {
    std::scoped_lock hold(log->mutex);
    log->begin_failure = "Stop the meeting recording before starting dictation.";
  }
  choose("dictation");
  EXPECT_TRUE(eventually([&] {
    auto guard = lock_app_state(runtime->app_state);
    return guard && (*guard)->error == "Stop the meeting recording before starting dictation.";
  }));
}

TEST_F(TrayMenuHandlers, PlacementGivesUpOnABusyMainThreadAfter250Milliseconds) {
  // A main thread that is itself waiting (for overlay_lock, say) cannot report the icon's
  // rectangle; the placement falls back to the cached anchor instead of waiting for ever.
  const std::vector<DisplayInfo> displays = list_displays();
  if (auto guard = lock_menu_panel_state()) {
    (**guard).anchor = LogicalRect{700, 0, 40, 24};
    (**guard).displays = displays;
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Returns while the task still waits, which keeps the main thread busy for both calls below. The
  // future is shared so that the task can be copied.
  ASSERT_TRUE(shell::run_on_main(app(), [released] { released.wait(); }).has_value());

  // Runs on its own thread, because the call blocks until the clock moves and it is this thread
  // that moves it.
  auto refreshed = std::async(std::launch::async, [&] { return refresh_menu_panel(app(), displays); });
  // The clock may move only once the other thread waits with its deadline set; moved earlier, the
  // 250 ms would start from the later time and the call would not end.
  testing::wait_for_waiter_due_in(clock.manual, 250ms);
  advance(clock.manual, 249ms);
  // A wait of 0 ms only asks: at 249 ms the call must still be waiting, and one more millisecond
  // ends it.
  EXPECT_NE(refreshed.wait_for(0ms), std::future_status::ready);
  advance(clock.manual, 1ms);
  EXPECT_EQ(refreshed.get(), (LogicalRect{700, 0, 40, 24}));

  // Without a usable cache the caller gets none, and uses the virtual anchor.
  if (auto guard = lock_menu_panel_state()) **guard = MenuPanelState{};
  auto uncached = std::async(std::launch::async, [&] { return refresh_menu_panel(app(), displays); });
  testing::wait_for_waiter_due_in(clock.manual, 250ms);
  advance(clock.manual, 250ms);
  EXPECT_FALSE(uncached.get().has_value());
  // Lets the main thread go on; without this it would wait for ever and could do nothing more for
  // the fixture.
  release.set_value();
}

}  // namespace
}  // namespace murmlet
