// The dictation shortcut's decisions, claims and the cleanup stop, in process.

#include "features/dictation/dictation_hotkey.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "commands/commands.h"
#include "dictation/global_shortcut.h"
#include "json/json.h"
#include "support/eventually.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

using platform::HotkeyAction::Pressed;
using platform::HotkeyAction::Released;

// The table fixes three rules. In hold mode a press starts at rest and a release stops, even when
// nothing was started. In toggle mode a release does nothing, and a press starts at rest, stops
// while loading or listening and is ignored while finishing. While cleaning, a press stops the
// cleanup in either mode.
TEST(DictationHotkey, ChoosesTheActionByStateModeAndEvent) {
  using enum DictationState;
  struct Case {
    DictationState state;
    HotkeyMode mode;
    // Empty means that the event must cause no action in this state and mode.
    std::optional<HotkeyAction> pressed;
    std::optional<HotkeyAction> released;
  };
  const std::vector<Case> cases = {
      {Cleaning, HotkeyMode::Hold, HotkeyAction::StopCleanup, std::nullopt},
      {Cleaning, HotkeyMode::Toggle, HotkeyAction::StopCleanup, std::nullopt},
      {Idle, HotkeyMode::Hold, HotkeyAction::StartDictation, HotkeyAction::StopDictation},
      {Error, HotkeyMode::Hold, HotkeyAction::StartDictation, HotkeyAction::StopDictation},
      {Loading, HotkeyMode::Hold, std::nullopt, HotkeyAction::StopDictation},
      {Listening, HotkeyMode::Hold, std::nullopt, HotkeyAction::StopDictation},
      {Finishing, HotkeyMode::Hold, std::nullopt, HotkeyAction::StopDictation},
      {Idle, HotkeyMode::Toggle, HotkeyAction::StartDictation, std::nullopt},
      {Error, HotkeyMode::Toggle, HotkeyAction::StartDictation, std::nullopt},
      {Loading, HotkeyMode::Toggle, HotkeyAction::StopDictation, std::nullopt},
      {Listening, HotkeyMode::Toggle, HotkeyAction::StopDictation, std::nullopt},
      {Finishing, HotkeyMode::Toggle, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.state) << " " << static_cast<int>(c.mode));
    EXPECT_EQ(choose_hotkey_action(c.state, c.mode, Pressed), c.pressed);
    EXPECT_EQ(choose_hotkey_action(c.state, c.mode, Released), c.released);
  }
}

struct HotkeyClaims : testing::RuntimeFixture {};

// A claim returns the counter's old value and adds one, so two claims from `start` give `start`
// and `start + 1`. Once a running dictation is recorded, its numbers are returned instead, but the
// counter still moves, which makes `start + 3` after three claims.
TEST_F(HotkeyClaims, EveryClaimAdvancesTheCounterAndNamesTheRecordedDictation) {
  const std::uint64_t start = runtime->dictation.session_counter.load();
  SessionClaim first = claim_dictation_session_id(*runtime).value();
  SessionClaim second = claim_dictation_session_id(*runtime).value();
  EXPECT_EQ(first.session_id, start);
  EXPECT_EQ(second.session_id, start + 1);
  EXPECT_FALSE(first.engine_session.has_value());
  {
    // The block ends the hold on the state before the next claim, which has to read these two
    // fields.
    auto state = lock(runtime->app_state).value();
    state->running_session_id = 77;
    state->session_id = 5;
  }
  SessionClaim named = claim_dictation_session_id(*runtime).value();
  EXPECT_EQ(named.session_id, 77u);
  EXPECT_EQ(named.engine_session, 5u);
  EXPECT_EQ(runtime->dictation.session_counter.load(), start + 3);
}

// An engine session in the claim decides alone: {5, 99} matches although the recorded id is 3, and
// {6, 3} does not although the id fits. The session id counts only when the claim has no engine
// session. A delivery under way blocks the stop even for a match.
TEST_F(HotkeyClaims, ACleanupStopRaisesTheFlagOnlyForTheMatchingDictationInCleaning) {
  // Shared with the active session, so the test still sees the flag after the session has been
  // moved into the engine's slot.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = lock(*runtime->dictation.engine->session).value();
    ActiveSession active;
    active.session = 5;
    active.cleanup_stop = flag;
    *slot = std::move(active);
  }
  // Rewrites both records for a row. The state's lock ends with its statement, before the slot's
  // is taken.
  auto prepare = [&](DictationState state, bool delivering) {
    lock(runtime->app_state).value()->state = state;
    auto control = lock(runtime->dictation.slot).value();
    control->session_active = true;
    control->engine_session = 5;
    control->session_id = 3;
    control->final_text_copying = delivering;
  };
  struct Case {
    const char* name;
    DictationState state;
    bool delivering;
    // The engine session comes first, then the session id.
    SessionClaim claim;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"listening", DictationState::Listening, false, {5, 0}, false},
      {"delivering", DictationState::Cleaning, true, {5, 0}, false},
      {"another engine session", DictationState::Cleaning, false, {6, 3}, false},
      {"another session id", DictationState::Cleaning, false, {std::nullopt, 4}, false},
      {"by session id", DictationState::Cleaning, false, {std::nullopt, 3}, true},
      {"by engine session", DictationState::Cleaning, false, {5, 99}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one flag, so a raise left from the row before would let the last row pass by
    // itself.
    flag->store(false);
    prepare(c.state, c.delivering);
    // A stop that matches nothing still succeeds and answers the snapshot. Raising the flag leaves
    // the state at Cleaning too.
    Result<AppState> answer = stop_dictation_cleanup(*runtime, c.claim);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->state, c.state);
    EXPECT_EQ(flag->load(), c.raised);
  }
  lock(*runtime->dictation.engine->session).value()->reset();
  *lock(runtime->dictation.slot).value() = DictationSlot{};
}

// The listener the set-up installs: a press in toggle mode at rest starts on the blocking pool
// without a claim, and the start's refusal becomes the application message; a release in hold
// mode claims and stops, and finding nothing to stop is no error.
TEST_F(HotkeyClaims, TheHandlerQueuesTheActionAndShowsItsRefusal) {
  install_dictation_hotkey_listener(shell.app(), runtime);
  const std::uint64_t start = runtime->dictation.session_counter.load();
  {
    auto state = lock(runtime->app_state).value();
    state->settings.hotkey_mode = HotkeyMode::Hold;
    // Cleared so that an error seen further down can only have come after this point.
    state->error.reset();
  }
  // Called straight from the slot, so no key is needed. At rest in hold mode a release asks for a
  // stop, and its claim moves the counter by one on another thread, hence the wait.
  dictation_hotkey_listener_slot().get()(platform::HotkeyAction::Released);
  EXPECT_TRUE(testing::eventually([&] { return runtime->dictation.session_counter.load() == start + 1; }));
  {
    auto state = lock(runtime->app_state).value();
    state->settings.hotkey_mode = HotkeyMode::Toggle;
  }
  // A toggle release has no action. Had it claimed, the counter would pass `start + 1` in the
  // check below.
  dictation_hotkey_listener_slot().get()(platform::HotkeyAction::Released);
  dictation_hotkey_listener_slot().get()(platform::HotkeyAction::Pressed);
  // Setup is not complete in a fresh data folder, so the start refuses with its own sentence.
  EXPECT_TRUE(testing::eventually([&] { return lock(runtime->app_state).value()->error.has_value(); }));
  EXPECT_EQ(runtime->dictation.session_counter.load(), start + 1);
  EXPECT_EQ(lock(runtime->app_state).value()->state, DictationState::Idle);
  // The slot outlives the test, so the listener and the runtime handed to it are taken out.
  dictation_hotkey_listener_slot().replace({});
}

// The two stop commands as the front end calls them: each claims the running dictation first.
TEST_F(HotkeyClaims, TheStopCommandsClaimAndAnswerTheSnapshot) {
  // Runs one command and turns its outcome into text, failures included, so that a failed search
  // prints what came back. The promise is shared because the reply may run after the wait has
  // given up.
  auto call = [&](const std::string& command) -> std::string {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, json::Value::object()};
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  };
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = lock(*runtime->dictation.engine->session).value();
    ActiveSession active;
    active.session = 5;
    active.cleanup_stop = flag;
    *slot = std::move(active);
  }
  const std::uint64_t start = runtime->dictation.session_counter.load();
  // Nothing runs: the stop finds nothing to stop and answers the snapshot.
  std::string stopped = call("stop_dictation");
  EXPECT_NE(stopped.find("\"state\":\"idle\""), std::string::npos) << stopped;
  EXPECT_EQ(runtime->dictation.session_counter.load(), start + 1);

  // The claim takes engine session 5 from the state and the slot holds the same 5. That match is
  // enough, so the slot's own session id needs no value here.
  lock(runtime->app_state).value()->state = DictationState::Cleaning;
  lock(runtime->app_state).value()->session_id = 5;
  {
    auto control = lock(runtime->dictation.slot).value();
    control->session_active = true;
    control->engine_session = 5;
  }
  std::string cleaned = call("stop_cleanup");
  // The command raises the flag and leaves the state alone, so the answer still says cleaning.
  EXPECT_NE(cleaned.find("\"state\":\"cleaning\""), std::string::npos) << cleaned;
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(runtime->dictation.session_counter.load(), start + 2);
  lock(*runtime->dictation.engine->session).value()->reset();
  *lock(runtime->dictation.slot).value() = DictationSlot{};
}

}  // namespace
}  // namespace murmlet
