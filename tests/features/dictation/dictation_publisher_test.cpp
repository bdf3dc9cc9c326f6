// The dictation publisher fed straight into its channel, on a runtime that start-up built, with a
// manual clock for the level throttle and the desktop's clipboard faked for the deliveries it
// starts (automatic paste off, so a delivery copies and closes the dictation at once).
#include "features/dictation/dictation_publisher.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation_history.h"
#include "dictation/learning.h"
#include "features/dictation/history_commands.h"
#include "lib/setup.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"
#include "store/settings.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/recognition_log.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// The engine session of the fixture's dictation. Its neighbours 6 and 8 serve as events of other
// dictations.
constexpr std::uint64_t kPublishedSession = 7;

// Every snapshot the application published and every history event, as the windows hear them.
// The listeners share it, as a delivery may still publish while the fixture is torn down.
struct Heard : std::enable_shared_from_this<Heard> {
  // Guards both lists: the listeners fill them on the publishing threads while the test thread
  // reads. Read them through the methods below, which return copies.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AppState> states;
  std::vector<std::string> history;

  // Needs an object already owned by a shared_ptr, or shared_from_this throws. Each listener keeps
  // its own reference, so the lists stay alive as long as a listener does.
  void listen(const shell::EventSink& sink) {
    shell::listen_snapshot_event(
        sink, std::string(kAppStateEvent), [](std::string_view) {},
        [self = shared_from_this()](const AppState& snapshot) {
          std::scoped_lock hold(self->mutex);
          self->states.push_back(snapshot);
          self->changed.notify_all();
        });
    shell::listen_event(sink, std::string(kDictationHistoryChangedEvent),
                        [self = shared_from_this()](std::string_view payload) {
                          std::scoped_lock hold(self->mutex);
                          self->history.emplace_back(payload);
                          self->changed.notify_all();
                        });
  }
  // Take this count before sending; the next publication is then number count + 1, even if it
  // arrives before the wait begins.
  std::size_t published() {
    std::scoped_lock hold(mutex);
    return states.size();
  }
  // Waits for the `count`-th snapshot; that snapshot, or none once the bound has passed.
  std::optional<AppState> snapshot(std::size_t count) {
    std::unique_lock hold(mutex);
    // Waits for at least `count` entries, so one that came early is not missed. Counting starts at
    // 1: `snapshot(1)` returns `states[0]`, and 0 would index before the list.
    if (!changed.wait_for(hold, testing::kThreadWaitBound, [&] { return states.size() >= count; })) return std::nullopt;
    return states[count - 1];
  }
  std::vector<std::string> history_events() {
    std::scoped_lock hold(mutex);
    return history;
  }
};

// The number of dictation busy tokens now held, read from the process-wide resource state. A
// counter that does not exist yet counts as 0.
std::uint64_t dictation_work() {
  auto state = lock_resource_state().value();
  const BusyCounter& counter = state->busy_counters[static_cast<std::size_t>(BusyKind::Dictation)];
  return counter ? counter->load() : 0;
}

// All but the two texts and the completeness is fixed, so the tests can compare records and traces
// with literals. The single warning, for example, is what a trace reports as
// `recognitionWarnings=1`.
DictationResult result_with(std::string raw, std::string published, bool incomplete = false) {
  return DictationResult{.raw = std::move(raw),
                         .published = std::move(published),
                         .recognition_warnings = {"quiet input"},
                         .asr_model = "moonshine-medium",
                         .publication_stage = "cleaned",
                         .cleanup_policy_version = "conservative-v1",
                         .cleanup_policy_id = "ab12",
                         .pre_model_text = "ship it on friday",
                         .guard_reason = std::nullopt,
                         .cleanup_status = "ok",
                         .incomplete = incomplete,
                         .session = kPublishedSession};
}

// Each test writes the control slot and the application state, sends events into the channel and
// lets the publisher's own thread handle them. What comes out is seen through `heard`, the saved
// records and the fake clipboard. As the thread works alongside the test, a check must first wait
// for a snapshot, for the end of the dictation or for `close()`.
struct Publisher : testing::RuntimeFixture {
  testing::FakeClipboard clipboard;
  ManualClock clock = make_manual_clock();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::optional<Sender<DictationEvent>> sender;
  std::thread thread;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal failure returns only from the base set-up, so without this check the code below
    // would go on with a runtime that may not exist.
    if (HasFatalFailure()) return;
    Settings settings = default_settings();
    settings.auto_paste = false;
    settings.audio_cues = false;
    settings.cursor_indicator = false;
    settings.asr_model = "moonshine-medium";
    use_settings(settings);
    // Listening starts before the thread does, so no publication can be missed.
    heard->listen(shell::event_sink(shell.app()));
    auto [events_in, events_out] = make_channel<DictationEvent>();
    sender = std::move(events_in);
    // The lambda is mutable so that the context, which owns the receiving end, can be moved out of
    // it into the publisher.
    thread = std::thread([context = DictationPublisherContext{
                              .events = std::move(events_out), .runtime = runtime, .clock = clock}]() mutable {
      run_dictation_publisher(std::move(context));
    });
    begin_dictation_record();
  }
  void TearDown() override { close(); }

  // Every event sent so far is handled once the thread has ended.
  void close() {
    // Dropping the fixture's sender closes the channel; the thread handles what is still queued
    // and then returns. A second call does nothing, so a test may close early and leave the rest
    // to TearDown. Nothing can be sent afterwards, as the sender is gone.
    sender.reset();
    if (thread.joinable()) thread.join();
  }

  // Changes the store and the running state together, as a saved setting would. A failed assertion
  // leaves only this helper, before the state is touched.
  void use_settings(const Settings& settings) {
    ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
    lock(runtime->app_state).value()->settings = clone_settings(settings);
  }

  // Dictation kSession as begin_dictation leaves it: loading, active, holding its busy token, with
  // the privacy revision of its start.
  void begin_dictation_record() {
    {
      // The slot is released at the end of this block, before the state is locked, so the two
      // locks are not held together. Resetting the slot first gives up a token left by an earlier
      // round, and the count is then one again.
      auto slot = lock(runtime->dictation.slot).value();
      *slot = DictationSlot{};
      slot->session_active = true;
      slot->engine_session = kPublishedSession;
      slot->busy.emplace(begin_busy_work(BusyKind::Dictation).value());
      // At the save this number is compared with the store's current one. A difference means that
      // the privacy setting was changed while the dictation ran, and the result is not kept.
      slot->do_not_save_revision_at_start = runtime->store.do_not_save_revision->load();
    }
    auto state = lock(runtime->app_state).value();
    clear_dictation_result(*state);
    state->state = DictationState::Loading;
    state->session_id = kPublishedSession;
    // Differs from the engine session 7 on purpose: the two are separate fields, and an ending has
    // to clear both.
    state->running_session_id = 3;
    state->tab_visible = true;
    // Starts collapsed so that a failure can be seen to expand it.
    state->tab_expanded = false;
  }

  void send(DictationEvent event) { ASSERT_TRUE(sender->send(std::move(event))); }
  // Sends `event` and waits for the snapshot it publishes.
  AppState send_and_see(DictationEvent event) {
    // Counted before the send, because the publisher may publish before the next line runs.
    const std::size_t before = heard->published();
    send(std::move(event));
    std::optional<AppState> seen = heard->snapshot(before + 1);
    EXPECT_TRUE(seen.has_value()) << "nothing was published";
    // An empty state stands in when nothing came, so the caller's checks still run and report.
    return seen.value_or(AppState{});
  }

  // Copies the state while the lock is held, so the result does not change under the test.
  AppState state() { return **lock(runtime->app_state); }
  // The lock ends with the return, so the reference is unguarded. Use it only before an event is
  // sent or after the dictation has ended, when the publisher has no work on the slot.
  DictationSlot& control_unlocked() { return **lock(runtime->dictation.slot); }
  bool dictation_active() { return lock(runtime->dictation.slot).value()->session_active; }

  std::vector<fs::path> saved_records() {
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(data_root(runtime->store) / "dictations")) {
      if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
    return records;
  }
  std::optional<std::string> latest_id() { return **lock(runtime->dictation.latest_id); }

  // Hands over the finished dictation and waits until its delivery has ended it.
  void finish(DictationResult result) {
    send(DictationFinished{.session = kPublishedSession, .result = std::move(result)});
    // The end of the dictation is the sign to wait for, not a snapshot: one publication does not
    // show that the copy and the clean-up after it are done.
    ASSERT_TRUE(eventually([&] { return !dictation_active(); })) << "the delivery did not end the dictation";
  }
};

// At most one level is applied in 100 ms, and the value is kept between 0 and 1. The first needs
// no wait. A skipped level does not restart the interval: 0.5 is dropped at 90 ms, and 10 ms later
// the next is accepted, 100 ms after the last one applied.
TEST_F(Publisher, LevelsAreAppliedAtMostEvery100MillisecondsOfTheControlRecordsClock) {
  // Interim text moves the dictation from Loading to Listening, so the levels arrive in the state
  // in which they are normally sent.
  send_and_see(DictationInterim{.session = kPublishedSession, .text = "ship"});
  EXPECT_EQ(send_and_see(DictationLevel{.session = kPublishedSession, .level = 0.25f}).audio_level, 0.25f);
  advance(clock, 100ms);
  EXPECT_EQ(send_and_see(DictationLevel{.session = kPublishedSession, .level = 1.75f}).audio_level, 1.0f);
  advance(clock, 90ms);
  const std::size_t before = heard->published();
  send(DictationLevel{.session = kPublishedSession, .level = 0.5f});
  // A preview behind it shows that it has been handled: skipped, without a publication.
  AppState after = send_and_see(DictationPreview{.session = kPublishedSession, .text = "ship it"});
  // One publication for two events: it belongs to the preview, so the level was dropped silently.
  EXPECT_EQ(heard->published(), before + 1);
  EXPECT_EQ(after.audio_level, 1.0f);
  EXPECT_EQ(after.preview_text, "ship it");
  advance(clock, 10ms);
  EXPECT_EQ(send_and_see(DictationLevel{.session = kPublishedSession, .level = -0.5f}).audio_level, 0.0f);
  advance(clock, 100ms);
  // Comparisons with NaN are false, so a plain clamp would pass it through to the windows; it has
  // to become 0.
  EXPECT_EQ(send_and_see(DictationLevel{.session = kPublishedSession, .level = std::nanf("")}).audio_level, 0.0f);
}

TEST_F(Publisher, EachProgressEventMovesTheStateAsItsKindSays) {
  struct Step {
    std::string name;
    DictationEvent event;
    DictationState state;
  };
  // The order matters, since each step starts from the state the one before left. The "loading"
  // stage keeps Loading and another stage means Listening. After the stop, neither a stage,
  // interim text nor a new start may move the state back from Finishing.
  const std::vector<Step> steps = {
      {"start", DictationStarted{kPublishedSession}, DictationState::Loading},
      {"the loading stage", DictationPhase{kPublishedSession, "loading", 12}, DictationState::Loading},
      {"another stage", DictationPhase{kPublishedSession, "waiting-for-worker", 40}, DictationState::Listening},
      {"interim text", DictationInterim{kPublishedSession, "ship it"}, DictationState::Listening},
      {"stop", DictationStopRequested{kPublishedSession}, DictationState::Finishing},
      {"a stage after the stop", DictationPhase{kPublishedSession, "loading", 80}, DictationState::Finishing},
      {"interim text after the stop", DictationInterim{kPublishedSession, "ship it on"}, DictationState::Finishing},
      {"a start after the stop", DictationStarted{kPublishedSession}, DictationState::Finishing},
      {"cleaning", DictationCleaning{kPublishedSession, "ship it on friday"}, DictationState::Cleaning},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Also requires a publication for each step, including those that leave the state as it was.
    EXPECT_EQ(send_and_see(step.event).state, step.state);
  }
  const AppState cleaning = state();
  // The cleaning event carries the full recognised text, which replaces the shorter interim text
  // in all three fields until the cleaned version arrives.
  EXPECT_EQ(cleaning.original_text, "ship it on friday");
  EXPECT_EQ(cleaning.output_text, "ship it on friday");
  EXPECT_EQ(cleaning.interim_text, "ship it on friday");
  EXPECT_EQ(cleaning.recognition_progress, std::nullopt);

  // While cleaning, neither a stage nor a level nor a preview changes anything or publishes.
  const std::size_t before = heard->published();
  send(DictationPhase{kPublishedSession, "loading", 90});
  // No level was sent earlier in this test, so the state drops this one and not the throttle.
  send(DictationLevel{kPublishedSession, 0.5f});
  send(DictationPreview{kPublishedSession, "late"});
  // Silence cannot be waited for. Closing drains the queue, after which an unchanged count proves
  // that the three events published nothing.
  close();
  EXPECT_EQ(heard->published(), before);
  EXPECT_EQ(state().state, DictationState::Cleaning);
  EXPECT_EQ(state().preview_text, "");
}

// What was heard is not thrown away with the failure: it becomes both the original and the output
// text, marked incomplete, with the failure as its warning. Text of spaces and line breaks alone
// counts as nothing heard, and then only the error is shown.
TEST_F(Publisher, AFailureKeepsANonBlankInterimTextAsAnIncompleteResult) {
  struct Case {
    std::string name;
    std::string interim;
    std::string failure;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"heard text", "ship it on", "Recognition worker disconnected.", true},
      {"blank interim text", " \n", "Memory unavailable: 2 GB needed.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure ends the dictation and clears its session, so each round needs a new one.
    begin_dictation_record();
    send_and_see(DictationInterim{kPublishedSession, c.interim});
    AppState failed = send_and_see(DictationFailure{kPublishedSession, c.failure});
    EXPECT_EQ(failed.state, DictationState::Error);
    EXPECT_EQ(failed.error, c.failure);
    EXPECT_TRUE(failed.tab_expanded);
    EXPECT_EQ(failed.session_id, std::nullopt);
    EXPECT_EQ(failed.running_session_id, std::nullopt);
    EXPECT_EQ(failed.audio_level, 0.0f);
    if (c.kept) {
      EXPECT_EQ(failed.original_text, c.interim);
      EXPECT_EQ(failed.output_text, c.interim);
      EXPECT_EQ(failed.result_session_id, kPublishedSession);
      EXPECT_EQ(failed.recognition_completeness, RecognitionCompleteness::Incomplete);
      EXPECT_EQ(failed.recognition_warnings, std::vector<std::string>{c.failure});
      EXPECT_EQ(failed.delivery_notice, "Recognition incomplete. Review the text before copying it.");
    } else {
      EXPECT_EQ(failed.original_text, "");
      EXPECT_EQ(failed.result_session_id, std::nullopt);
      EXPECT_EQ(failed.delivery_notice, std::nullopt);
    }
    // There is no wait here: the slot and its busy token must already be given up when the
    // failure's snapshot goes out.
    const DictationSlot& control = control_unlocked();
    EXPECT_FALSE(control.session_active);
    EXPECT_FALSE(control.busy.has_value());
    EXPECT_EQ(dictation_work(), 0u);
    // Nothing is saved and nothing reaches the clipboard.
    EXPECT_TRUE(saved_records().empty());
    EXPECT_TRUE(clipboard.texts().empty());
  }
}

// Unlike a failure, a cancellation discards the interim text and shows no error. Once the slot is
// inactive, even events with the right session number are dropped.
TEST_F(Publisher, ACancellationEndsTheDictationAndLaterEventsOfItChangeNothing) {
  send_and_see(DictationInterim{kPublishedSession, "ship it"});
  send_and_see(DictationLevel{kPublishedSession, 0.5f});
  AppState cancelled = send_and_see(DictationCancelled{kPublishedSession});
  EXPECT_EQ(cancelled.state, DictationState::Idle);
  EXPECT_EQ(cancelled.audio_level, 0.0f);
  EXPECT_EQ(cancelled.interim_text, "");
  EXPECT_EQ(cancelled.original_text, "");
  EXPECT_EQ(cancelled.session_id, std::nullopt);
  EXPECT_EQ(cancelled.running_session_id, std::nullopt);
  EXPECT_FALSE(dictation_active());
  EXPECT_EQ(dictation_work(), 0u);

  const std::size_t before = heard->published();
  // Well past the 100 ms throttle, so the level that follows can only be dropped because its
  // dictation is over.
  advance(clock, 1s);
  send(DictationLevel{kPublishedSession, 0.9f});
  send(DictationFinished{.session = kPublishedSession, .result = result_with("late", "Late.")});
  send(DictationFailure{kPublishedSession, "late"});
  close();
  EXPECT_EQ(heard->published(), before);
  EXPECT_EQ(state().audio_level, 0.0f);
  EXPECT_EQ(state().state, DictationState::Idle);
  EXPECT_TRUE(saved_records().empty());
}

TEST_F(Publisher, EventsOfAnotherDictationOrDuringADeliveryAreDropped) {
  const std::size_t before = heard->published();
  // Sessions 8 and 6 against the running 7. Neither publishes, so the stop request sent behind
  // them must produce the first new snapshot.
  send(DictationInterim{kPublishedSession + 1, "older"});
  send(DictationCancelled{kPublishedSession - 1});
  send_and_see(DictationStopRequested{kPublishedSession});
  EXPECT_EQ(heard->published(), before + 1);
  EXPECT_EQ(state().interim_text, "");
  EXPECT_TRUE(dictation_active());

  // Marks a delivery as under way. From here the delivery ends the dictation, so a late failure or
  // cancellation must leave the slot active and the state at Finishing.
  lock(runtime->dictation.slot).value()->final_text_copying = true;
  send(DictationFailure{kPublishedSession, "late failure"});
  send(DictationCancelled{kPublishedSession});
  close();
  EXPECT_EQ(state().state, DictationState::Finishing);
  EXPECT_TRUE(dictation_active());
}

TEST_F(Publisher, AResultIsShownSavedAnnouncedAndDelivered) {
  {
    // Set so that the last check of this test can show the target leaving the slot.
    auto slot = lock(runtime->dictation.slot).value();
    slot->target_captured = true;
    slot->target_pid = 4242;
  }
  send_and_see(DictationInterim{kPublishedSession, "ship it on friday"});
  finish(result_with("ship it on friday", "Ship it on Friday."));

  const std::vector<fs::path> records = saved_records();
  ASSERT_EQ(records.size(), 1u);
  // The file is named after the record's id, so its stem is enough to read it back.
  const std::string id = records[0].stem().string();
  const DictationRecord record = read_dictation_record(runtime->store, id).value();
  EXPECT_TRUE(parse_rfc3339_instant(record.created_at).has_value()) << record.created_at;
  // Compares the file as text, so key order, indentation and the explicit nulls are part of what
  // is checked. The id and the time differ on each run and are taken from the record itself;
  // doubled braces are how fmt writes a single one.
  EXPECT_EQ(testing::read_file(records[0]), fmt::format(R"({{
  "id": "{}",
  "createdAt": "{}",
  "raw": "ship it on friday",
  "published": "Ship it on Friday.",
  "targetApp": null,
  "preModelText": "ship it on friday",
  "publicationStage": "cleaned",
  "guardReason": null,
  "cleanupStatus": "ok",
  "recognitionCompleteness": "complete",
  "recognitionWarnings": [
    "quiet input"
  ]
}})",
                                                        id, record.created_at));
  EXPECT_EQ(latest_id(), id);
  // The payload is a JSON string, hence the quotes around the id, and one save sends one event.
  EXPECT_EQ(heard->history_events(), std::vector<std::string>{"\"" + id + "\""});

  const AppState shown = state();
  EXPECT_EQ(shown.state, DictationState::Idle);
  EXPECT_EQ(shown.original_text, "ship it on friday");
  EXPECT_EQ(shown.output_text, "Ship it on Friday.");
  EXPECT_EQ(shown.interim_text, "");
  EXPECT_EQ(shown.pre_model_text, "ship it on friday");
  EXPECT_EQ(shown.publication_stage, "cleaned");
  EXPECT_EQ(shown.cleanup_status, "ok");
  EXPECT_EQ(shown.result_session_id, kPublishedSession);
  EXPECT_EQ(shown.recognition_completeness, RecognitionCompleteness::Complete);
  EXPECT_EQ(shown.recognition_warnings, std::vector<std::string>{"quiet input"});
  EXPECT_EQ(shown.delivery_notice, "Text ready");
  EXPECT_TRUE(shown.can_copy_last);
  EXPECT_EQ(clipboard.texts(), std::vector<std::string>{"Ship it on Friday."});
  // A missing trace becomes empty text, so the check below fails with a message instead of an
  // exception.
  const std::string trace = lock(runtime->dictation.last_delivery_trace).value()->value_or("");
  // Automatic paste is off in the fixture's settings, which is the reason the trace gives.
  EXPECT_TRUE(trace.starts_with("code=disabled ")) << trace;
  // The tail is built from the result: `ab12` is its policy id, and 1 is the number of its
  // warnings.
  EXPECT_TRUE(
      trace.ends_with(" | cleanupPolicyVersion=conservative-v1 cleanupPolicyHash=ab12 "
                      "recognitionCompleteness=complete recognitionWarnings=1"))
      << trace;
  EXPECT_EQ(dictation_work(), 0u);
  // The target went with the job: the control record keeps none.
  EXPECT_FALSE(control_unlocked().target_captured);
}

// A result is kept if either text has something other than white space, or if it is incomplete. An
// empty incomplete result is therefore saved, while a complete one of only a space and a tab is
// not, and sends no history event.
TEST_F(Publisher, OnlyAResultWithSomethingToKeepIsSaved) {
  struct Case {
    std::string name;
    std::string raw;
    std::string published;
    bool incomplete;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"complete and blank", " ", "\t", false, false},
      {"complete with raw text only", "ship", " ", false, true},
      {"incomplete and empty", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& record : saved_records()) fs::remove(record);
    // Records are deleted between rounds, but the events heard stay in the list, so the check is
    // on the increase.
    const std::size_t events = heard->history_events().size();
    begin_dictation_record();
    finish(result_with(c.raw, c.published, c.incomplete));
    EXPECT_EQ(saved_records().size(), c.saved ? 1u : 0u);
    EXPECT_EQ(heard->history_events().size(), events + (c.saved ? 1 : 0));
    // The loop does not clear the latest id itself; the row without a record runs first, while
    // none has been set.
    EXPECT_EQ(latest_id().has_value(), c.saved);
    EXPECT_EQ(state().error, std::nullopt);
  }
}

TEST_F(Publisher, ASaveThatFailsIsTheMessageAndTheTextIsStillDelivered) {
  struct Case {
    std::string name;
    DictationResult result;
    std::string message;
  };
  // One byte over the limit, the shortest text that must be refused.
  std::string huge(kTextFieldCapBytes + 1, 'a');
  const std::vector<Case> cases = {
      {"raw text with a NUL", result_with(std::string("ship\0it", 7), "Ship it."),
       "Raw dictation exceeds the 2 MiB text limit or contains a null character."},
      {"published text over the limit", result_with("ship", huge),
       "Published dictation exceeds the 2 MiB text limit or contains a null character."},
      {"pre-model text over the limit",
       [&] {
         DictationResult result = result_with("ship", "Ship.");
         result.pre_model_text = huge;
         return result;
       }(),
       "Original cleanup text exceeds the 2 MiB text limit or contains a null character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_dictation_record();
    // Rounds share one clipboard. Each must add exactly one text, and its last entry must be the
    // published text, even where that text was itself too large to save.
    const std::size_t copies = clipboard.texts().size();
    finish(c.result);
    EXPECT_TRUE(saved_records().empty());
    EXPECT_EQ(latest_id(), std::nullopt);
    // The refusal is still the message after the delivery has ended, so the delivery must not
    // clear it.
    EXPECT_EQ(state().error, c.message);
    ASSERT_EQ(clipboard.texts().size(), copies + 1);
    EXPECT_EQ(clipboard.texts().back(), c.result.published);
  }
  EXPECT_TRUE(heard->history_events().empty());
}

// Each row does something between the start of a dictation and its result. Changes to other stored
// data or settings must not count; only a change of `doNotSaveDictations` moves the revision taken
// at the start.
TEST_F(Publisher, OnlyAChangeOfDoNotSaveDictationsDuringTheDictationKeepsItsResultOut) {
  struct Case {
    std::string name;
    // Runs on the test thread after the interim text has been published, while the publisher waits
    // for its next event.
    std::function<void(Publisher&)> meanwhile;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Publisher&) {}, true},
      {"learned memory saved",
       [](Publisher& p) {
         LearnedEntry entry{
             .kind = LearnedEntryKind::Canonical, .text = "OpenAI", .source_type = "manual", .user_pinned = true};
         ASSERT_TRUE(save_learning(p.runtime->store, {entry}).has_value());
       },
       true},
      {"learned memory reset", [](Publisher& p) { ASSERT_TRUE(reset_learning(p.runtime->store, true).has_value()); },
       true},
      {"an older dictation deleted",
       [](Publisher& p) {
         // A real record is written and then deleted, so the count afterwards covers the new
         // dictation alone.
         DictationRecord older{.id = "older", .created_at = "2026-01-05T09:03:07Z", .raw = "r", .published = "p"};
         ASSERT_TRUE(write_dictation_record(p.runtime->store, dictation_record_path(p.runtime->store, "older"), older)
                         .has_value());
         ASSERT_TRUE(delete_dictation(shell::event_sink(p.shell.app()), *p.runtime, "older", true).has_value());
       },
       true},
      {"learning from corrections turned off",
       [](Publisher& p) {
         Settings settings = clone_settings(p.state().settings);
         settings.learn_from_corrections = !settings.learn_from_corrections;
         p.use_settings(settings);
       },
       true},
      {"doNotSaveDictations turned on and off again",
       [](Publisher& p) {
         Settings settings = clone_settings(p.state().settings);
         // The setting ends as it began, so reading it at the save would show nothing. The changed
         // revision is what keeps the result out.
         settings.do_not_save_dictations = true;
         p.use_settings(settings);
         settings.do_not_save_dictations = false;
         p.use_settings(settings);
       },
       false},
      {"doNotSaveDictations turned on",
       [](Publisher& p) {
         Settings settings = clone_settings(p.state().settings);
         // This row leaves the setting on, so it has to stay last: a row after it would start with
         // saving already turned off.
         settings.do_not_save_dictations = true;
         p.use_settings(settings);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& record : saved_records()) fs::remove(record);
    // Takes the revision anew, so changes made in earlier rounds do not count against this one.
    begin_dictation_record();
    send_and_see(DictationInterim{kPublishedSession, "ship it"});
    c.meanwhile(*this);
    // An assertion inside `meanwhile` leaves only the lambda, so the test has to stop itself.
    if (HasFatalFailure()) return;
    finish(result_with("ship it", "Ship it."));
    EXPECT_EQ(saved_records().size(), c.saved ? 1u : 0u);
    EXPECT_EQ(state().error, std::nullopt);
    // Delivered either way.
    EXPECT_EQ(clipboard.texts().back(), "Ship it.");
  }
}

TEST_F(Publisher, TheDoNotSaveCopyOfTheStartOrTheSettingNowKeepTheResultOut) {
  // Set before an event is sent. The settings and the revision are untouched, so this copy alone
  // must prevent the save.
  control_unlocked().do_not_save = true;
  finish(result_with("ship it", "Ship it."));
  EXPECT_TRUE(saved_records().empty());

  // Turned on after the copy of the start was taken but before its revision was: the re-read at
  // the save still sees it.
  Settings settings = clone_settings(state().settings);
  settings.do_not_save_dictations = true;
  // Written to the store but not to the running state. The new record then takes a revision that
  // already includes the change, and its copy in the slot is off, so only a look at the stored
  // setting can find it.
  ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
  begin_dictation_record();
  finish(result_with("ship it", "Ship it."));
  EXPECT_TRUE(saved_records().empty());
  // Both results were copied: the setting governs the history, not the delivery.
  EXPECT_EQ(clipboard.texts().size(), 2u);
}

TEST_F(Publisher, ABrokenControlLockBecomesTheMessageAndTheEventIsDropped) {
  try {
    // The exception leaves the block while the lock is held, which marks the lock as broken; later
    // attempts to take it return an error. Nothing below may therefore use the slot. The
    // application state has its own lock and can still carry the message.
    auto held = lock(runtime->dictation.slot).value();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
  AppState seen = send_and_see(DictationInterim{kPublishedSession, "ship"});
  EXPECT_EQ(seen.error, "An operation was interrupted. Restart Murmlet before continuing.");
  EXPECT_EQ(seen.interim_text, "");
  EXPECT_EQ(seen.state, DictationState::Loading);
}

TEST_F(Publisher, EventsAreDroppedOnceTheRuntimeIsGoneAndTheThreadEndsWithItsSenders) {
  // A runtime of its own that only this test keeps, on the same application.
  fs::create_directories(temp / "lonely");
  // Has its own store and state, but is attached to the fixture's application on the next line, so
  // `heard` receives its snapshots too.
  auto lonely =
      std::make_shared<Runtime>(make_data_store(fs::canonical(temp / "lonely")),
                                initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
  **lock(lonely->application) = shell::weaken(shell.app());
  {
    auto slot = lock(lonely->dictation.slot).value();
    slot->session_active = true;
    slot->engine_session = kPublishedSession;
  }
  auto [events_in, events_out] = make_channel<DictationEvent>();
  // A second publisher with its own channel and thread; the fixture's publisher stays idle and
  // adds nothing to the count.
  std::thread other([context = DictationPublisherContext{
                         .events = std::move(events_out), .runtime = lonely, .clock = clock}]() mutable {
    run_dictation_publisher(std::move(context));
  });
  const std::size_t before = heard->published();
  ASSERT_TRUE(events_in.send(DictationInterim{kPublishedSession, "heard while it lives"}));
  std::optional<AppState> seen = heard->snapshot(before + 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->interim_text, "heard while it lives");

  std::weak_ptr<Runtime> weak = lonely;
  // Gives up the test's reference. The wait below is needed because the snapshot can arrive while
  // the publisher still holds the runtime for the end of that event.
  lonely.reset();
  // The publisher holds it only while it handles an event.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // The send still succeeds, since the thread keeps the receiving end. The event is taken and
  // dropped, as there is no runtime left to apply it to.
  ASSERT_TRUE(events_in.send(DictationInterim{kPublishedSession, "nobody hears this"}));
  { Sender<DictationEvent> last = std::move(events_in); }
  // Returns only once the thread has ended, which must follow from the last sender being gone, as
  // the runtime already was.
  other.join();
  EXPECT_EQ(heard->published(), before + 1);
}

// The recognition log is installed once per process: the failures are published in a child.
MURMLET_CHILD_TEST(PublisherTraces, AFailureIsLoggedAsAMemoryRefusalOrAsADictationError) {
  // Declared first and so destroyed last: the folder outlives the runtime and the shell that may
  // still write to the log.
  testing::TempDir log_folder;
  install_recognition_diagnostics(log_folder.path());
  testing::FreshFolders folders;
  testing::RunningShell shell;
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  attach_runtime(shell.app(), *runtime);
  lock((*runtime)->app_state).value()->settings.asr_model = "moonshine-medium";
  auto [events_in, events_out] = make_channel<DictationEvent>();
  std::thread publisher(
      [context = DictationPublisherContext{.events = std::move(events_out), .runtime = *runtime}]() mutable {
        run_dictation_publisher(std::move(context));
      });
  // The two rounds differ in session and text, and the wording decides the event: "Memory
  // unavailable" is logged as `dictation-memory-denied`, the other as `dictation-error`.
  for (const auto& [session, text] : {std::pair<std::uint64_t, std::string>{7, "Recognition worker disconnected."},
                                      {8, "Memory unavailable: 2 GB needed."}}) {
    {
      auto slot = lock((*runtime)->dictation.slot).value();
      slot->session_active = true;
      slot->engine_session = session;
    }
    EXPECT_TRUE(events_in.send(DictationFailure{session, text}));
    // Without this wait the next round could put session 8 into the slot before the failure of
    // session 7 was handled, and that failure would be dropped as belonging to another dictation.
    EXPECT_TRUE(eventually([&] { return !lock((*runtime)->dictation.slot).value()->session_active; }));
  }
  { Sender<DictationEvent> last = std::move(events_in); }
  // Joined before the log is read, so both failures have been handled by then.
  publisher.join();

  std::vector<std::tuple<std::string, std::string, std::uint64_t>> failures;  // event, model, session
  for (const json::Value& entry : testing::recognition_log_entries(log_folder.path())) {
    const std::string event = entry["event"].get<std::string>();
    // Other parts of the runtime may log here as well, so only the dictation entries are compared,
    // in the order written.
    if (event.starts_with("dictation-")) {
      failures.emplace_back(event, entry["model"].get<std::string>(), entry["session"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(failures,
            (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                {"dictation-error", "moonshine-medium", 7}, {"dictation-memory-denied", "moonshine-medium", 8}}));
}

}  // namespace
}  // namespace murmlet
