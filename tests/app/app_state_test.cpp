/*
 * Pins the starting values of the application state, the text names of its states and permissions,
 * the reset of a dictation result, and the refusal of a lock after an abnormal failure. The tests
 * build a state with initial_app_state or take a filled sample, run one operation and compare
 * fields. The reset is compared through the JSON snapshot, with direct checks for what that form
 * leaves out. The lock test poisons a mutex first and then expects an error value in place of a
 * guard.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>
#include <thread>

#include "app/app_snapshot.h"
#include "support/app_state_samples.h"

namespace murmlet {
namespace {

using testing::poison;
using testing::populated_app_state;

TEST(AppState, StartsFromTheLoadedSettingsMessageAndPermission) {
  Settings settings = default_settings();
  settings.hotkey = "Alt+D";
  AppState state = initial_app_state(settings, "The legacy import failed.", PermissionState::Denied);

  EXPECT_EQ(state.settings, settings);
  EXPECT_EQ(state.error, "The legacy import failed.");
  EXPECT_EQ(state.revision, 0U);
  EXPECT_EQ(state.meetings_revision, 0U);
  EXPECT_EQ(state.state, DictationState::Idle);
  // Joining the ids with || tests presence, so one id that is set fails this check, even if its
  // value is 0.
  EXPECT_FALSE(state.session_id || state.running_session_id || state.result_session_id);
  EXPECT_FALSE(state.tab_visible || state.tab_expanded || state.tab_temporary || state.can_copy_last);
  EXPECT_EQ(state.audio_level, 0.0F);
  EXPECT_TRUE(state.models.empty() && state.devices.empty() && state.recognition_warnings.empty());
  EXPECT_FALSE(state.meeting_recording);
  EXPECT_EQ(state.version, "0.28.8");
  EXPECT_EQ(state.update, initial_update_status());
  // Auto-paste is on although the permission passed in is Denied: that permission governs the
  // system audio capability alone.
  EXPECT_TRUE(state.capabilities.auto_paste);
  EXPECT_FALSE(state.capabilities.global_shortcut);
  EXPECT_EQ(state.capabilities.platform, "macos");

  EXPECT_FALSE(initial_app_state(settings, std::nullopt, PermissionState::Ready).error);
}

TEST(AppState, SystemAudioIsAvailableExactlyWhenItsPermissionIsReady) {
  struct Case {
    PermissionState permission;
    bool available;
    std::string_view name;
  };
  for (const Case& c :
       {Case{PermissionState::Ready, true, "ready"}, Case{PermissionState::NotDetermined, false, "notDetermined"},
        Case{PermissionState::Denied, false, "denied"}, Case{PermissionState::Unsupported, false, "unsupported"}}) {
    AppState state = initial_app_state(default_settings(), std::nullopt, c.permission);
    EXPECT_EQ(state.capabilities.system_audio, c.available) << c.name;
    EXPECT_EQ(state.capabilities.system_audio_status, c.permission) << c.name;
    EXPECT_EQ(permission_state_name(c.permission), c.name);
  }
}

TEST(AppState, DictationStatesHaveTheirNamesAndBusyness) {
  struct Case {
    DictationState state;
    std::string_view name;
    bool busy;
  };
  for (const Case& c :
       {Case{DictationState::Idle, "idle", false}, Case{DictationState::Loading, "loading", true},
        Case{DictationState::Listening, "listening", true}, Case{DictationState::Finishing, "finishing", true},
        Case{DictationState::Cleaning, "cleaning", true}, Case{DictationState::Error, "error", false}}) {
    EXPECT_EQ(dictation_state_name(c.state), c.name);
    // An empty parse result compares unequal to a state, so an unrecognized name fails here
    // without a separate presence check.
    EXPECT_EQ(parse_dictation_state(c.name), c.state);
    EXPECT_EQ(is_busy_dictation_state(c.state), c.busy) << c.name;
  }
  // Parsing is case-sensitive, and an unknown name gives an empty result instead of falling back
  // to Idle.
  EXPECT_FALSE(parse_dictation_state("Idle"));
  EXPECT_FALSE(parse_dictation_state("recording"));
}

TEST(AppState, ClearingTheDictationResultEmptiesOnlyTheResult) {
  AppState state = populated_app_state();
  // 4,000 characters do not fit the small inline buffer of common string implementations, so the
  // capacity compared at the end is that of a heap allocation.
  state.original_text.assign(4000, 'a');
  std::size_t capacity_before = state.original_text.capacity();
  AppState expected = state;

  clear_dictation_result(state);

  // The result fields are listed by hand on a copy. A new result field needs a line here as well
  // as in clear_dictation_result, or the snapshots differ.
  expected.original_text.clear();
  expected.output_text.clear();
  expected.interim_text.clear();
  expected.preview_text.clear();
  expected.recognition_progress.reset();
  expected.pre_model_text.reset();
  expected.publication_stage.reset();
  expected.guard_reason.reset();
  expected.cleanup_status.reset();
  expected.delivery_notice.reset();
  expected.error.reset();
  expected.result_session_id.reset();
  expected.recognition_completeness.reset();
  expected.recognition_warnings.clear();
  expected.can_copy_last = false;
  // Every written field, and the hidden session id, which no JSON form carries.
  EXPECT_EQ(app_snapshot_to_value(state).value(), app_snapshot_to_value(expected).value());
  EXPECT_EQ(state.running_session_id, 12U);
  EXPECT_EQ(state.state, DictationState::Cleaning);
  EXPECT_EQ(state.session_id, 11U);
  // The buffer must survive the reset. Replacing the string with a fresh one, instead of clearing
  // it, could give the allocation up.
  EXPECT_EQ(state.original_text.capacity(), capacity_before);
}

TEST(AppState, LockAfterAnAbnormalFailureAnswersTheInterruptedMessageForGood) {
  PoisonableMutex<AppState> state(populated_app_state());
  // The guard is a temporary that dies with this statement, so the mutex is free again when poison
  // needs it.
  ASSERT_TRUE(lock_app_state(state).has_value());
  poison(state);

  // Repeated attempts show that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto guard = lock_app_state(state);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
    EXPECT_EQ(guard.error().message.size(), 64U);
  }
  // The refusal released the mutex: another thread is refused too, not blocked.
  std::thread other([&] { EXPECT_FALSE(lock_app_state(state).has_value()); });
  // The thread holds state by reference, so it must end before state is destroyed. A lock still
  // held after a refusal would make this join hang.
  other.join();

  // The Runtime's other mutexes share the rule and the message.
  PoisonableMutex<std::optional<std::string>> trace;
  poison(trace);
  EXPECT_EQ(lock_or_fail(trace).error().message, kInterruptedOperationMessage);
}

}  // namespace
}  // namespace murmlet
