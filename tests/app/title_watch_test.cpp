/*
 * Checks how app state is boiled down to the few facts the title worker needs, and what each event
 * does to that worker. A snapshot, as JSON text or as an AppState, becomes a TitleView; a view
 * that differs from the stored one replaces it in the TitleWorkerRecord and rings the wakeup.
 * Separately, a busy state or switched-off titles sets the cancel flag of the running job. The
 * tests play the worker by taking the wakeup themselves, and taking it clears it, so the order of
 * takes and events matters.
 */
#include "app/title_watch.h"

#include <gtest/gtest.h>

#include "app/app_snapshot.h"
#include "meetings/meeting_ai.h"
#include "support/app_state_samples.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::poison;
using testing::RecordingEventSink;
using testing::SnapshotFixture;
using testing::TempDir;

// The change tables below address these models by position: 0 is a speech model, 1 and 3 are ready
// cleanup models, and 2 is a cleanup model that is not ready. A view of this state therefore lists
// the ids at 1 and 3.
AppState idle_state() {
  AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
  state.models = {
      Model{"moonshine-medium", "Moonshine", ModelKind::Asr, true, "installed", "", 1, false, true},
      Model{"qwen3-4b-instruct-2507", "Qwen3 4B", ModelKind::Cleanup, true, "installed", "", 2, false, true},
      Model{"lfm2.5-1.2b", "LFM", ModelKind::Cleanup, false, "not-installed", "", 3, true, false},
      Model{"ternary-bonsai-2-27b", "Bonsai", ModelKind::Cleanup, true, "installed", "", 4, false, true}};
  return state;
}

// The text form of a state, as the watcher gets it when app state is sent as text.
std::string event_text(const AppState& state) { return app_snapshot_to_json(state).value(); }

// A running title job whose cancel flag the test can read.
std::shared_ptr<std::atomic<bool>> start_title_job(TitleWorkerRecord& record) {
  // Each call installs a new flag, so a job cancelled in one round cannot make the next round
  // pass.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  **lock(record.job) = flag;
  return flag;
}

// Returns a copy made under the lock; empty means no view has been stored yet. The lock must be
// intact, since its result is used unchecked.
std::optional<TitleView> stored_view(TitleWorkerRecord& record) { return **lock(record.view); }

TEST(TitleState, ReadsTheFourMembersOfASnapshotAndBuildsTheView) {
  AppState state = idle_state();
  state.settings.notes_model = "ternary-bonsai-2-27b";
  state.settings.text_acceleration = TextAcceleration::Cpu;
  TitleState read = parse_title_state(event_text(state)).value();

  EXPECT_EQ(read.state, DictationState::Idle);
  EXPECT_FALSE(read.meeting_recording);
  EXPECT_EQ(read.settings, state.settings);
  EXPECT_EQ(read.models, state.models);

  TitleView view = title_view_from_state(read);
  // Of the four models only two ids remain, in list order: the speech model and the cleanup model
  // that is not ready drop out. The two true values are the automatic titles setting and idleness.
  EXPECT_EQ(view, (TitleView{"ternary-bonsai-2-27b",
                             {"qwen3-4b-instruct-2507", "ternary-bonsai-2-27b"},
                             true,
                             true,
                             TextAcceleration::Cpu}));
}

TEST(TitleState, IdleMeansNoDictationUnderWayAndNoMeetingRecording) {
  struct Case {
    DictationState state;
    bool meeting_recording;
    bool idle;
  };
  // Error counts as idle because no dictation is under way any more. The last case shows that a
  // meeting recording alone is enough to make an idle dictation state busy.
  for (const Case& c : {Case{DictationState::Idle, false, true}, Case{DictationState::Error, false, true},
                        Case{DictationState::Loading, false, false}, Case{DictationState::Listening, false, false},
                        Case{DictationState::Finishing, false, false}, Case{DictationState::Cleaning, false, false},
                        Case{DictationState::Idle, true, false}}) {
    // The model list is left empty, as idleness does not depend on it.
    TitleState state{c.state, c.meeting_recording, default_settings(), {}};
    EXPECT_EQ(title_view_from_state(state).idle, c.idle) << dictation_state_name(c.state);
  }
}

TEST(TitleState, AcceptsTheArrayFormOfTheRecordAndOfItsModels) {
  std::string settings = json::write_compact(settings_to_json(default_settings())).value();
  // Values are matched by position here: state, meeting recording, settings, models. Within the
  // model, 5 is the size in bytes, false is installable and true is removable.
  auto read = parse_title_state(R"(["cleaning",true,)" + settings +
                                R"(,[["m","M","cleanup",true,"installed","",5,false,true]]])");
  ASSERT_TRUE(read.has_value()) << read.error().reason;
  EXPECT_EQ(read->state, DictationState::Cleaning);
  EXPECT_TRUE(read->meeting_recording);
  ASSERT_EQ(read->models.size(), 1U);
  EXPECT_EQ(read->models[0], (Model{"m", "M", ModelKind::Cleanup, true, "installed", "", 5, false, true}));
}

TEST(TitleState, RefusesWhatIsNotAReadableSnapshot) {
  std::string settings = json::write_compact(settings_to_json(default_settings())).value();
  std::string model = R"({"id":"m","name":"M","kind":"cleanup","ready":true,"state":"installed","description":"",)"
                      R"("sizeBytes":5,"installable":false,"removable":true})";
  // Takes raw JSON for each value, so strings must arrive with their own quotes and a case can put
  // a wrong type anywhere. The audioLevel key is one the reader has no use for and must tolerate.
  auto snapshot = [&](std::string state, std::string recording, std::string settings_text, std::string models) {
    return R"({"audioLevel":0.5,"state":)" + state + R"(,"meetingRecording":)" + recording + R"(,"settings":)" +
           settings_text + R"(,"models":)" + models + "}";
  };
  // The control: the undamaged text reads well, so each case below is refused for its own fault
  // and not for one in the template.
  ASSERT_TRUE(parse_title_state(snapshot(R"("idle")", "false", settings, "[" + model + "]")).has_value());

  struct Case {
    const char* name;
    std::string text;
  };
  std::string model_without_ready = model;
  // 13 is the length of the key, its value and the comma after it, so the object stays well formed
  // without them.
  model_without_ready.replace(model_without_ready.find(R"("ready":true,)"), 13, "");
  std::string settings_twice = settings;
  // Position 1 is just after the opening brace. The added key comes before the one the settings
  // already have.
  settings_twice.insert(1, R"("hotkey":"Alt+D",)");
  // All but the last two cases are well-formed JSON, so it is the reading of the members that has
  // to refuse them.
  const Case cases[] = {
      {"unknown state name", snapshot(R"("recording")", "false", settings, "[]")},
      {"state in other case", snapshot(R"("Idle")", "false", settings, "[]")},
      {"state null", snapshot("null", "false", settings, "[]")},
      {"recording not a boolean", snapshot(R"("idle")", "1", settings, "[]")},
      {"settings with a wrong type", snapshot(R"("idle")", "false", R"({"hotkey":5})", "[]")},
      {"settings key given twice", snapshot(R"("idle")", "false", settings_twice, "[]")},
      {"models not an array", snapshot(R"("idle")", "false", settings, "{}")},
      {"model of an unknown kind",
       snapshot(
           R"("idle")", "false", settings,
           "[" +
               std::string(
                   R"({"id":"m","name":"M","kind":"text","ready":true,"state":"","description":"","sizeBytes":5,"installable":false,"removable":true})") +
               "]")},
      {"model missing a key", snapshot(R"("idle")", "false", settings, "[" + model_without_ready + "]")},
      {"model array too short", snapshot(R"("idle")", "false", settings, R"([["m","M","asr"]])")},
      {"missing models", R"({"state":"idle","meetingRecording":false,"settings":)" + settings + "}"},
      {"array of three members", R"(["idle",false,)" + settings + "]"},
      {"not an object", R"("idle")"},
      {"not JSON", "{\"state\":"},
      {"trailing text", snapshot(R"("idle")", "false", settings, "[]") + "x"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_title_state(c.text).has_value()) << c.name;
}

TEST(TitleWatch, BusyStateInterruptsTheRunningJobOnEveryEvent) {
  TitleWorkerRecord record;
  AppState state = idle_state();
  state.state = DictationState::Listening;
  // The second event differs from the first only in audio level, so its view is the same. The new
  // job must be cancelled all the same: interrupting does not wait for a changed view.
  for (int event = 0; event < 2; ++event) {
    auto job = start_title_job(record);
    state.audio_level = 0.1F * static_cast<float>(event);
    watch_app_state_for_titles(record, event_text(state));
    EXPECT_TRUE(job->load()) << event;
  }
  ASSERT_TRUE(stored_view(record));
  EXPECT_FALSE(stored_view(record)->idle);
}

TEST(TitleWatch, TurningAutomaticTitlesOffInterruptsEvenWhileIdle) {
  TitleWorkerRecord record;
  auto job = start_title_job(record);
  AppState state = idle_state();
  watch_app_state_for_titles(record, event_text(state));
  // Idle with automatic titles on leaves the job alone, so the cancellation below can only come
  // from the setting.
  EXPECT_FALSE(job->load());

  state.settings.auto_meeting_titles = false;
  watch_app_state_for_titles(record, event_text(state));
  EXPECT_TRUE(job->load());
  EXPECT_FALSE(stored_view(record)->auto_meeting_titles);
}

TEST(TitleWatch, WakesTheWorkerOnlyWhenTheViewChanges) {
  TitleWorkerRecord record;
  AppState state = idle_state();
  watch_app_state_for_titles(record, event_text(state));
  // Going from no view to a first view counts as a change. Taking the wakeup here clears it for
  // the checks that follow.
  EXPECT_TRUE(take_title_wakeup(record.wakeup));

  // Fields outside the view: at most one wake (here none, the view was stored already).
  state.audio_level = 0.7F;
  state.output_text = "a newer result";
  watch_app_state_for_titles(record, event_text(state));
  state.audio_level = 0.2F;
  watch_app_state_for_titles(record, event_text(state));
  EXPECT_FALSE(take_title_wakeup(record.wakeup));

  struct Change {
    const char* name;
    std::function<void(AppState&)> apply;
  };
  // The changes pile up on one state, so each must alter the view its predecessor left. Order
  // matters: "dictation started" turns idle off, "dictation failed" turns it on again, and the
  // meeting recording turns it off once more. With the failure first, idle would stay true and
  // nothing would ring.
  const Change changes[] = {
      {"order of ready cleanup models", [](AppState& s) { std::swap(s.models[1], s.models[3]); }},
      {"a cleanup model became ready", [](AppState& s) { s.models[2].ready = true; }},
      {"notes model", [](AppState& s) { s.settings.notes_model = "lfm2.5-1.2b"; }},
      {"text acceleration", [](AppState& s) { s.settings.text_acceleration = TextAcceleration::Cpu; }},
      {"dictation started", [](AppState& s) { s.state = DictationState::Loading; }},
      {"dictation failed", [](AppState& s) { s.state = DictationState::Error; }},
      {"meeting recording", [](AppState& s) { s.meeting_recording = true; }},
  };
  for (const Change& change : changes) {
    change.apply(state);
    watch_app_state_for_titles(record, event_text(state));
    EXPECT_TRUE(take_title_wakeup(record.wakeup)) << change.name;
    // The stored view must equal one worked out afresh from the same text, so a wake with a stale
    // view fails too.
    EXPECT_EQ(stored_view(record), title_view_from_state(parse_title_state(event_text(state)).value())) << change.name;
  }
}

TEST(TitleWatch, SnapshotsLeaveTheViewTheirTextWouldLeave) {
  TitleWorkerRecord record;
  AppState state = idle_state();
  watch_app_snapshot_for_titles(record, state);
  EXPECT_TRUE(take_title_wakeup(record.wakeup));
  // The direct route from an AppState must end in the same view as writing it to text and parsing
  // that. The parsed text serves as the reference throughout this test.
  EXPECT_EQ(stored_view(record), title_view_from_state(parse_title_state(event_text(state)).value()));

  // The same view again, and fields outside it: no wake.
  watch_app_snapshot_for_titles(record, state);
  state.audio_level = 0.7F;
  state.output_text = "a newer result";
  state.models[0].ready = false;  // a speech model
  watch_app_snapshot_for_titles(record, state);
  EXPECT_FALSE(take_title_wakeup(record.wakeup));

  struct Change {
    const char* name;
    std::function<void(AppState&)> apply;
  };
  // These changes pile up as well. The ready ids go from two to three when position 2 becomes
  // ready, then the one moved to position 1 gains "-q8", and pop_back drops the last. This covers
  // equal-length lists with different ids as well as longer, shorter and empty ones.
  const Change changes[] = {
      {"order of ready cleanup models", [](AppState& s) { std::swap(s.models[1], s.models[3]); }},
      {"a cleanup model became ready", [](AppState& s) { s.models[2].ready = true; }},
      {"a ready cleanup model renamed", [](AppState& s) { s.models[1].id += "-q8"; }},
      {"a ready cleanup model removed", [](AppState& s) { s.models.pop_back(); }},
      {"a ready cleanup model added",
       [](AppState& s) {
         // Two ready ids are left at this point, so this makes three again, the last one new.
         s.models.push_back(Model{"gemma", "Gemma", ModelKind::Cleanup, true, "installed", "", 5, false, true});
       }},
      {"no ready cleanup model left", [](AppState& s) { s.models.clear(); }},
      {"notes model", [](AppState& s) { s.settings.notes_model = "lfm2.5-1.2b"; }},
      {"text acceleration", [](AppState& s) { s.settings.text_acceleration = TextAcceleration::Cpu; }},
      {"automatic titles off", [](AppState& s) { s.settings.auto_meeting_titles = false; }},
      {"dictation started", [](AppState& s) { s.state = DictationState::Loading; }},
      {"dictation failed", [](AppState& s) { s.state = DictationState::Error; }},
      {"meeting recording", [](AppState& s) { s.meeting_recording = true; }},
  };
  for (const Change& change : changes) {
    change.apply(state);
    watch_app_snapshot_for_titles(record, state);
    EXPECT_TRUE(take_title_wakeup(record.wakeup)) << change.name;
    EXPECT_EQ(stored_view(record), title_view_from_state(parse_title_state(event_text(state)).value())) << change.name;
    // The same snapshot a second time must stay silent, which shows that the view stored a moment
    // ago is the one compared against.
    watch_app_snapshot_for_titles(record, state);
    EXPECT_FALSE(take_title_wakeup(record.wakeup)) << change.name;
  }
}

TEST(TitleWatch, BusySnapshotsInterruptTheRunningJobOnEveryEvent) {
  TitleWorkerRecord record;
  AppState state = idle_state();
  state.state = DictationState::Finishing;
  for (int event = 0; event < 2; ++event) {
    auto job = start_title_job(record);
    watch_app_snapshot_for_titles(record, state);
    EXPECT_TRUE(job->load()) << event;
  }
  EXPECT_FALSE(stored_view(record)->idle);

  // Idle with automatic titles on: the job runs on.
  state.state = DictationState::Idle;
  // A new job is needed, since the flag of the previous one is already set.
  auto job = start_title_job(record);
  watch_app_snapshot_for_titles(record, state);
  EXPECT_FALSE(job->load());
  EXPECT_TRUE(stored_view(record)->idle);
}

TEST(TitleWatch, UnreadablePayloadLeavesTheViewAndTheJobAlone) {
  TitleWorkerRecord record;
  AppState state = idle_state();
  watch_app_state_for_titles(record, event_text(state));
  // Clears the wake of the first good event, so that a wake seen later could only come from the
  // bad payloads.
  ASSERT_TRUE(take_title_wakeup(record.wakeup));
  std::optional<TitleView> before = stored_view(record);
  auto job = start_title_job(record);

  std::string bad = event_text(state);
  // 14 is the length of the replaced text. The result is still valid JSON, but "paused" names no
  // dictation state; the next call covers text that is not JSON at all.
  bad.replace(bad.find(R"("state":"idle")"), 14, R"("state":"paused")");
  watch_app_state_for_titles(record, bad);
  watch_app_state_for_titles(record, "not json");

  EXPECT_EQ(stored_view(record), before);
  EXPECT_FALSE(take_title_wakeup(record.wakeup));
  EXPECT_FALSE(job->load());
}

TEST(TitleWatch, BrokenViewLockDropsTheEventButStillInterrupts) {
  TitleWorkerRecord record;
  // Only the lock of the view is broken. The one guarding the job still works, so the cancel flag
  // can be reached.
  poison(record.view);
  auto job = start_title_job(record);
  AppState state = idle_state();
  state.state = DictationState::Cleaning;
  watch_app_state_for_titles(record, event_text(state));
  // Whether to interrupt is decided from the event itself, so it works without the stored view. No
  // wake follows, because no new view could be stored.
  EXPECT_TRUE(job->load());
  EXPECT_FALSE(take_title_wakeup(record.wakeup));
}

TEST(TitleWatch, RegistersOnceAndHearsPublishedState) {
  TempDir folder;
  SnapshotFixture fixture(folder.path(), idle_state());
  RecordingEventSink recorder;
  auto record = std::make_shared<TitleWorkerRecord>();

  // Registering rings by itself, before any state is published. The missing view further down
  // confirms that no event caused it.
  EXPECT_TRUE(register_title_watch(recorder.sink(), record));
  EXPECT_TRUE(take_title_wakeup(record->wakeup));
  // A second registration on the same sink is refused and must not ring either.
  EXPECT_FALSE(register_title_watch(recorder.sink(), record));
  EXPECT_FALSE(take_title_wakeup(record->wakeup));
  EXPECT_FALSE(stored_view(*record));

  publish_app_state(fixture.sources(), recorder.sink());
  EXPECT_TRUE(take_title_wakeup(record->wakeup));
  ASSERT_TRUE(stored_view(*record));
  EXPECT_EQ(stored_view(*record)->ready_cleanup_model_ids,
            (std::vector<std::string>{"qwen3-4b-instruct-2507", "ternary-bonsai-2-27b"}));

  // One registration: an event that changes the view wakes the worker exactly once.
  auto job = start_title_job(*record);
  // The lock is held for this statement only and is free again before the state is published.
  lock_app_state(fixture.app_state).value()->state = DictationState::Listening;
  publish_app_state(fixture.sources(), recorder.sink());
  EXPECT_TRUE(job->load());
  EXPECT_TRUE(take_title_wakeup(record->wakeup));
  EXPECT_FALSE(take_title_wakeup(record->wakeup));
}

TEST(TitleWatch, RegisteredWatchAlsoReadsAppStateSentAsText) {
  RecordingEventSink recorder;
  auto record = std::make_shared<TitleWorkerRecord>();
  ASSERT_TRUE(register_title_watch(recorder.sink(), record));
  ASSERT_TRUE(take_title_wakeup(record->wakeup));

  AppState state = idle_state();
  state.settings.notes_model = "lfm2.5-1.2b";
  // Sends JSON text under the event name instead of publishing the state, so the watch has to
  // parse it.
  ASSERT_TRUE(shell::emit_event(recorder.sink(), "app-state", event_text(state)).has_value());
  EXPECT_TRUE(take_title_wakeup(record->wakeup));
  ASSERT_TRUE(stored_view(*record));
  EXPECT_EQ(stored_view(*record)->notes_model, "lfm2.5-1.2b");
}

TEST(TitleWakeup, RingsBeforeAWaitCountAsOne) {
  TitleWakeup wakeup;
  ManualClock manual = make_manual_clock();
  Clock clock = manual;
  ring_title_wakeup(wakeup);
  ring_title_wakeup(wakeup);
  // Without a deadline this returns only if a ring was kept. Both rings came before the wait, so
  // they must be remembered.
  EXPECT_TRUE(wait_for_title_wakeup(wakeup, clock, std::nullopt));

  // Starts as true, so the false expected below has to come from the wait. That wait running out
  // shows that the first one used up both rings.
  bool rung = true;
  std::thread waiter([&] { rung = wait_for_title_wakeup(wakeup, clock, now(clock) + std::chrono::seconds(30)); });
  // The thread works out its deadline from the clock itself. If the clock moved before that, the
  // deadline would lie 30 seconds past the new time and the join would hang.
  wait_for_waiters(manual, 1);
  // Moves exactly to the deadline, which must already count as run out.
  advance(manual, std::chrono::seconds(30));
  waiter.join();
  EXPECT_FALSE(rung);

  std::thread woken([&] { rung = wait_for_title_wakeup(wakeup, clock, now(clock) + std::chrono::seconds(30)); });
  wait_for_waiters(manual, 1);
  // The clock stands still this time, so only the ring can end the wait.
  ring_title_wakeup(wakeup);
  woken.join();
  EXPECT_TRUE(rung);
}

}  // namespace
}  // namespace murmlet
