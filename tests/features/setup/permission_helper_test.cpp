/*
 * Exercises the permission helper window from its placement arithmetic up to the commands that
 * open, close and reset. The first tests call the frame and window search functions directly with
 * tables of inputs. The later ones build a HelperFixture, which swaps fakes into process-wide
 * slots and then starts a shell. Opening the helper starts a placement task that sleeps on a
 * manual clock, so a test waits until the task is asleep, advances the time, and waits again
 * before it looks at the window. Events and opened addresses arrive from other threads and are
 * collected under mutexes.
 */
#include "features/setup/permission_helper.h"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/system_audio.h"
#include "base/clock.h"
#include "base/process_slot.h"
#include "json/json.h"
#include "platform/accessibility_trust.h"
#include "platform/microphone_authorization.h"
#include "platform/privacy_reset_tool.h"
#include "platform/process.h"
#include "platform/settings_pane.h"
#include "platform/window_list.h"
#include "shell/async_runtime.h"
#include "shell/events.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::ListedWindow;
using platform::ListedWindowBounds;
using testing::FakeDisplays;
using testing::monitor_at;

// Stands for the settings application in the faked lists. No real process is looked up; it only
// has to agree between the list of running ids and the owner of a window.
constexpr pid_t kSettingsPid = 4242;

// ---- Placement -----------------------------------------------------------------------------

TEST(PermissionHelperPlacement, SitsBesideTheSettingsWindowInsideTheUsableArea) {
  // An empty `settings` means that no settings window was found, which is a different case from a
  // window with an unusable frame.
  struct Case {
    std::string name;
    std::vector<platform::ScreenMonitor> monitors;
    std::optional<LogicalRect> settings;
    LogicalRect expected;
  };
  const auto main_display = monitor_at(0, 0, 1440, 900, 1.0, true);
  // The helper is 520 by 192 with a gap of 12. Below a window at 300,100 of 800 by 500, x is 300 +
  // (800 - 520) / 2 = 440 and y is 600 + 12 = 612. To the right of 100,100 of 600 by 700, x is 700
  // + 12 = 712 and y is 800 - 192 = 608. To the left of x 800 it is 800 - 12 - 520 = 268. Inside a
  // corner the inset is 16, and the result stays 8 from the display's edge: 1440 - 520 - 8 = 912.
  const std::vector<Case> cases = {
      {"below it, centred", {main_display}, LogicalRect{300, 100, 800, 500}, {440, 612, 520, 192}},
      {"too tall for below: to its right, bottoms aligned",
       {main_display},
       LogicalRect{100, 100, 600, 700},
       {712, 608, 520, 192}},
      {"at the right edge: to its left", {main_display}, LogicalRect{800, 100, 600, 700}, {268, 608, 520, 192}},
      {"filling the display: inside its bottom-right corner",
       {main_display},
       LogicalRect{0, 0, 1440, 900},
       {904, 692, 520, 192}},
      {"larger than the display: the corner, clamped",
       {main_display},
       LogicalRect{-100, -50, 1700, 1000},
       {912, 700, 520, 192}},
      {"no settings window: centred, 18 % from the top", {main_display}, std::nullopt, {460, 162, 520, 192}},
      {"on a second display",
       {main_display, monitor_at(1440, 0, 1920, 1080)},
       LogicalRect{1700, 100, 800, 600},
       {1840, 712, 520, 192}},
      {"no settings window: the primary display, not the first",
       {monitor_at(0, 0, 1920, 1080), monitor_at(1920, 0, 1440, 900, 1.0, true)},
       std::nullopt,
       {2380, 162, 520, 192}},
      {"a display smaller than the helper", {monitor_at(0, 0, 400, 150, 1.0, true)}, std::nullopt, {8, 8, 520, 192}},
      {"pixels are not points", {monitor_at(0, 0, 2880, 1800, 2.0, true)}, std::nullopt, {460, 162, 520, 192}},
      {"no display at all", {}, std::nullopt, {8, 8, 520, 192}},
  };
  FakeDisplays displays;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The monitors must be in place before list_displays reads them on the next line. Each row
    // replaces the whole set, so nothing carries over from the row before.
    displays.set_monitors(c.monitors);
    EXPECT_EQ(permission_helper_frame(list_displays(), c.settings), c.expected);
  }
}

// ---- The settings window --------------------------------------------------------------------

struct FakeWindowListState {
  // Guards the fields below: the placement task reads them from a pool thread while the test
  // changes them.
  std::mutex mutex;
  std::vector<pid_t> settings_pids;
  std::vector<ListedWindow> windows;
  std::size_t searches = 0;
};

// Installs itself in the window list slot for as long as it lives. `state` has to stay declared
// before `installed`, whose initializer passes it to table().
struct FakeWindowList {
  std::shared_ptr<FakeWindowListState> state = std::make_shared<FakeWindowListState>();
  ScopedSlotValue<platform::WindowList> installed{platform::window_list_slot(), table(state)};

  // The callables hold their own reference to the state rather than a pointer to the fake, so a
  // copy of the table stays valid by itself.
  static platform::WindowList table(std::shared_ptr<FakeWindowListState> state) {
    return platform::WindowList{
        .running_pids =
            [state](const std::string& identifier) {
              std::scoped_lock hold(state->mutex);
              ++state->searches;
              // Any other bundle identifier gets an empty list, so a search under the wrong
              // identifier finds no settings window and the tests notice.
              if (identifier != kSystemSettingsIdentifier) return std::vector<pid_t>{};
              return state->settings_pids;
            },
        .on_screen_windows = [state]() -> std::optional<std::vector<ListedWindow>> {
          std::scoped_lock hold(state->mutex);
          return state->windows;
        },
    };
  }
  // The settings application shows one window with this frame, or has quit.
  void show_settings(std::optional<LogicalRect> frame) {
    std::scoped_lock hold(state->mutex);
    state->settings_pids = frame ? std::vector<pid_t>{kSettingsPid} : std::vector<pid_t>{};
    state->windows.clear();
    // The window goes in at layer 0 and belongs to the one listed process, which is what the
    // search asks for. Without a frame both lists stay empty.
    if (frame)
      state->windows.push_back({kSettingsPid, 0, ListedWindowBounds{frame->x, frame->y, frame->width, frame->height}});
  }
  // Sets processes and windows independently, which allows mismatches that show_settings cannot
  // make, such as a window whose owner is not listed as running.
  void set(std::vector<pid_t> pids, std::vector<ListedWindow> windows) {
    std::scoped_lock hold(state->mutex);
    state->settings_pids = std::move(pids);
    state->windows = std::move(windows);
  }
};

TEST(PermissionHelperPlacement, FindsTheFrontmostOrdinaryLargeSettingsWindow) {
  FakeWindowList list;
  const ListedWindowBounds big{100, 100, 800, 600};
  struct Case {
    std::string name;
    std::vector<pid_t> pids;
    std::vector<ListedWindow> windows;
    std::optional<LogicalRect> expected;
  };
  // The list runs from front to back and the first match wins. A match belongs to one of the
  // running settings processes, sits on layer 0, has a readable frame, and is larger than 200 in
  // both directions: 200 by 900 and 900 by 200 both fail. In the row with two processes the front
  // window belongs to process 99 and is skipped, so the window of 77 wins over the larger one
  // behind it.
  const std::vector<Case> cases = {
      {"not running", {}, {{kSettingsPid, 0, big}}, std::nullopt},
      {"another application's window", {kSettingsPid}, {{99, 0, big}}, std::nullopt},
      {"the front one of two",
       {kSettingsPid, 77},
       {{99, 0, ListedWindowBounds{0, 0, 300, 300}},
        {77, 0, ListedWindowBounds{5, 6, 700, 500}},
        {kSettingsPid, 0, big}},
       LogicalRect{5, 6, 700, 500}},
      {"a panel above layer 0 is passed over",
       {kSettingsPid},
       {{kSettingsPid, 3, ListedWindowBounds{0, 0, 900, 900}}, {kSettingsPid, 0, big}},
       LogicalRect{100, 100, 800, 600}},
      {"200 points is too small",
       {kSettingsPid},
       {{kSettingsPid, 0, ListedWindowBounds{0, 0, 200, 900}}, {kSettingsPid, 0, ListedWindowBounds{0, 0, 900, 200}}},
       std::nullopt},
      {"a frame that could not be read", {kSettingsPid}, {{kSettingsPid, 0, std::nullopt}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.set(c.pids, c.windows);
    EXPECT_EQ(find_system_settings_window(), c.expected);
  }
}

// ---- The helper's life ------------------------------------------------------------------------

// Everything a helper sequence reads, faked: the displays, the settings window, the settings pane
// opener, the clock of the placement task and the Accessibility answer (the kind under test).
struct HelperFixture {
  // Member order matters. The fakes are installed before the shell starts and, since members are
  // destroyed in reverse, the shell is gone before the slots get their old values back. `opened`
  // and `opened_mutex` also have to precede `opener`, because recording_opener() copies them.
  FakeDisplays displays;
  FakeWindowList settings;
  // The copy given to the slot shares its state with this one, so advancing `clock` in a test
  // moves the time the placement task sees.
  ManualClock clock = make_manual_clock();
  ScopedSlotValue<Clock> clock_slot{permission_helper_clock_slot(), Clock(clock)};
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> opened_mutex = std::make_shared<std::mutex>();
  ScopedSlotValue<SettingsPaneOpener> opener{settings_pane_opener_slot(), recording_opener()};
  testing::RunningShell shell;
  std::mutex events_mutex;
  std::vector<json::Value> events;
  shell::ListenerId listener = 0;

  HelperFixture() {
    displays.set_monitors(std::vector{monitor_at(0, 0, 2880, 1800, 2.0, true)});
    // Both permissions start out missing. For a granted kind the assistant closes the helper
    // instead of opening it, so the tests would have no window to look at.
    set_accessibility_trusted(false);
    platform::set_microphone_authorization(platform::MicrophoneAuthorization::Denied);
    // The callback captures `this` and runs on whichever thread publishes, hence the lock. The
    // destructor has to unlisten before `events` goes away.
    listener = shell::listen_event(shell::event_sink(shell.app()), std::string(kPermissionStatusEvent),
                                   [this](std::string_view payload) {
                                     std::scoped_lock hold(events_mutex);
                                     events.push_back(json::Value::parse(payload));
                                   });
  }
  // Closes the helper while the shell and the listener still work, then restores the two
  // permission answers, which are process-wide and would otherwise leak into later tests.
  ~HelperFixture() {
    close_permission_assistant(shell.app());
    shell::unlisten_event(shell::event_sink(shell.app()), listener);
    set_accessibility_trusted(true);
    platform::set_microphone_authorization(platform::MicrophoneAuthorization::Authorized);
  }

  // Captures the shared pointers by value and not the fixture, so the opener can be called at any
  // time without depending on the fixture's address. It reports success and starts nothing.
  SettingsPaneOpener recording_opener() {
    return [opened = opened, mutex = opened_mutex](std::string_view address) -> Result<void> {
      std::scoped_lock hold(*mutex);
      opened->emplace_back(address);
      return ok();
    };
  }
  std::vector<std::string> opened_panes() {
    std::scoped_lock hold(*opened_mutex);
    return *opened;
  }
  // Returns a copy made under the lock. Tests that compare counts must call it again to see later
  // events.
  std::vector<json::Value> published() {
    std::scoped_lock hold(events_mutex);
    return events;
  }

  const shell::App& app() const { return shell.app(); }
  std::optional<shell::Window> helper() const { return shell::find_window(app(), kPermissionHelperLabel); }
  // Needs an open helper: with none, value() throws and the test fails there. Tests that expect a
  // close ask helper() instead.
  shell::WindowState helper_state() const { return shell::window_state(helper().value()).value(); }

  // The placement task has finished a pass and sleeps until the next; with `tasks`, that many
  // placement tasks sleep.
  void wait_for_pass_end(std::size_t tasks = 1) {
    ASSERT_TRUE(testing::eventually([&] {
      std::scoped_lock hold(clock.state->mutex);
      std::size_t sleeping = 0;
      for (const detail::ManualWaiter& waiter : clock.state->waiters) {
        // A waiter whose deadline has been reached may still be listed while its task wakes up.
        // Counting only deadlines in the future keeps such a task from passing as one that has
        // finished its pass.
        if (waiter.deadline > clock.state->now) ++sleeping;
      }
      return sleeping >= tasks;
    })) << "the placement task did not sleep after its pass";
  }
  // Runs the next `count` passes, 400 ms apart.
  void run_passes(int count) {
    for (int i = 0; i < count; ++i) {
      // Waiting before the advance makes sure the task has set its deadline from the current time.
      // If the clock moved first, the task would sleep from the later time and a pass would be
      // lost. The last wait, after the loop, lets the caller read the results of the final pass.
      wait_for_pass_end();
      advance(clock, kPermissionHelperPassInterval);
    }
    wait_for_pass_end();
  }
  void wait_until_closed() {
    ASSERT_TRUE(testing::eventually([&] { return !helper().has_value(); })) << "the helper did not close";
  }
  // The task closes the window first and publishes the closed status after it, on its own thread.
  void wait_until_closed_and_published() {
    wait_until_closed();
    ASSERT_TRUE(testing::eventually([&] {
      std::vector<json::Value> events = published();
      // The emptiness check has to come first, since back() on an empty vector is undefined.
      return !events.empty() && events.back()["assistantOpen"] == false;
    })) << "the closed helper was not published";
  }

  // Calls the opening function directly and not through the command, so the status event of the
  // command is absent and the events seen come from the placement task.
  void open(std::string_view kind) {
    Result<void> opened = open_permission_assistant(app(), find_permission_kind(kind).value());
    ASSERT_TRUE(opened) << opened.error().message;
  }
};

// Throws if the state holds the position in another unit, so a helper placed in physical pixels
// fails here and is not compared as points.
shell::LogicalPosition position_of(const shell::WindowState& state) {
  return std::get<shell::LogicalPosition>(state.position);
}

TEST(PermissionHelper, WithoutSettingsRunningShowsCentredAfterTheOpeningGraceAndStays) {
  HelperFixture f;
  f.open("accessibility");
  EXPECT_EQ(f.opened_panes(),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
  shell::WindowState created = f.helper_state();
  EXPECT_TRUE(created.url.ends_with("index.html?view=permission&kind=accessibility")) << created.url;
  EXPECT_EQ(created.title, "Allow Murmlet to paste");
  EXPECT_EQ(created.inner_size, (shell::LogicalSize{520, 192}));

  f.run_passes(3);  // passes at 0, 0.4, 0.8 and 1.2 s
  // With no settings window the helper waits before it falls back to the centre. The pass at 1.2 s
  // is still too early and the one at 1.6 s is late enough, so the grace ends between them.
  EXPECT_FALSE(f.helper_state().visible) << "shown before the settings window had time to open";

  f.run_passes(1);  // 1.6 s
  shell::WindowState shown = f.helper_state();
  EXPECT_TRUE(shown.visible);
  // 2880 × 1800 pixels at scale 2 are 1440 × 900 points.
  EXPECT_EQ(position_of(shown), (shell::LogicalPosition{460, 162}));
  EXPECT_EQ(shown.level, 3);
  EXPECT_EQ(shown.collection_behavior, 257u);
  EXPECT_FALSE(shown.hides_on_deactivate);
  std::vector<json::Value> events = f.published();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["assistantOpen"], true);
  EXPECT_EQ(events.back()["kind"], "accessibility");

  // Five more passes run with nothing changed. The same count afterwards shows that an event
  // belongs to the placement and not to each pass.
  const std::size_t events_after_placement = events.size();
  f.run_passes(5);
  EXPECT_EQ(position_of(f.helper_state()), (shell::LogicalPosition{460, 162}));
  EXPECT_EQ(f.published().size(), events_after_placement) << "later passes published again";
}

TEST(PermissionHelper, FollowsTheSettingsWindowOnlyWhenItMoves) {
  HelperFixture f;
  // Set before opening, so the first pass already finds a window. The helper is then visible
  // without any advance of the clock, unlike in the test above.
  f.settings.show_settings(LogicalRect{300, 100, 800, 500});
  f.open("accessibility");
  f.wait_for_pass_end();
  EXPECT_TRUE(f.helper_state().visible) << "placed at once beside a settings window";
  EXPECT_EQ(position_of(f.helper_state()), (shell::LogicalPosition{440, 612}));

  // Moved by the user: an unchanged settings window leaves it where it is.
  ASSERT_TRUE(shell::set_window_position(f.helper().value(), shell::LogicalPosition{10, 20}));
  // Two passes see the same settings frame as before, so the task must compare with the frame it
  // last followed and not with the helper's own position. Otherwise it would pull the helper back
  // to 440,612.
  f.run_passes(2);
  EXPECT_EQ(position_of(f.helper_state()), (shell::LogicalPosition{10, 20}));

  // This window ends at y 800, and 800 + 12 + 192 passes the display's 900, so the helper goes to
  // the right: x 700 + 12 = 712, y 800 - 192 = 608.
  f.settings.show_settings(LogicalRect{100, 100, 600, 700});
  f.run_passes(1);
  EXPECT_EQ(position_of(f.helper_state()), (shell::LogicalPosition{712, 608}));
}

TEST(PermissionHelper, ClosesOnceTheSettingsWindowHasBeenGoneForTwoAndAHalfSeconds) {
  HelperFixture f;
  f.settings.show_settings(LogicalRect{300, 100, 800, 500});
  f.open("accessibility");
  f.wait_for_pass_end();
  ASSERT_TRUE(f.helper_state().visible);

  f.settings.show_settings(std::nullopt);
  // The missing time starts at the first pass that finds no window, not when the window went away.
  // Six more passes make 6 × 0.4 = 2.4 s, just short of the limit.
  f.run_passes(1);  // missing since this pass
  f.run_passes(6);  // missing for 2.4 s
  ASSERT_TRUE(f.helper().has_value()) << "closed before 2.5 s had passed";
  EXPECT_EQ(position_of(f.helper_state()), (shell::LogicalPosition{440, 612})) << "a lost window moved it";

  // Brings the missing time to 2.8 s, the first pass beyond 2.5 s. run_passes would fail here,
  // because a task that closes the helper ends and never sleeps again.
  advance(f.clock, kPermissionHelperPassInterval);
  f.wait_until_closed_and_published();
  EXPECT_FALSE(permission_status(f.app(), "accessibility").value().assistant_open);
}

TEST(PermissionHelper, ASettingsWindowThatComesBackResetsTheMissingTime) {
  HelperFixture f;
  f.settings.show_settings(LogicalRect{300, 100, 800, 500});
  f.open("accessibility");
  f.wait_for_pass_end();
  f.settings.show_settings(std::nullopt);
  // The first of these passes starts the count and the other five add 0.4 s each.
  f.run_passes(6);  // missing for 2.0 s
  f.settings.show_settings(LogicalRect{300, 100, 800, 500});
  f.run_passes(1);
  f.settings.show_settings(std::nullopt);
  // Again one pass to start the count and six to add to it. Had the return not reset it, the total
  // since the first loss would be 2.0 + 0.4 + 2.8 = 5.2 s and the helper would be closed.
  f.run_passes(7);  // missing for 2.4 s since it came back
  EXPECT_TRUE(f.helper().has_value());
}

TEST(PermissionHelper, ClosesAfterFifteenMinutes) {
  HelperFixture f;
  f.open("accessibility");
  // Four passes reach 1.6 s, past the opening grace, so the helper is visible before the long
  // jump.
  f.run_passes(4);
  ASSERT_TRUE(f.helper_state().visible);
  f.wait_for_pass_end();
  // A single jump covers the whole lifetime. No settings window was ever shown, and a helper that
  // never had one does not close for its absence, so the lifetime is what ends it here.
  advance(f.clock, kPermissionHelperLifetime);
  f.wait_until_closed_and_published();
}

TEST(PermissionHelper, AGrantClosesItAndBringsTheMainWindowForward) {
  HelperFixture f;
  testing::FakeWorkspace workspace;
  // Lists this process as a running application, so that the activation aimed at it is recorded
  // and can be checked below.
  workspace.set_running(platform::current_process_id());
  shell::Window main =
      shell::create_window(f.app(), shell::WindowOptions{.label = "main", .url = "index.html", .visible = false})
          .value();
  // The main window starts hidden, and is now minimized too, so coming forward has to undo both as
  // well as give it the focus.
  ASSERT_TRUE(shell::minimize_window(main));
  f.open("accessibility");
  f.run_passes(1);
  ASSERT_TRUE(f.helper().has_value());

  // The task learns of the grant only by asking during a pass, so nothing happens until the clock
  // moves. It is asleep after run_passes, which makes a plain advance enough.
  set_accessibility_trusted(true);
  advance(f.clock, kPermissionHelperPassInterval);
  f.wait_until_closed();
  // The helper goes first; the event and the main window follow on the same pool thread.
  ASSERT_TRUE(testing::eventually([&] {
    shell::WindowState state = shell::window_state(main).value();
    return state.visible && !state.minimized && state.focused;
  })) << "the main window did not come forward";
  ASSERT_FALSE(f.published().empty());
  json::Value last = f.published().back();
  EXPECT_EQ(last["granted"], true);
  EXPECT_EQ(last["assistantOpen"], false);
  ASSERT_TRUE(testing::eventually([&] { return !workspace.activations().empty(); })) << "Murmlet was not activated";
  EXPECT_EQ(workspace.activations().front().pid, platform::current_process_id());
}

TEST(PermissionHelper, AnotherKindReplacesTheWindowAndTheSameKindKeepsIt) {
  HelperFixture f;
  f.open("accessibility");
  const std::uint64_t first = f.helper().value().id;
  // Taken between the two openings. The window id shows whether the window was kept, and the
  // generation shows whether a new placement task took over; the same kind must keep the one and
  // raise the other.
  const std::uint64_t generation = permission_helper_generation().load();

  f.open("accessibility");
  EXPECT_EQ(f.helper().value().id, first) << "the same kind made a new window";
  EXPECT_GT(permission_helper_generation().load(), generation) << "the placement task was not restarted";

  f.open("microphone");
  shell::Window replaced = f.helper().value();
  EXPECT_NE(replaced.id, first);
  // The page reads its kind from the address, so a window reused for another kind would go on
  // showing the old one.
  EXPECT_TRUE(f.helper_state().url.ends_with("kind=microphone"));
  EXPECT_TRUE(permission_status(f.app(), "microphone").value().assistant_open);
  EXPECT_FALSE(permission_status(f.app(), "accessibility").value().assistant_open);
}

TEST(PermissionHelper, OnlyTheNewestPlacementTaskActs) {
  HelperFixture f;
  f.open("accessibility");
  // The first task is replaced while it sleeps after its first pass: it must end untouched when
  // it wakes. Both tasks are seen asleep before the clock moves, so that the second one has read
  // its start time, and the first one its deadline, before they do.
  f.wait_for_pass_end();
  f.open("accessibility");
  // Expects two sleepers: the replaced task still waits for its old deadline and does not end
  // before it wakes.
  f.wait_for_pass_end(2);
  f.run_passes(4);
  ASSERT_TRUE(f.helper_state().visible);
  std::size_t placements = 0;
  // A placement publishes one event with the helper open. Two acting tasks would each publish one,
  // so the count tells them apart where the window's position could not.
  for (const json::Value& event : f.published()) placements += event["assistantOpen"] == true ? 1 : 0;
  EXPECT_EQ(placements, 1u) << "an older task placed the helper too";
}

// ---- The commands ---------------------------------------------------------------------------

Result<PermissionStatus> run_assistant(const shell::App& app, std::string kind, std::string action) {
  std::promise<Result<PermissionStatus>> answer;
  std::future<Result<PermissionStatus>> future = answer.get_future();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine's frame, while captures would live in the temporary lambda and be gone when the
  // coroutine resumes.
  shell::spawn_task(app,
                    [](shell::App app, std::string kind, std::string action,
                       std::promise<Result<PermissionStatus>> answer) -> asio::awaitable<void> {
                      answer.set_value(co_await permission_assistant(app, std::move(kind), std::move(action)));
                    }(app, std::move(kind), std::move(action), std::move(answer)));
  EXPECT_EQ(future.wait_for(testing::kThreadWaitBound), std::future_status::ready) << "the command did not answer";
  return future.get();
}

TEST(PermissionAssistant, OpensClosesAndRefusesOtherActions) {
  HelperFixture f;
  // The action is valid, so the refusal comes from the kind, whose case has to match exactly.
  Result<PermissionStatus> unknown = run_assistant(f.app(), "Accessibility", "open");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown permission: Accessibility.");
  Result<PermissionStatus> other = run_assistant(f.app(), "accessibility", "show");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Unknown permission assistant action.");
  // A refused command must leave no trace: no event, and no settings pane opened.
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(f.opened_panes().empty());

  Result<PermissionStatus> opened = run_assistant(f.app(), "accessibility", "open");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->granted);
  EXPECT_TRUE(f.helper().has_value());
  EXPECT_EQ(f.opened_panes().size(), 1u);
  // The clock stands still and no settings window is listed, so the placement task is still in its
  // opening grace and adds no event. The one event comes from the command itself.
  EXPECT_EQ(f.published().size(), 1u);

  Result<PermissionStatus> closed = run_assistant(f.app(), "accessibility", "close");
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(closed->assistant_open);
  EXPECT_FALSE(f.helper().has_value());
  EXPECT_EQ(f.published().size(), 2u) << "one event per change";
}

TEST(PermissionAssistant, OpeningForAGrantedOrRequestableKindClosesTheHelperInstead) {
  HelperFixture f;
  struct Case {
    std::string name;
    std::function<void()> set_up;
  };
  for (const Case& c : std::vector<Case>{
           {"granted", [] { platform::set_microphone_authorization(platform::MicrophoneAuthorization::Authorized); }},
           {"not determined: the request may grant it",
            [] { platform::set_microphone_authorization(platform::MicrophoneAuthorization::NotDetermined); }},
       }) {
    SCOPED_TRACE(c.name);
    // Each round needs an open helper of another kind, so that there is something to close.
    // Accessibility stays denied throughout, so the changed microphone answer does not affect this
    // opening.
    f.open("accessibility");
    ASSERT_TRUE(f.helper().has_value());
    // Counted after the opening above, which adds a pane in each round: 1 in the first and 2 in
    // the second. Only a pane opened by the command would change it.
    const std::size_t panes = f.opened_panes().size();
    c.set_up();
    Result<PermissionStatus> status = run_assistant(f.app(), "microphone", "open");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(f.helper().has_value());
    EXPECT_EQ(f.opened_panes().size(), panes) << "opened the settings for a kind that needs none";
  }
}

TEST(PermissionAssistant, WithoutASettingsOpenerSaysSoAndShowsNothing) {
  HelperFixture f;
  // Covers the fixture's recording opener with an empty one. Being declared after the fixture, it
  // goes first and uncovers the recorder again.
  ScopedSlotValue no_opener(settings_pane_opener_slot(), SettingsPaneOpener{});
  // Makes system audio a kind that is denied and cannot simply be requested, so the command gets
  // as far as opening the settings pane.
  set_process_tap_available(true);
  set_system_audio_consent(PermissionState::Denied);
  Result<PermissionStatus> status = run_assistant(f.app(), "system_audio", "open");
  // Both settings go back before the first ASSERT, which would leave the test on failure and skip
  // anything after it.
  set_system_audio_consent(PermissionState::Ready);
  set_process_tap_available(std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "Cannot open the desktop's settings: This permission pane is unavailable on this platform.");
  EXPECT_FALSE(f.helper().has_value());
  EXPECT_TRUE(f.published().empty());
}

// ---- The reset command --------------------------------------------------------------------------

struct FakeResetTool {
  // The order is needed twice: the paths are built from the folder, and on destruction the slot is
  // restored before the folder is deleted, so the slot never names a removed tool.
  testing::TempDir folder;
  std::filesystem::path tool = folder / "tccutil";
  std::filesystem::path log = folder / "arguments.log";
  ScopedSlotValue<std::filesystem::path> installed{platform::privacy_reset_tool_slot(), tool};

  explicit FakeResetTool(const std::string& then) {
    // The script writes its arguments one per line, which keeps their borders visible in the
    // comparison. The redirection truncates the log, so it holds the latest run only. `then` comes
    // last and decides the output and the exit status.
    testing::write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n" + then + "\n");
    // A newly written file is not executable, and the reset starts the tool as a program.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
};

TEST(PermissionResetCommand, AfterAResetClosesTheHelperOrOpensTheAssistant) {
  HelperFixture f;
  FakeResetTool tool("exit 0");

  f.open("accessibility");
  f.wait_for_pass_end();            // its first pass saw the permission missing
  set_accessibility_trusted(true);  // the request after the reset answers true
  // The clock has not moved since the first pass, so the sleeping task cannot have noticed the
  // grant. If the helper is gone afterwards, the reset command closed it.
  Result<PermissionStatus> granted = permission_reset(f.app(), "accessibility");
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_TRUE(granted->granted);
  EXPECT_FALSE(f.helper().has_value()) << "the helper stayed open";
  EXPECT_EQ(testing::read_file(tool.log),
            "reset\nAccessibility\n" + shell::app_context(f.app()).identity.identifier + "\n");

  set_accessibility_trusted(false);
  // Counts from before the second reset, since the recorders still hold what the first half of the
  // test produced.
  const std::size_t panes = f.opened_panes().size();
  const std::size_t events = f.published().size();
  Result<PermissionStatus> missing = permission_reset(f.app(), "accessibility");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->granted);
  EXPECT_TRUE(f.helper().has_value()) << "the assistant did not open";
  EXPECT_EQ(f.opened_panes().size(), panes + 1);
  // The command publishes once for the whole reset, although it both resets the permission and
  // opens the assistant.
  EXPECT_EQ(f.published().size(), events + 1);
}

TEST(PermissionResetCommand, AFailedResetChangesNothing) {
  HelperFixture f;
  // The text goes to the error stream and the status is 1. The message expected below ends with
  // that text, so the tool's own reason reaches the user.
  FakeResetTool tool("echo 'No such bundle identifier' >&2; exit 1");
  Result<PermissionStatus> reset = permission_reset(f.app(), "microphone");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "The system could not reset the permission: No such bundle identifier");
  EXPECT_FALSE(f.helper().has_value());
  EXPECT_TRUE(f.published().empty());
  // The kind is checked before the tool runs: the tool fails whenever it is started, and its
  // failure would give the other message.
  Result<PermissionStatus> unknown = permission_reset(f.app(), "Microphone");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown permission: Microphone.");
}

}  // namespace
}  // namespace murmlet
