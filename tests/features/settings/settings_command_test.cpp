/*
 * Checks what a settings save accepts, stores, applies and publishes. The tests send a save
 * through the page's command, through the control socket's dispatcher or straight to
 * save_settings, then compare the answer with settings.json, the state in memory, the registered
 * shortcut and the login item. A refused save must leave the stored settings as they were, so many
 * tests look at the file after the refusal. The fixture replaces the hot key backend with a
 * recording fake and counts the published app states; tests prepare earlier conditions by changing
 * the runtime's state directly.
 */
#include "features/settings/settings_command.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "dictation/global_shortcut.h"
#include "features/setup/setup_queue.h"
#include "install/install_state.h"
#include "install/model_library.h"
#include "models/model_manager.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "setup/setup_progress.h"
#include "shell/login_item.h"
#include "shell/windows.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/running_shell.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "windows/cursor_window.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using testing::eventually;

// A hot key backend that holds one chord, as the X server's does, and refuses the chords that
// "another application" holds.
struct FakeHotkeys {
  // Held by shared pointer, and captured that way in the backend's callbacks, so the callbacks
  // have valid data for as long as a copy of them exists.
  struct State {
    std::mutex mutex;
    // The calls in order: the label for each grab, refused ones included, and the word release for
    // each release.
    std::vector<std::string> grabs;
    std::set<std::string> taken;
    std::optional<std::string> held;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  platform::HotkeyBackend previous;

  FakeHotkeys() {
    // Installing the fake hands back the backend that was there before. The destructor returns it
    // to the slot, so a later test does not meet this fake.
    previous = platform::hotkey_backend_slot().replace(platform::HotkeyBackend{
        .available = [] { return true; },
        .grab = [state = state](const platform::HotkeyChord&, const std::string& label,
                                platform::HotkeyHandler) -> Result<void> {
          std::scoped_lock hold(state->mutex);
          state->grabs.push_back(label);
          // The old chord is gone even when the new one is then refused. A caller that wants to
          // keep its earlier shortcut therefore has to grab it again, and the log shows whether it
          // did.
          state->held.reset();
          if (state->taken.contains(label)) return fail("another application uses it.");
          state->held = label;
          return ok();
        },
        .release =
            [state = state] {
              std::scoped_lock hold(state->mutex);
              state->grabs.push_back("release");
              state->held.reset();
            },
    });
  }
  ~FakeHotkeys() { platform::hotkey_backend_slot().replace(std::move(previous)); }

  std::vector<std::string> grabs() {
    std::scoped_lock hold(state->mutex);
    return state->grabs;
  }
  std::optional<std::string> held() {
    std::scoped_lock hold(state->mutex);
    return state->held;
  }
  void take(std::string label) {
    std::scoped_lock hold(state->mutex);
    state->taken.insert(std::move(label));
  }
};

struct SaveSettings : testing::RuntimeFixture {
  testing::FreshResourceState resources;
  FakeHotkeys hotkeys;
  // The listener keeps its own reference to the counter, so an event that arrives while the
  // fixture is being torn down still has something valid to count in.
  std::shared_ptr<std::atomic<int>> published = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal assertion in the base class ends only the base's SetUp, so this one has to check for
    // it before it uses the shell.
    if (HasFatalFailure()) return;
    // Counts each app-state event. Since change_state publishes nothing, the count reflects the
    // saves.
    shell::listen_event(shell::event_sink(shell.app()), "app-state",
                        [published = published](std::string_view) { ++*published; });
  }

  // The CPU override is process-wide and a save can turn it on, so it is cleared after every test,
  // also after one that failed halfway.
  void TearDown() override { set_cleanup_cpu_override(false); }

  // The page's answer: the JSON text, or "error: " and the text.
  std::string call(json::Value args) {
    // Shared because the reply may be copied and may still be called after the wait below has
    // given up and this function has returned.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", "save_settings", std::move(args)};
    // The texts unhandled and no answer differ from a real reply, so a failed comparison shows
    // whether the command was not taken or did not reply in time.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  // The temporary guard lives until the end of the statement, so the settings are copied while the
  // state is still locked.
  Settings current() { return clone_settings((*lock(runtime->app_state).value()).settings); }
  // Changes the state directly, as the dictation, the recorder or an earlier save would have.
  template <class Change>
  void change_state(Change change) {
    // Writes through the guard alone: no validation, no file, no event and no shortcut. Tests can
    // thus set up states that a save would refuse to produce.
    auto state = lock(runtime->app_state).value();
    change(*state);
  }
  // The save's error text, or "saved".
  std::string save(const Settings& settings) {
    auto saved = save_settings(runtime, shell.app(), clone_settings(settings));
    return saved ? "saved" : saved.error().message;
  }
  template <class Edit>
  std::string save_edited(Edit edit) {
    // Starting from the current settings means that a test's edit is the only difference the save
    // sees.
    Settings settings = current();
    edit(settings);
    return save(settings);
  }

  fs::path models() const { return models_folder(runtime->store); }
  fs::path settings_file() const { return temp / "data" / "settings.json"; }
  // Parses the file anew on each call and refuses duplicate keys. A missing or unreadable file
  // makes value() fail, so tests that expect no file check for its existence instead.
  json::Value stored() const {
    return json::parse_document(testing::read_file(settings_file()), json::DuplicateKeys::Refuse).value()["settings"];
  }
  fs::path login_item_file() const { return login_item_path(kLoginItemLabel).value(); }

  void install_moonshine_small() {
    for (std::string_view name :
         {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json", "tokenizer.bin",
          "frontend.model.ort", "frontend.weights.ort"}) {
      testing::write_file(models() / "moonshine/models/small-streaming-123m-en" / name, "data");
    }
    testing::write_file(models() / "moonshine/runtime/mac-arm64/lib/libmoonshine_voice.so", "lib");
  }

  // The text runtime and one text model with pins of its own, in force while `pins` lives.
  std::unique_ptr<testing::ScopedModelPins> install_text_model(std::string_view id) {
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      testing::write_file(llama_metal_runtime_dir(models()) / name, "x");
    }
    testing::write_file(llama_metal_runtime_dir(models()) / "murmlet-runtime-release", "b10964\n");
    const TextModelDescriptor model = find_text_model_descriptor(id).value();
    // Begins with a copy of the built-in pins, so that only the entry of this one model changes.
    ModelPins pins = built_in_model_pins();
    // The key joins the repository key and the file name with a slash. The value comes from
    // writing the generated file, so the pin describes the file that is really there.
    pins.files[model.repository_key + "/" + model.file_name] =
        testing::write_model_file(models() / "optional" / model.id / model.file_name, testing::model_bytes(2048, 7));
    return std::make_unique<testing::ScopedModelPins>(std::move(pins));
  }
};

TEST_F(SaveSettings, AnEmptyObjectStoresTheDefaultsAndAnswersTheSnapshot) {
  // No key is sent, so what the snapshot and the file contain comes from the defaults. The
  // migration marker must come out true, while the marker for the system audio default stays
  // false.
  std::string answer = call({{"settings", json::Value::object()}});
  auto snapshot = json::parse_document(answer, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(snapshot.has_value()) << answer;
  EXPECT_EQ((*snapshot)["settings"]["hotkey"], "Ctrl+Space");
  EXPECT_EQ((*snapshot)["settings"]["meetingSourceMigrated"], true);
  json::Value file = stored();
  EXPECT_EQ(file["meetingSourceMigrated"], true);
  EXPECT_EQ(file["systemAudioDefaultApplied"], false);
  EXPECT_TRUE(file["setupProfile"].is_null());
}

TEST_F(SaveSettings, StoresAChangeWithoutKeysItDoesNotKnow) {
  std::string answer = call({{"settings", {{"autoStopSeconds", 30}, {"somethingElse", 1}}}});
  // A search from the end limited to position 0 tests only whether the text starts with the word,
  // so an error key inside the snapshot does no harm.
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  json::Value file = stored();
  EXPECT_EQ(file["autoStopSeconds"], 30);
  EXPECT_FALSE(file.contains("somethingElse"));
  EXPECT_EQ((*lock(runtime->app_state).value()).settings.auto_stop_seconds, 30u);
}

TEST_F(SaveSettings, RefusesBeforeStoringAnything) {
  // Stands for the file of an earlier publication. It must survive the refused saves, which shows
  // that they did not touch it.
  testing::write_file(temp / "data" / "last-published.json", "{}");
  struct Case {
    json::Value args;
    std::string error;
  };
  // The second case sends 301, one above the highest accepted value of 300 seconds.
  const std::vector<Case> cases = {
      {json::Value::object(),
       "error: invalid args `settings` for command `save_settings`: command save_settings "
       "missing required key settings"},
      {{{"settings", {{"autoStopSeconds", 301}}}}, "error: Auto-stop must be between 0 and 300 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call(c.args), c.error);
  }
  std::string mode = call({{"settings", {{"hotkeyMode", "press"}}}});
  // Only the beginning is compared, because the rest is the decoder's own wording about the value
  // it could not accept.
  EXPECT_EQ(mode.rfind("error: invalid args `settings` for command `save_settings`: ", 0), 0u) << mode;
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(fs::exists(temp / "data" / "last-published.json"));
}

TEST_F(SaveSettings, TheControlSocketReachesTheSameCommand) {
  // Only the runtime and the shell are filled in; the commands used here need neither the events
  // nor the quit task.
  CliApp app{
      .managed_runtime = [this] { return runtime; }, .events = {}, .start_quit_task = {}, .shell_app = shell.app()};
  auto saved = dispatch_cli_request(app, "save_settings", {{"settings", {{"hotkey", "Alt+F5"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ((*saved)["settings"]["hotkey"], "Alt+F5");
  EXPECT_EQ(stored()["hotkey"], "Alt+F5");
  EXPECT_EQ(hotkeys.held(), "Alt+F5");
  // The reply line carries the same answer, the snapshot's value form written as text.
  auto reply = dispatch_cli_request_for_reply(app, "save_settings", {{"settings", {{"hotkey", "Alt+F6"}}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  json::Value replied = json::Value::parse(std::get<WrittenResult>(*reply).compact.value());
  EXPECT_EQ(replied["settings"]["hotkey"], "Alt+F6");
  // Each reply carries the revision of its own save, so the second must be higher than the first.
  EXPECT_GT(replied["revision"].get<std::uint64_t>(), (*saved)["revision"].get<std::uint64_t>());
  EXPECT_EQ(hotkeys.held(), "Alt+F6");
  // The same kind of decoding error has another opening here than on the page's route, which names
  // the command and speaks of invalid args.
  auto refused = dispatch_cli_request(app, "save_settings", {{"settings", {{"hotkeyMode", 3}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("Argument `settings`: ", 0), 0u) << refused.error().message;
}

TEST_F(SaveSettings, TheUnchangedRecordPublishesOnceWithoutShortcutOrLoginItem) {
  // A login-item call of either kind would rewrite or remove this file.
  testing::write_file(login_item_file(), "planted");
  // A save that succeeds clears an older error message, even when the settings themselves do not
  // change.
  change_state([](AppState& state) { state.error = "An earlier message."; });
  const Settings unchanged = current();
  auto saved = save_settings(runtime, shell.app(), clone_settings(unchanged));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Exactly one event: the save neither skips the publication because nothing changed nor
  // publishes a second time.
  EXPECT_EQ(published->load(), 1);
  EXPECT_TRUE(hotkeys.grabs().empty());
  EXPECT_EQ(testing::read_file(login_item_file()), "planted");
  EXPECT_FALSE(saved->error.has_value());
  EXPECT_EQ(saved->settings.hotkey, unchanged.hotkey);
  EXPECT_EQ(stored()["hotkey"], unchanged.hotkey);
}

TEST_F(SaveSettings, WhileWorkRunsOnlyTheAppearanceMayChange) {
  struct Case {
    const char* what;
    DictationState state;
    bool meeting;
    std::function<void(Settings&)> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"theme while listening", DictationState::Listening, false, [](Settings& s) { s.theme = Theme::Slate; }, "saved"},
      {"auto paste while listening", DictationState::Listening, false,
       [](Settings& s) { s.auto_paste = !s.auto_paste; }, std::string(kFinishRecordingBeforeSettingsMessage)},
      {"the tab and material while cleaning", DictationState::Cleaning, false,
       [](Settings& s) {
         s.start_tab_hidden = !s.start_tab_hidden;
         s.material = !s.material;
       },
       "saved"},
      {"the hotkey while loading", DictationState::Loading, false, [](Settings& s) { s.hotkey = "Alt+F6"; },
       std::string(kFinishRecordingBeforeSettingsMessage)},
      {"the speech model while a meeting records", DictationState::Idle, true,
       [](Settings& s) { s.asr_model = "moonshine-small"; }, std::string(kFinishRecordingBeforeSettingsMessage)},
      {"anything once the dictation has failed", DictationState::Error, false,
       [](Settings& s) { s.auto_stop_seconds = 45; }, "saved"},
  };
  // The cases share one runtime and run in order, so an accepted change is part of the starting
  // settings of the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    change_state([&](AppState& state) {
      state.state = c.state;
      state.meeting_recording = c.meeting;
    });
    const Settings before = current();
    EXPECT_EQ(save_edited(c.edit), c.expected);
    if (c.expected != "saved") {
      // A refusal must be complete: the settings in memory equal those from before, not just the
      // key that was edited.
      EXPECT_EQ(current(), before);
    }
  }
  // Two things remain from the whole run: no shortcut was touched, since the one hotkey change was
  // refused, and the last case's 45 seconds reached the file.
  EXPECT_TRUE(hotkeys.grabs().empty());
  EXPECT_EQ(stored()["autoStopSeconds"], 45);
}

// The indicator may be switched while a meeting records. Turning it on leaves the existing window
// alone; turning it off removes the window at once, without waiting for the meeting to end.
TEST_F(SaveSettings, TurningTheCursorIndicatorOffDuringAMeetingHidesTheCursorWindow) {
  change_state([](AppState& state) { state.meeting_recording = true; });
  auto window = shell::create_window(
      shell.app(), shell::WindowOptions{.label = std::string(kCursorWindowLabel), .url = "index.html?view=cursor"});
  ASSERT_TRUE(window.has_value()) << window.error().message;
  EXPECT_EQ(save_edited([](Settings& s) { s.cursor_indicator = true; }), "saved");
  EXPECT_TRUE(shell::find_window(shell.app(), kCursorWindowLabel).has_value());
  EXPECT_EQ(save_edited([](Settings& s) { s.cursor_indicator = false; }), "saved");
  EXPECT_FALSE(shell::find_window(shell.app(), kCursorWindowLabel).has_value());
  EXPECT_EQ(stored()["cursorIndicator"], false);
}

TEST_F(SaveSettings, RemoteNotesNeedOpenRouterSetUp) {
  struct Case {
    const char* what;
    std::optional<std::string> ai_settings_file;
    std::string expected;
  };
  const Case cases[] = {
      {"no AI settings file", std::nullopt, std::string(kChooseUsableModelsMessage)},
      {"local backend", R"({"backend":"local","model":"openai/gpt-6-luna"})", std::string(kChooseUsableModelsMessage)},
      {"OpenRouter without a model", R"({"backend":"openrouter","model":""})", std::string(kChooseUsableModelsMessage)},
      {"a file that does not read", R"({"backend":"openrouter","model":"openai/gpt-6-luna","extra":1})",
       std::string(kChooseUsableModelsMessage)},
      {"OpenRouter with a model", R"({"backend":"openrouter","model":"openai/gpt-6-luna"})", "saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, so the case without a file really has none.
    fs::remove(temp / "data" / "ai-settings.json");
    if (c.ai_settings_file) testing::write_file(temp / "data" / "ai-settings.json", *c.ai_settings_file);
    // The readiness check and the save must agree on every file: wherever the check says no, the
    // save refuses the remote choice.
    EXPECT_EQ(openrouter_notes_ready(*runtime), c.expected == "saved");
    // The one accepted case comes last, so in each refused case the choice of OpenRouter is still
    // a change from the stored notes model.
    EXPECT_EQ(save_edited([](Settings& s) { s.notes_model = "openrouter"; }), c.expected);
  }
  EXPECT_EQ(stored()["notesModel"], "openrouter");
}

TEST_F(SaveSettings, ModelChoicesMustBeListedOptionsOfTheirKind) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> edit;
  };
  const Case refused[] = {
      {"rules as the notes model", [](Settings& s) { s.notes_model = "local-rules"; }},
      {"a speech model that is not listed", [](Settings& s) { s.asr_model = "moonshine-huge"; }},
      {"a text model as the speech model", [](Settings& s) { s.asr_model = "lfm2.5-1.2b"; }},
      {"a speech model as the cleanup model", [](Settings& s) { s.cleanup_model = "moonshine-small"; }},
      {"a cleanup model that is not listed", [](Settings& s) { s.cleanup_model = "rules-deluxe"; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(save_edited(c.edit), kChooseUsableModelsMessage);
  }
  // Five refused saves in a row must not have created the settings file.
  EXPECT_FALSE(fs::exists(settings_file()));

  // The rules need no install: an earlier choice of a local model may go back to them.
  change_state([](AppState& state) { state.settings.cleanup_model = "lfm2.5-1.2b"; });
  EXPECT_EQ(save_edited([](Settings& s) { s.cleanup_model = "local-rules"; }), "saved");
  EXPECT_EQ(stored()["cleanupModel"], "local-rules");
}

TEST_F(SaveSettings, ANewlyChosenModelMustBeInstalled) {
  // Each kind of model has its own message for a missing install: speech, text for cleanup and
  // notes alike, and Granite for meetings.
  EXPECT_EQ(save_edited([](Settings& s) { s.asr_model = "moonshine-small"; }),
            kInstallSpeechModelBeforeSelectingMessage);
  EXPECT_EQ(save_edited([](Settings& s) { s.cleanup_model = "lfm2.5-1.2b"; }), kInstallTextModelBeforeSelectingMessage);
  EXPECT_EQ(save_edited([](Settings& s) { s.notes_model = "lfm2.5-1.2b"; }), kInstallTextModelBeforeSelectingMessage);
  EXPECT_EQ(save_edited([](Settings& s) { s.meeting_asr_model = std::string(kGraniteSpeechModelId); }),
            kInstallGraniteFirstMessage);
  EXPECT_FALSE(fs::exists(settings_file()));

  install_moonshine_small();
  // Held to the end of the test, because the pins for the generated model file apply only while
  // this object exists.
  auto pins = install_text_model("lfm2.5-1.2b");
  // One save may change three model choices together; each of them is installed by now.
  EXPECT_EQ(save_edited([](Settings& s) {
              s.asr_model = "moonshine-small";
              s.cleanup_model = "lfm2.5-1.2b";
              s.notes_model = "lfm2.5-1.2b";
            }),
            "saved");
  json::Value file = stored();
  EXPECT_EQ(file["asrModel"], "moonshine-small");
  EXPECT_EQ(file["cleanupModel"], "lfm2.5-1.2b");
  EXPECT_EQ(file["notesModel"], "lfm2.5-1.2b");

  // A choice kept from before is not checked again, and leaving Granite needs no package.
  fs::remove_all(models() / "moonshine");
  // The chosen speech model's files are gone and Granite was never installed. The save below still
  // passes, because it neither chooses a new speech model nor keeps the one for meetings.
  change_state([](AppState& state) { state.settings.meeting_asr_model = std::string(kGraniteSpeechModelId); });
  EXPECT_EQ(save_edited([](Settings& s) { s.meeting_asr_model.clear(); }), "saved");
  EXPECT_EQ(stored()["meetingAsrModel"], "");
}

TEST_F(SaveSettings, ModelChangesWaitForInstallsAndLocalInference) {
  struct Case {
    const char* what;
    std::function<void()> occupy;
    std::function<void()> release;
    std::string expected;
  };
  // Wraps a change so that it runs later, when a case calls it. The lock is taken inside the call
  // and held for that one statement, so it is free again before the save runs.
  auto set_resources = [](std::function<void(ResourceState&)> change) {
    return [change] { change(**lock_resource_state()); };
  };
  // Adds or removes the table entry that marks a model install as running; the entry's presence
  // alone is enough to hold back a change.
  auto install_entry = [](bool present) {
    return [present] {
      auto table = lock_install_state().value();
      if (present)
        (*table)["lfm2.5-1.2b"] = InstallEntry{};
      else
        table->erase("lfm2.5-1.2b");
    };
  };
  const Case cases[] = {
      {"a notes job holds the reservation", set_resources([](ResourceState& s) {
         // Sets both the running job and the load that is still pending, the picture a text job
         // gives while its model is being loaded.
         s.active_text_job = "qwen3-4b-instruct-2507";
         s.pending_text_load = "qwen3-4b-instruct-2507";
       }),
       set_resources([](ResourceState& s) { s = new_resource_state(); }),
       std::string(kLocalInferenceBusyForSettingsMessage)},
      {"a dictation's speech model runs",
       set_resources([](ResourceState& s) { s.active_speech_job = "moonshine-medium"; }),
       set_resources([](ResourceState& s) { s = new_resource_state(); }),
       std::string(kLocalInferenceBusyForSettingsMessage)},
      {"a model install runs", install_entry(true), install_entry(false),
       "A model is being installed. Wait for it to finish before changing models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.occupy();
    // The acceleration counts as a model choice, although it names no model, so it has to wait for
    // installs and inference as well.
    EXPECT_EQ(save_edited([](Settings& s) { s.text_acceleration = TextAcceleration::Cpu; }), c.expected);
    // Keys that choose no model are saved all the same.
    EXPECT_EQ(save_edited([](Settings& s) { s.theme = Theme::Slate; }), "saved");
    // Undoes the condition before the next case, so that each refusal has a single cause.
    c.release();
  }
  // The refused saves must not have switched the override either. Once nothing is occupied, a save
  // applies Cpu and Auto to the running process immediately, not only to the file.
  EXPECT_FALSE(cleanup_forced_to_cpu());
  EXPECT_EQ(save_edited([](Settings& s) { s.text_acceleration = TextAcceleration::Cpu; }), "saved");
  EXPECT_TRUE(cleanup_forced_to_cpu());
  EXPECT_EQ(save_edited([](Settings& s) { s.text_acceleration = TextAcceleration::Auto; }), "saved");
  EXPECT_FALSE(cleanup_forced_to_cpu());
}

TEST_F(SaveSettings, ATakenShortcutRefusesTheSaveAndKeepsTheOldOne) {
  ASSERT_EQ(save_edited([](Settings& s) { s.hotkey = "Alt+F5"; }), "saved");
  // Planted to tell the outcomes apart: a refused save must leave the flag false although the old
  // chord is held again, and the next successful registration must set it to true.
  change_state([](AppState& state) { state.capabilities.global_shortcut = false; });
  hotkeys.take("Ctrl+Alt+D");
  EXPECT_EQ(save_edited([](Settings& s) { s.hotkey = "Ctrl+Alt+D"; }),
            "Cannot register Ctrl+Alt+D. Another app may be using it: another application uses it.");
  EXPECT_EQ(stored()["hotkey"], "Alt+F5");
  EXPECT_EQ(current().hotkey, "Alt+F5");
  EXPECT_EQ(hotkeys.held(), "Alt+F5");
  EXPECT_FALSE((*lock(runtime->app_state).value()).capabilities.global_shortcut);
  // Still the one event of the first save; the refused one published nothing.
  EXPECT_EQ(published->load(), 1);

  EXPECT_EQ(save_edited([](Settings& s) { s.hotkey = "Ctrl+Alt+E"; }), "saved");
  EXPECT_EQ(hotkeys.held(), "Ctrl+Alt+E");
  EXPECT_TRUE((*lock(runtime->app_state).value()).capabilities.global_shortcut);
  // The second Alt+F5 is the restoring step. The refused grab of Ctrl+Alt+D had already let go of
  // the old chord, so the save had to register it again.
  EXPECT_EQ(hotkeys.grabs(), (std::vector<std::string>{"Alt+F5", "Ctrl+Alt+D", "Alt+F5", "Ctrl+Alt+E"}));
}

TEST_F(SaveSettings, ALaterFailureUndoesTheShortcutAndTheLoginItem) {
  {
    // Without a usable home folder the login item cannot be written.
    testing::ScopedEnv relative_home{"HOME", "relative"};
    // The shortcut is registered before the login item is written, so the failure of the second
    // step has to take back the first. That is why both are changed in the same save.
    EXPECT_EQ(save_edited([](Settings& s) {
                s.hotkey = "Alt+F7";
                s.launch_at_login = true;
              }),
              "The user home directory is unavailable.");
  }
  // Undoing means registering the chord from the current settings again, here the default,
  // although no save in this test had registered it before.
  EXPECT_EQ(hotkeys.held(), "Ctrl+Space");
  EXPECT_FALSE(fs::exists(login_item_file()));
  EXPECT_FALSE(fs::exists(settings_file()));

  // A settings file that cannot be read back fails the store after the login item was written.
  testing::write_file(settings_file(), "{not json");
  std::string refused = save_edited([](Settings& s) {
    s.hotkey = "Alt+F7";
    s.launch_at_login = true;
  });
  EXPECT_EQ(refused, "Invalid data in settings.json at line 1, column 3. The original file was preserved.");
  // This time the login item had been written before the store failed, so its absence shows that
  // the save removed it again. The unreadable file itself must keep its content byte for byte.
  EXPECT_FALSE(fs::exists(login_item_file()));
  EXPECT_EQ(hotkeys.held(), "Ctrl+Space");
  EXPECT_EQ(testing::read_file(settings_file()), "{not json");
  EXPECT_FALSE(current().launch_at_login);

  // With the broken file out of the way the same login-item choice goes through, so the refusals
  // above came from the planted conditions and not from the setting.
  fs::remove(settings_file());
  EXPECT_EQ(save_edited([](Settings& s) { s.launch_at_login = true; }), "saved");
  EXPECT_TRUE(fs::exists(login_item_file()));
  EXPECT_EQ(stored()["launchAtLogin"], true);
}

TEST_F(SaveSettings, ABrokenDictationLockRefusesTheSave) {
  try {
    // The guard is alive when the exception is thrown, so unwinding breaks the dictation slot's
    // mutex.
    auto held = lock(runtime->dictation.slot).value();
    throw std::runtime_error("a dictation step failed while it held the slot");
  } catch (const std::runtime_error&) {}
  // The edit has nothing to do with dictation, yet the save has to read the dictation slot to know
  // whether work is running. When it cannot, it stores and publishes nothing.
  EXPECT_EQ(save_edited([](Settings& s) { s.auto_stop_seconds = 45; }), kInterruptedOperationMessage);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(published->load(), 0);
}

TEST_F(SaveSettings, TheSaveThatAcceptsTheTermsStartsTheQueuedDownloadsOnce) {
  // An id the catalog does not know shows its message in every run of the queue, which then drops
  // it; queued again, it shows whether a later save ran the queue once more.
  const SetupProgress unknown_queued{.downloads = {"no-such-model"}};
  // Written straight to the data folder, so the queue exists before the terms are accepted and
  // only a save can set it going.
  ASSERT_TRUE(write_setup_progress(temp / "data", unknown_queued).has_value());
  auto message = [&] { return (*lock(runtime->app_state).value()).error; };
  auto accept_terms = [](Settings& s) {
    s.terms_accepted_version = 1;
    s.terms_accepted_at = "2026-12-16T09:00:00Z";
  };

  EXPECT_EQ(save_edited([](Settings& s) { s.auto_stop_seconds = 40; }), "saved");
  // An ordinary save before the acceptance leaves the queue alone.
  EXPECT_FALSE(is_setup_queue_worker_running());
  EXPECT_EQ(save_edited(accept_terms), "saved");
  // The queue is worked off outside the save, which has already answered, so its message and the
  // end of its worker are polled.
  EXPECT_TRUE(eventually([&] { return message() == std::optional<std::string>(kQueuedSetupModelUnavailableMessage); }));
  EXPECT_TRUE(eventually([] { return !is_setup_queue_worker_running(); }));
  // The first value is the read's success, the second the progress found in the file. The unknown
  // id has been dropped from the list.
  EXPECT_EQ(read_setup_progress(temp / "data").value().value().downloads, std::vector<std::string>{});

  ASSERT_TRUE(write_setup_progress(temp / "data", unknown_queued).has_value());
  // The message of the first run has to go, because a message appearing afterwards is the sign of
  // a second run.
  change_state([](AppState& state) { state.error.reset(); });
  EXPECT_EQ(save_edited([](Settings& s) { s.auto_stop_seconds = 50; }), "saved");
  EXPECT_FALSE(is_setup_queue_worker_running());
  // A worker might start late, so the message is watched for 200 milliseconds instead of being
  // looked at once. The id still waiting in the file confirms that the queue was not run.
  EXPECT_TRUE(testing::stays_false([&] { return message().has_value(); }, 200ms)) << message().value_or("");
  EXPECT_EQ(read_setup_progress(temp / "data").value().value().downloads, std::vector<std::string>{"no-such-model"});
}

}  // namespace
}  // namespace murmlet
