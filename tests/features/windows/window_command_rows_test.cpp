// The screen-tab command as the front end calls it: which arguments hand the focus back, which
// remember the application in front, and the tab flags it leaves.
#include <unistd.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "json/json.h"
#include "support/window_fixture.h"
#include "windows/overlay_window.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

constexpr pid_t kRememberedApp = 4242;
constexpr pid_t kAppInFront = 777;

struct ScreenTabCommand : testing::WindowFixture {
  ScreenTabCommand() {
    // The tab menu's statics belong to the process; each case starts from them as it says.
    tab_menu_shown().store(false);
    workspace.set_running(kRememberedApp);
    workspace.set_running(kAppInFront);
  }

  // Flattens the outcome to one string: the reply's own text on success, "error: " plus the
  // message on failure, and fixed words when the dispatcher does not handle the command or no
  // reply comes within 60 seconds.
  std::string call(json::Value args) {
    // Shared with the reply, which may still be held and called after a timeout has ended this
    // function.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", "set_screen_tab", std::move(args)};
    if (dispatch_ipc_command(app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  std::optional<pid_t> remembered() { return **lock(runtime->windows.previous_frontmost_app); }
};

TEST_F(ScreenTabCommand, HandsTheFocusBackOrRemembersTheApplicationAsItsArgumentsSay) {
  struct Case {
    const char* name;
    bool shown_before;
    json::Value args;
    bool hands_back;
    bool remembers;  // the application in front replaces the remembered one
  };
  // The focus goes back when a shown tab is hidden or told not to be expanded. The application in
  // front is remembered when a hidden tab is asked to take the focus, even with visible false:
  // that row ends with 777 remembered, while the row with focus false keeps 4242.
  const Case cases[] = {
      {"hide the shown tab", true, {{"visible", false}}, true, false},
      {"hide the shown tab, expanded", true, {{"visible", false}, {"expanded", true}}, true, false},
      {"show the shown tab, expanded left out", true, {{"visible", true}}, false, false},
      {"show the shown tab, expanded", true, {{"visible", true}, {"expanded", true}}, false, false},
      {"show the shown tab, not expanded", true, {{"visible", true}, {"expanded", false}}, true, false},
      {"show the shown tab, asked to take the focus", true, {{"visible", true}, {"focus", true}}, false, false},
      {"show the hidden tab", false, {{"visible", true}}, false, false},
      {"show the hidden tab, not expanded", false, {{"visible", true}, {"expanded", false}}, false, false},
      {"show the hidden tab, taking the focus", false, {{"visible", true}, {"focus", true}}, false, true},
      {"show the hidden tab, focus false", false, {{"visible", true}, {"focus", false}}, false, false},
      {"hide the hidden tab, taking the focus", false, {{"visible", false}, {"focus", true}}, false, true},
      {"show the hidden tab, pinned", false, {{"visible", true}, {"pinned", true}}, false, false},
      {"show the hidden tab, not pinned", false, {{"visible", true}, {"pinned", false}}, false, false},
      {"hide the shown tab, pinned", true, {{"visible", false}, {"pinned", true}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One runtime serves all rows, so the window's visibility is set anew and checked before the
    // call; otherwise a row would start from what the previous one left.
    ASSERT_TRUE(place_overlay_screen_tab(app(), runtime, c.shown_before, false).has_value());
    flush_main_thread();
    ASSERT_EQ(is_overlay_visible(app()), c.shown_before);
    // The focus is handed back only while this application is in front; the application to
    // remember is another one.
    workspace.set_frontmost(c.shown_before ? std::optional<pid_t>(::getpid()) : std::optional<pid_t>(kAppInFront));
    **lock(runtime->windows.previous_frontmost_app) = kRememberedApp;
    {
      // The flags start opposite to the expected result: for visible true they are false, false
      // and true, and the answer must say true, true and false. A command that left them alone
      // would fail. The block releases the state before the call.
      auto state = lock_app_state(runtime->app_state).value();
      state->tab_visible = !c.args["visible"].get<bool>();
      state->tab_expanded = state->tab_visible;
      state->tab_temporary = true;
    }
    const std::size_t activations = workspace.activations().size();
    std::size_t published = 0;
    // Registered after the setup, so that its events are not counted, and removed right after the
    // call, before an assertion can leave the loop, because the callback writes to a local of this
    // iteration.
    shell::ListenerId listener = shell::listen_event(shell::event_sink(app()), std::string(kAppStateEvent),
                                                     [&published](std::string_view) { ++published; });

    const std::string answer = call(c.args);
    shell::unlisten_event(shell::event_sink(app()), listener);
    auto parsed = json::parse_document(answer, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << answer;
    const bool visible = c.args["visible"].get<bool>();
    EXPECT_EQ((*parsed)["tabVisible"], visible);
    // The expanded argument does not decide this flag: visible true with expanded false still
    // yields true.
    EXPECT_EQ((*parsed)["tabExpanded"], visible);
    EXPECT_EQ((*parsed)["tabTemporary"], false);
    EXPECT_EQ(published, 1u);
    EXPECT_EQ(is_overlay_visible(app()), visible);
    std::vector<testing::Activation> after = workspace.activations();
    // Fatal on a mismatch, since back() below relies on the entry this count proves.
    ASSERT_EQ(after.size(), activations + (c.hands_back ? 1 : 0));
    if (c.hands_back) {
      EXPECT_EQ(after.back().pid, kRememberedApp);
    }
    EXPECT_EQ(remembered(), c.remembers ? kAppInFront : kRememberedApp);
  }
}

TEST_F(ScreenTabCommand, RefusesAMissingOrMistypedVisibleBeforeAnythingChanges) {
  // A successful call clears this flag, so finding it still true at the end shows that the refused
  // calls left it alone.
  lock_app_state(runtime->app_state).value()->tab_temporary = true;
  EXPECT_EQ(call(json::Value::object()),
            "error: invalid args `visible` for command `set_screen_tab`: command set_screen_tab missing required key "
            "visible");
  // Here visible is valid, so the refusal shows that expanded too is checked before the tab is
  // shown.
  EXPECT_TRUE(call({{"visible", true}, {"expanded", "yes"}}).starts_with("error: invalid args `expanded`"));
  EXPECT_TRUE(lock_app_state(runtime->app_state).value()->tab_temporary);
  EXPECT_FALSE(is_overlay_visible(app()));
}

TEST_F(ScreenTabCommand, ABrokenLockFailsAndLeavesTheTabFlags) {
  lock_app_state(runtime->app_state).value()->tab_temporary = true;
  try {
    // Unwinding through the held guard leaves this lock broken, so the command's later attempt to
    // take it fails.
    auto held = lock(runtime->windows.previous_frontmost_app);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
  // Taking the focus from a hidden tab is the case that stores the application in front, and so
  // needs the broken lock.
  EXPECT_EQ(call({{"visible", true}, {"focus", true}}),
            "error: An operation was interrupted. Restart Murmlet before continuing.");
  EXPECT_TRUE(lock_app_state(runtime->app_state).value()->tab_temporary);
}

}  // namespace
}  // namespace murmlet
