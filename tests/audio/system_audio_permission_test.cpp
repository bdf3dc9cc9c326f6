/*
 * Checks how the system audio permission is worked out and what the status command does with it.
 * The first test sets process-wide answers and reads the combined status. The others build a
 * runtime in a temporary folder, put a chosen answer through the command, and compare three
 * results: the state in memory, the settings file and the number of published state events. The
 * last one goes through the command line dispatcher, where the answer comes from the process-wide
 * settings again.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/system_audio_status.h"
#include "audio/system_audio.h"
#include "commands/cli_dispatch.h"
#include "json/json.h"
#include "store/settings.h"
#include "support/app_state_samples.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

// Sets the system's answers for one test and gives them back after.
struct ScopedSystemAudio {
  // Both answers belong to the whole process, so two scopes must not be alive at once: the inner
  // one's end would undo the outer one's values.
  ScopedSystemAudio(std::optional<bool> tap, PermissionState consent) {
    set_process_tap_available(tap);
    set_system_audio_consent(consent);
  }
  ~ScopedSystemAudio() {
    // An empty value removes the override, so that later tests do not inherit this one's tap.
    // Consent goes to Ready, whatever it was before.
    set_process_tap_available(std::nullopt);
    set_system_audio_consent(PermissionState::Ready);
  }
};

TEST(SystemAudioPermission, CombinesTheTapWithTheConsentAnswer) {
  struct Case {
    bool tap;
    PermissionState consent;
    PermissionState status;
  };
  // A missing tap outranks the consent: with no tap, both Ready and Denied become Unsupported.
  for (const Case& c : std::vector<Case>{{true, PermissionState::Ready, PermissionState::Ready},
                                         {true, PermissionState::Denied, PermissionState::Denied},
                                         {true, PermissionState::NotDetermined, PermissionState::NotDetermined},
                                         {false, PermissionState::Ready, PermissionState::Unsupported},
                                         {false, PermissionState::Denied, PermissionState::Unsupported}}) {
    SCOPED_TRACE(std::string(permission_state_name(c.status)));
    ScopedSystemAudio scoped(c.tap, c.consent);
    EXPECT_EQ(system_audio_permission_status(), c.status);
    // Asking never prompts here: the answer is the status read before.
    EXPECT_EQ(request_system_audio_permission(), c.status);
    // Unsupported comes from the missing tap, and the preflight does not report it even in the
    // cases without one.
    EXPECT_NE(preflight_system_audio_permission(), PermissionState::Unsupported);
  }
}

struct SystemAudioStatusCommand : ::testing::Test {
  // Declared before the runtime, so the folder is removed after the runtime that uses it has been
  // destroyed.
  testing::TempDir temp;
  std::shared_ptr<Runtime> runtime;
  testing::RecordingEventSink events;

  void start(std::string meeting_source, bool meeting_recording = false) {
    Settings settings = default_settings();
    settings.meeting_source = std::move(meeting_source);
    // The state begins as Unsupported, so the first Ready, Denied or NotDetermined a test asks for
    // is a change.
    AppState state = initial_app_state(settings, std::nullopt, PermissionState::Unsupported);
    state.meeting_recording = meeting_recording;
    // The data tree as start-up makes it.
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      std::filesystem::create_directories(temp / folder);
    }
    runtime = std::make_shared<Runtime>(make_data_store(temp.path()), std::move(state));
  }

  // Hands the command a function that returns the given answer, so these tests do not depend on
  // the process-wide values.
  Result<PermissionState> ask(PermissionState answer) {
    return system_audio_status(snapshot_sources(*runtime), runtime->settings_locks, events.sink(),
                               [answer] { return answer; });
  }

  AppState state() { return build_app_snapshot({runtime->app_state, runtime->updater, runtime->store}).value(); }
  // Counts state events alone, so an event of another kind does not disturb the expected numbers.
  std::size_t published() {
    std::size_t count = 0;
    for (const auto& event : events.events()) count += event.event == kAppStateEvent ? 1 : 0;
    return count;
  }
  // Nothing comes back both when the file does not exist and when it cannot be loaded. The fixture
  // writes no settings itself, so a value here shows that something stored them.
  std::optional<Settings> stored() {
    if (!std::filesystem::exists(temp / "settings.json")) return std::nullopt;
    auto loaded = load_settings(runtime->store);
    if (!loaded) return std::nullopt;
    return *loaded;
  }
};

TEST_F(SystemAudioStatusCommand, AGrantedStatusAppliesTheBothSourcesDefaultOnce) {
  start("microphone");
  auto granted = ask(PermissionState::Ready);
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(*granted, PermissionState::Ready);
  AppState after = state();
  EXPECT_TRUE(after.capabilities.system_audio);
  EXPECT_EQ(after.capabilities.system_audio_status, PermissionState::Ready);
  EXPECT_EQ(after.settings.meeting_source, "both");
  EXPECT_TRUE(after.settings.system_audio_default_applied);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->meeting_source, "both");
  // The new capability and the new settings go out together in one event.
  EXPECT_EQ(published(), 1u);

  // Nothing changed, the default is applied: nothing is stored or published. The user's later
  // choice of the microphone alone stays.
  Settings chosen = after.settings;
  chosen.meeting_source = "microphone";
  // File and memory are changed directly and without an event, so the count of 1 further down
  // still belongs to the first grant.
  ASSERT_TRUE(store_settings(runtime->store, chosen));
  lock(runtime->app_state).value()->settings = chosen;
  ASSERT_EQ(ask(PermissionState::Ready).value(), PermissionState::Ready);
  EXPECT_EQ(state().settings.meeting_source, "microphone");
  EXPECT_EQ(published(), 1u);

  // A withdrawn permission is published, and the settings stay.
  ASSERT_EQ(ask(PermissionState::Denied).value(), PermissionState::Denied);
  EXPECT_FALSE(state().capabilities.system_audio);
  // The change from Ready to Denied is the second event. The repeated Ready before it added none.
  EXPECT_EQ(published(), 2u);
}

TEST_F(SystemAudioStatusCommand, ASystemOnlySourceStaysButTheDefaultCountsAsApplied) {
  start("system");
  ask(PermissionState::Ready).value();
  EXPECT_EQ(state().settings.meeting_source, "system");
  // The default counts as used although it changed nothing, so it does not replace a source chosen
  // later.
  EXPECT_TRUE(state().settings.system_audio_default_applied);
}

TEST_F(SystemAudioStatusCommand, ARecordingMeetingKeepsItsSettings) {
  start("microphone", true);
  ask(PermissionState::Ready).value();
  EXPECT_EQ(state().settings.meeting_source, "microphone");
  // The mark stays unset, so a grant during a recording does not use up the default.
  EXPECT_FALSE(state().settings.system_audio_default_applied);
  EXPECT_FALSE(stored());
}

TEST_F(SystemAudioStatusCommand, ABrokenStateLockFailsWithItsSentenceAndChangesNothing) {
  start("microphone");
  // The lock is broken before the command runs, so the failure has to come before anything is
  // stored or published.
  testing::poison(runtime->app_state);
  auto answer = ask(PermissionState::Ready);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
  EXPECT_FALSE(stored());
  EXPECT_EQ(published(), 0u);
}

TEST_F(SystemAudioStatusCommand, AnswersTheControlSocketWithTheStatusWord) {
  start("both");
  // The dispatcher takes no answer function from the test, so the reply has to be set for the
  // whole process, for as long as this object lives.
  ScopedSystemAudio scoped(true, PermissionState::NotDetermined);
  CliApp app{.managed_runtime = [this] { return runtime; }, .events = events.sink(), .start_quit_task = {}};
  auto answer = dispatch_cli_request(app, "system_audio_status", nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  // The reply is the status as a plain JSON string, and the check below shows that the request
  // also updated the state.
  EXPECT_EQ(*answer, json::Value("notDetermined"));
  EXPECT_EQ(state().capabilities.system_audio_status, PermissionState::NotDetermined);
}

}  // namespace
}  // namespace murmlet
