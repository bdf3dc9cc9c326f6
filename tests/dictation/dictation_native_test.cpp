// One dictation from the shortcut's start to the pasted text with every real part this machine
// can run: the test player of MURMLET_TEST_AUDIO as the microphone, the backlog, the session
// thread, the real recognition worker on sherpa-onnx with the generated Qwen3-ASR set, the real
// cleanup engine with a cleanup model that asks for a model pass, the publisher, the history and
// paste delivery against the desktop's fakes.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation_history.h"
#include "features/dictation/dictation_start.h"
#include "features/dictation/history_commands.h"
#include "json/json.h"
#include "lib/setup.h"
#include "models/model_pins.h"
#include "models/test_pins_override.h"
#include "platform/accessibility_trust.h"
#include "resources/model_admission.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/fake_desktop.h"
#include "support/fake_keyboard.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/running_shell.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr pid_t kTarget = 4242;
constexpr std::string_view kCleanupModel = "qwen3-4b-instruct-2507";

// JSON text of one string, as the record writer escapes it.
std::string quoted(const std::string& text) { return json::Value(text).dump(); }
std::string quoted_or_null(const std::optional<std::string>& text) { return text ? quoted(*text) : "null"; }

struct SpokenDictation : ::testing::Test {
  testing::FreshResourceState fresh;
  testing::QwenAsrWorkerInstall speech;
  // This process checks the model's files against the pins the worker is handed, as one
  // installation's processes all do.
  testing::ScopedModelPins pins{test_model_pins_override().value_or(*current_model_pins())};
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  // The data folder holds the generated speech models in its "models" folder.
  testing::ScopedEnv data_env{"MURMLET_DATA_DIR", speech.folder.path().c_str()};
  testing::ScopedEnv microphone_env{"MURMLET_TEST_AUDIO", speech.wav.c_str()};
  testing::FakeClipboard clipboard;
  testing::FakeDisplays displays;
  testing::FakeWorkspace workspace;
  testing::FakeKeyboard keyboard;
  testing::RunningShell shell;
  std::shared_ptr<Runtime> runtime;

  std::mutex mutex;
  std::vector<DictationState> states;  // each change of the published state
  std::uint64_t newest_revision = 0;
  std::vector<std::string> history_events;

  void SetUp() override {
    admission_probes_slot().replace(
        {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
         [] { return std::optional<CudaDevice>(); }});
    set_accessibility_trusted(true);
    displays.set_modifiers_held(false);
    keyboard.put_v_on(testing::kFakeVKey);
    keyboard.set_control(testing::kFakeControlKey);
    workspace.set_running(kTarget);
    workspace.set_frontmost(kTarget);

    auto started = start_runtime(runtime_start_hooks());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    runtime = *started;
    attach_runtime(shell.app(), runtime);
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    settings.setup_profile = SetupProfile::Balanced;
    settings.asr_model = "qwen3-asr-1.7b";
    settings.cleanup_model = std::string(kCleanupModel);
    settings.cleanup_mode = CleanupMode::Clean;
    settings.auto_paste = true;
    settings.audio_cues = false;
    settings.cursor_indicator = false;
    ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
    lock(runtime->app_state).value()->settings = clone_settings(settings);

    const shell::EventSink sink = shell::event_sink(shell.app());
    shell::listen_snapshot_event(
        sink, std::string(kAppStateEvent), [](std::string_view) {},
        [this](const AppState& snapshot) {
          std::scoped_lock hold(mutex);
          // Two publishers may interleave; like a window, keep only snapshots newer than the last.
          if (snapshot.revision <= newest_revision) return;
          newest_revision = snapshot.revision;
          if (states.empty() || states.back() != snapshot.state) states.push_back(snapshot.state);
        });
    shell::listen_event(sink, std::string(kDictationHistoryChangedEvent), [this](std::string_view payload) {
      std::scoped_lock hold(mutex);
      history_events.emplace_back(payload);
    });
  }
  void TearDown() override { set_accessibility_trusted(true); }

  AppState state() { return **lock(runtime->app_state); }
};

TEST_F(SpokenDictation, GoesFromTheStartToThePastedTextAndTheSavedRecord) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  auto begun = begin_dictation(runtime, shell.app(), true, kTarget, runtime->dictation.session_counter.load(),
                               DictationPurpose::Dictation);
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  // The clip is three seconds of speech, then the player goes on with silence.
  ASSERT_TRUE(testing::eventually([&] { return !state().interim_text.empty(); }, testing::kProcessWaitBound))
      << "no interim text; state " << static_cast<int>(state().state) << ", message " << state().error.value_or("");
  auto ended = end_dictation(*runtime, shell.app(), SessionClaim{.engine_session = state().session_id});
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  // Ended once the windows have heard the idle state the delivery publishes last.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (lock(runtime->dictation.slot).value()->session_active) return false;
        std::scoped_lock hold(mutex);
        return !states.empty() && states.back() == DictationState::Idle;
      },
      testing::kProcessWaitBound))
      << "the idle state after the delivery; state " << static_cast<int>(state().state) << ", message "
      << state().error.value_or("");

  {
    std::scoped_lock hold(mutex);
    // The result's publish follows the start of the paste delivery and shows the live state: on a
    // busy machine the delivery may already have ended, so its finishing state is not always seen.
    const std::vector<DictationState> delivery_seen{DictationState::Loading,   DictationState::Listening,
                                                    DictationState::Finishing, DictationState::Cleaning,
                                                    DictationState::Finishing, DictationState::Idle};
    const std::vector<DictationState> delivery_ended_first{DictationState::Loading, DictationState::Listening,
                                                           DictationState::Finishing, DictationState::Cleaning,
                                                           DictationState::Idle};
    EXPECT_TRUE(states == delivery_seen || states == delivery_ended_first) << ::testing::PrintToString(states);
  }
  const AppState shown = state();
  EXPECT_EQ(shown.error, std::nullopt);
  EXPECT_FALSE(shown.output_text.empty());
  EXPECT_EQ(shown.recognition_completeness, RecognitionCompleteness::Complete);

  // The record holds what was shown, byte for byte; its id and time are its own.
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(data_root(runtime->store) / "dictations")) {
    records.push_back(entry.path());
  }
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0].stem().string();
  EXPECT_TRUE(validate_record_id(id).has_value());
  EXPECT_EQ(id.size(), 32u);
  const DictationRecord record = read_dictation_record(runtime->store, id).value();
  EXPECT_TRUE(parse_rfc3339_instant(record.created_at).has_value()) << record.created_at;
  std::string warnings = "[]";
  if (!shown.recognition_warnings.empty()) {
    warnings = "[";
    for (std::size_t i = 0; i < shown.recognition_warnings.size(); ++i) {
      warnings += (i ? ",\n    " : "\n    ") + quoted(shown.recognition_warnings[i]);
    }
    warnings += "\n  ]";
  }
  EXPECT_EQ(testing::read_file(records[0]),
            fmt::format("{{\n  \"id\": \"{}\",\n  \"createdAt\": \"{}\",\n  \"raw\": {},\n  \"published\": {},\n"
                        "  \"targetApp\": null,\n  \"preModelText\": {},\n  \"publicationStage\": {},\n"
                        "  \"guardReason\": {},\n  \"cleanupStatus\": {},\n  \"recognitionCompleteness\": "
                        "\"complete\",\n  \"recognitionWarnings\": {}\n}}",
                        id, record.created_at, quoted(shown.original_text), quoted(shown.output_text),
                        quoted_or_null(shown.pre_model_text), quoted_or_null(shown.publication_stage),
                        quoted_or_null(shown.guard_reason), quoted_or_null(shown.cleanup_status), warnings));
  {
    std::scoped_lock hold(mutex);
    EXPECT_EQ(history_events, std::vector<std::string>{quoted(id)});
  }
  EXPECT_EQ(**lock(runtime->dictation.latest_id), id);

  // Pasted into the target: the text on the clipboard, the four key events, the trace.
  EXPECT_EQ(clipboard.texts(), std::vector<std::string>{shown.output_text});
  EXPECT_EQ(keyboard.sent(), testing::paste_chord(testing::kFakeVKey));
  const std::string trace = lock(runtime->dictation.last_delivery_trace).value()->value_or("");
  EXPECT_TRUE(trace.starts_with("code=paste_sent ")) << trace;
  EXPECT_NE(trace.find(" restore_attempted=false restore_accepted=false initial=[external_target observed_pid=4242 "
                       "capture_status=target_pid=4242 target_running=true"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" | cleanupPolicyVersion=conservative-v1 cleanupPolicyHash="), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with(
      fmt::format(" recognitionCompleteness=complete recognitionWarnings={}", shown.recognition_warnings.size())))
      << trace;
  EXPECT_TRUE(shown.can_copy_last);
  EXPECT_EQ(shown.delivery_notice, "Text ready");
}

}  // namespace
}  // namespace murmlet
