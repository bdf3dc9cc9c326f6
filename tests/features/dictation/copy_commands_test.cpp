/*
 * Sends the copy commands through their dispatchers and the tray's task, and checks the text that
 * reaches a fake clipboard, the answer, and what stays held afterwards. The fixture first builds a
 * state in which copying works; a table row then changes one part of it and sends one command.
 * Three shared things show whether a copy has cleaned up: the slot's final_text_copying flag, the
 * clipboard lock and the dictation busy counter. Rows in a fixture test share one runtime, so
 * reset() has to run before the row's own change. The tray task gives no answer, so its tests read
 * the outcome from the app state's error.
 */
#include "features/dictation/copy_commands.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "shell/async_runtime.h"
#include "shell/clipboard_writer.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/running_shell.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;
using testing::ScopedEnv;
using testing::startup_runtime_in;
using testing::state_of;
using testing::TempDir;

// The result id that reset() puts in the state. The expected trace further down spells it out as
// "session=7", and the stale-result rows send 6, so those have to change with it.
constexpr std::uint64_t kCurrent = 7;

// Holds the clipboard for the whole test. Nothing hands it to the runtime or the shell, so it only
// has to exist while commands run. Its texts and its mode are not touched by reset(); tests that
// loop over rows have to allow for both.
struct CopyCommands : testing::RuntimeFixture {
  FakeClipboard clipboard;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check
    // reset() would go on to lock a runtime that may not have been made.
    if (HasFatalFailure()) return;
    reset();
  }

  // A finished, cleaned result that every command may copy, and a clear slot.
  void reset() {
    {
      // The block gives the state lock back before the slot is locked below, so the two are not
      // held together here.
      auto state = lock(runtime->app_state).value();
      state->session_id.reset();
      state->result_session_id = kCurrent;
      state->state = DictationState::Idle;
      state->recognition_completeness = RecognitionCompleteness::Complete;
      state->original_text = "so um the plan is fine";
      state->output_text = "The plan is fine.";
      state->interim_text.clear();
      // Has to be non-blank and differ from output_text, or copy_smart_original answers that there
      // is no original. It also differs from original_text, so a copy shows which of the three
      // fields it came from.
      state->pre_model_text = "so the plan is fine";
      // copy_smart_original goes by this stage: "proofread" and "smart_cleanup" let it copy, while
      // "edited" or no stage is refused.
      state->publication_stage = "proofread";
      state->can_copy_last = true;
      state->meeting_recording = false;
    }
    *lock(runtime->dictation.slot).value() = DictationSlot{};
    *lock(runtime->dictation.last_text).value() = "The plan is fine.";
    *lock(runtime->dictation.last_delivery_trace).value() = std::nullopt;
  }

  // The guard is a temporary that lives until the end of the full expression, so `change` runs
  // with the state locked and must not lock it again itself. change_slot works the same way for
  // the slot.
  void change_state(const std::function<void(AppState&)>& change) { change(*lock(runtime->app_state).value()); }
  void change_slot(const std::function<void(DictationSlot&)>& change) {
    change(*lock(runtime->dictation.slot).value());
  }

  void save_record(DictationRecord record) {
    // Not used by name: it keeps the data store locked until the record has been written. The
    // file's name is derived from record.id.
    auto held = lock_data_store(runtime->store).value();
    auto path = dictation_record_path(runtime->store, record.id);
    ASSERT_TRUE(write_dictation_record(runtime->store, path, record).has_value());
  }

  // The raw, published and pre-model texts all differ, the last two only by the capital and the
  // full stop, so a copied text tells which field was read.
  static DictationRecord record(std::string id) {
    DictationRecord r;
    r.id = std::move(id);
    r.created_at = "2026-01-05T09:03:07Z";
    r.raw = "raw words";
    r.published = "Published words.";
    r.pre_model_text = "published words";
    return r;
  }

  // Starts the command as the front end does; the answer arrives later.
  std::future<Result<std::string>> start(const std::string& command, json::Value args) {
    // Shared with the reply because start() returns while the command may still be waiting for the
    // clipboard lock; the promise has to live until the reply is called.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, std::move(args)};
    // Handled says only that the command name was taken up. Success or refusal comes later,
    // through the future.
    EXPECT_EQ(dispatch_ipc_command(shell.app(), call, reply), shell::CommandHandling::Handled) << command;
    return answer;
  }

  // The page's answer: the JSON text, or "error: " and the text.
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    auto answer = start(command, std::move(args));
    // A command that never replies turns into an answer that matches no expectation, so the test
    // fails with the row's name instead of hanging in get().
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  bool copying() { return (*lock(runtime->dictation.slot).value()).final_text_copying; }
  // Copies that are under way are counted here: 1 while a write is held, and 0 again once the
  // command has answered.
  std::uint64_t dictation_work() {
    auto state = lock_resource_state().value();
    return state->busy_counters[static_cast<std::size_t>(BusyKind::Dictation)]->load();
  }
  std::optional<std::string> trace() { return *lock(runtime->dictation.last_delivery_trace).value(); }
};

// With std::nullopt the key is left out altogether, not sent as null. `original` picks
// original_text when true and the finished text when false.
json::Value result_args(bool original, std::optional<std::uint64_t> id = kCurrent) {
  json::Value args = {{"original", original}};
  if (id) args["resultSessionId"] = *id;
  return args;
}

// Each row breaks one condition of a state that could otherwise be copied, so the sentence that
// comes back shows which check refused. A refusal must also leave the flag, the lock and the
// counter as they were.
TEST_F(CopyCommands, RefusesWithItsOwnSentenceAndLeavesNothingHeld) {
  save_record(record("saved"));
  DictationRecord blank = record("blank");
  // A newline and a no-break space: text made only of white space counts as blank in a history
  // record, and that includes white space outside ASCII.
  blank.published = " \n\u00A0";
  blank.pre_model_text = "  ";
  save_record(blank);
  save_record(record("other"));
  // The file is now called "moved" while the record inside still has the id "other". Asking for
  // "moved" therefore finds a readable record whose own id does not match.
  std::filesystem::rename(temp / "data" / "dictations" / "other.json", temp / "data" / "dictations" / "moved.json");

  struct Case {
    std::string name;
    std::function<void(CopyCommands&)> prepare;
    std::string command;
    json::Value args;
    std::string error;
  };
  auto none = [](CopyCommands&) {};
  // The returned closure keeps its own copy of `change`, because the parameter is gone by the time
  // the row is run. The slot helper does the same.
  auto state = [](std::function<void(AppState&)> change) {
    return [change](CopyCommands& t) { t.change_state(change); };
  };
  auto slot = [](std::function<void(DictationSlot&)> change) {
    return [change](CopyCommands& t) { t.change_slot(change); };
  };
  auto session_active = slot([](DictationSlot& s) { s.session_active = true; });
  const std::string not_current(kResultNotCurrentMessage);
  const std::string still_running(kIncompleteStillRunningMessage);
  const std::string not_copyable(kResultNoLongerCopyableMessage);
  const std::string cleaned_not_current(kCleanedResultNotCurrentMessage);
  const std::string no_original(kNoOriginalCleanupTextMessage);
  const std::string busy(kHistoryCopyBusyMessage);
  // `running` is captured by value since the change runs long after this call has returned. These
  // four states are the ones in which an incomplete result is refused as still running; the same
  // result may be copied when the state is Idle.
  auto incomplete_in = [&](DictationState running) {
    return state([running](AppState& s) {
      s.recognition_completeness = RecognitionCompleteness::Incomplete;
      s.state = running;
    });
  };

  // The rows also fix the order of the checks. While listening, an incomplete result answers
  // still_running but a complete one answers not_copyable, so completeness is looked at before the
  // running state. copy_smart_original folds an incomplete result, a shown session or a meeting
  // into one sentence, cleaned_not_current, yet a session in the slot gives it not_copyable.
  // copy_last_dictation needs more than its stored text: it is refused too when can_copy_last is
  // false or the result id is gone.
  const std::vector<Case> cases = {
      {"no result id", none, "copy_text", result_args(true, std::nullopt), not_current},
      {"an older result", none, "copy_text", result_args(true, 6), not_current},
      {"no current result", state([](AppState& s) { s.result_session_id.reset(); }), "copy_text", result_args(true),
       not_current},
      {"incomplete while loading", incomplete_in(DictationState::Loading), "copy_text", result_args(true),
       still_running},
      {"incomplete while listening", incomplete_in(DictationState::Listening), "copy_text", result_args(false),
       still_running},
      {"incomplete while finishing", incomplete_in(DictationState::Finishing), "copy_text", result_args(true),
       still_running},
      {"incomplete while cleaning", incomplete_in(DictationState::Cleaning), "copy_text", result_args(true),
       still_running},
      {"empty original", state([](AppState& s) { s.original_text.clear(); }), "copy_text", result_args(true),
       std::string(kNothingToCopyYetMessage)},
      {"empty output", state([](AppState& s) { s.output_text.clear(); }), "copy_text", result_args(false),
       std::string(kNothingToCopyYetMessage)},
      {"a dictation listening", state([](AppState& s) { s.state = DictationState::Listening; }), "copy_text",
       result_args(true), not_copyable},
      {"a session in the slot", session_active, "copy_text", result_args(true), not_copyable},
      {"no model stage",
       state([](AppState& s) { s.publication_stage.reset(); }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       cleaned_not_current},
      {"another stage",
       state([](AppState& s) { s.publication_stage = "edited"; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       cleaned_not_current},
      {"incomplete cleaned result",
       state([](AppState& s) { s.recognition_completeness = RecognitionCompleteness::Incomplete; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       cleaned_not_current},
      {"a session id shown",
       state([](AppState& s) { s.session_id = 9; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       cleaned_not_current},
      {"a meeting recording",
       state([](AppState& s) { s.meeting_recording = true; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       cleaned_not_current},
      {"an older cleaned result", none, "copy_smart_original", {{"resultSessionId", 6}}, cleaned_not_current},
      {"pre-model text equal to the output",
       state([](AppState& s) { s.pre_model_text = s.output_text; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       no_original},
      {"blank pre-model text",
       state([](AppState& s) { s.pre_model_text = " \u2003 "; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       no_original},
      {"no pre-model text",
       state([](AppState& s) { s.pre_model_text.reset(); }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       no_original},
      {"cleaned result with a session in the slot",
       session_active,
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       not_copyable},
      {"nothing finished", [](CopyCommands& t) { *lock(t.runtime->dictation.last_text).value() = std::nullopt; },
       "copy_last_dictation", json::Value::object(), std::string(kNoFinishedDictationMessage)},
      {"cancelled", state([](AppState& s) { s.can_copy_last = false; }), "copy_last_dictation", json::Value::object(),
       std::string(kLastDictationReplacedMessage)},
      {"last text while the result is gone", state([](AppState& s) { s.result_session_id.reset(); }),
       "copy_last_dictation", json::Value::object(), not_copyable},
      {"last text with a session in the slot", session_active, "copy_last_dictation", json::Value::object(),
       not_copyable},
      {"id with a slash", none, "copy_history", {{"id", "../saved"}, {"original", true}}, "Invalid record identifier."},
      {"id too long",
       none,
       "copy_history",
       {{"id", std::string(129, 'a')}, {"original", true}},
       "Invalid record identifier."},
      {"mismatched record",
       none,
       "copy_history",
       {{"id", "moved"}, {"original", true}},
       "The dictation record has a mismatched identifier."},
      {"blank published text",
       none,
       "copy_history",
       {{"id", "blank"}, {"original", false}},
       std::string(kNoDictationTextMessage)},
      {"history while listening", session_active, "copy_history", {{"id", "saved"}, {"original", true}}, busy},
      {"history while a copy runs",
       slot([](DictationSlot& s) { s.final_text_copying = true; }),
       "copy_history",
       {{"id", "saved"}, {"original", false}},
       busy},
      {"blank pre-model history", none, "copy_history_pre_model", {{"id", "blank"}}, no_original},
      {"pre-model history while listening", session_active, "copy_history_pre_model", {{"id", "saved"}}, busy},
      {"pre-model history with a bad id",
       none,
       "copy_history_pre_model",
       {{"id", "a b"}},
       "Invalid record identifier."},
  };
  for (const Case& c : cases) {
    reset();
    c.prepare(*this);
    // One row sets final_text_copying itself, to stand for a copy already running. The refused
    // command must leave that flag set, so the flag is compared with its earlier value and not
    // with false.
    bool copying_before = copying();
    EXPECT_EQ(call(c.command, c.args), "error: " + c.error) << c.name;
    EXPECT_EQ(copying(), copying_before) << c.name;
    // The guard from try_lock() is a temporary, so the check gives the lock back at the end of the
    // statement and the next row finds it free.
    EXPECT_TRUE(clipboard_lock().try_lock().holds()) << c.name;
    EXPECT_EQ(dictation_work(), 0u) << c.name;
  }
  // The clipboard gathers texts over the whole loop, so one look at the end covers the rows
  // together.
  EXPECT_TRUE(clipboard.texts().empty());
  EXPECT_EQ(trace(), std::nullopt);
}

// Each row names the exact text expected, since the fields differ from one another. A trace is
// expected only where the copied result or record is incomplete, and copy_history_pre_model leaves
// none even then.
TEST_F(CopyCommands, CopiesTheChosenTextAsStoredAndTracesIncompleteCopies) {
  DictationRecord saved = record("saved");
  // History copies are allowed for an incomplete record; the incompleteness shows in the trace
  // instead of in a refusal.
  saved.recognition_completeness = RecognitionCompleteness::Incomplete;
  save_record(saved);
  const std::string result_trace =
      "manual_review_copy session=7 text=original recognitionCompleteness=incomplete clipboardOnly=true";
  struct Case {
    std::string name;
    std::function<void(CopyCommands&)> prepare;
    std::string command;
    json::Value args;
    std::string copied;
    std::optional<std::string> trace;
  };
  auto none = [](CopyCommands&) {};
  auto state = [](std::function<void(AppState&)> change) {
    return [change](CopyCommands& t) { t.change_state(change); };
  };
  // After an error the finished text is the interim text if there is some, "the plan is" here, and
  // otherwise output_text. Output made only of white space is copied unchanged by copy_text,
  // unlike a blank published text in history, which is refused.
  const std::vector<Case> cases = {
      {"original", none, "copy_text", result_args(true), "so um the plan is fine", std::nullopt},
      {"finished", none, "copy_text", result_args(false), "The plan is fine.", std::nullopt},
      {"white space only", state([](AppState& s) { s.output_text = "  \n "; }), "copy_text", result_args(false),
       "  \n ", std::nullopt},
      {"interim after a failure", state([](AppState& s) {
         s.state = DictationState::Error;
         s.interim_text = "the plan is";
       }),
       "copy_text", result_args(false), "the plan is", std::nullopt},
      {"output after a failure without interim", state([](AppState& s) { s.state = DictationState::Error; }),
       "copy_text", result_args(false), "The plan is fine.", std::nullopt},
      {"incomplete while idle",
       state([](AppState& s) { s.recognition_completeness = RecognitionCompleteness::Incomplete; }), "copy_text",
       result_args(true), "so um the plan is fine", result_trace},
      {"cleaned original",
       state([](AppState& s) { s.publication_stage = "smart_cleanup"; }),
       "copy_smart_original",
       {{"resultSessionId", kCurrent}},
       "so the plan is fine",
       std::nullopt},
      {"last dictation", none, "copy_last_dictation", json::Value::object(), "The plan is fine.", std::nullopt},
      {"history raw",
       none,
       "copy_history",
       {{"id", "saved"}, {"original", true}},
       "raw words",
       "manual_history_review_copy record=saved text=original recognitionCompleteness=incomplete clipboardOnly=true"},
      {"history published",
       none,
       "copy_history",
       {{"id", "saved"}, {"original", false}},
       "Published words.",
       "manual_history_review_copy record=saved text=finished recognitionCompleteness=incomplete clipboardOnly=true"},
      {"history pre-model", none, "copy_history_pre_model", {{"id", "saved"}}, "published words", std::nullopt},
  };
  // reset() does not empty the clipboard, so the row with number n must find exactly n texts. A
  // command that wrote twice, or not at all, fails at its own row.
  std::size_t copies = 0;
  for (const Case& c : cases) {
    reset();
    c.prepare(*this);
    // A copy has no value to return, so success arrives as the JSON text null.
    EXPECT_EQ(call(c.command, c.args), "null") << c.name;
    ++copies;
    std::vector<std::string> texts = clipboard.texts();
    // Fatal on purpose: back() on an empty vector would be undefined.
    ASSERT_EQ(texts.size(), copies) << c.name;
    EXPECT_EQ(texts.back(), c.copied) << c.name;
    EXPECT_EQ(trace(), c.trace) << c.name;
    EXPECT_FALSE(copying()) << c.name;
    EXPECT_TRUE(clipboard_lock().try_lock().holds()) << c.name;
    EXPECT_EQ(dictation_work(), 0u) << c.name;
  }
}

TEST_F(CopyCommands, AFailedWriteIsTheAnswerAndReleasesTheGuard) {
  struct Case {
    std::function<void(CopyCommands&)> prepare;
    std::string error;
  };
  // The first two rows fail in the clipboard, whose reason is appended to a common opening. The
  // third is refused for its text: the length 7 is given because a string built from the bare
  // literal would stop at the NUL and hold only "one".
  const Case cases[] = {
      {[](CopyCommands& t) { t.clipboard.set_mode(FakeClipboard::Mode::Refuses); },
       "Could not copy text to the clipboard: The desktop did not accept the clipboard text."},
      {[](CopyCommands& t) { t.clipboard.set_mode(FakeClipboard::Mode::Unavailable); },
       "Could not copy text to the clipboard: The clipboard is unavailable."},
      {[](CopyCommands& t) { t.change_state([](AppState& s) { s.original_text = std::string("one\0two", 7); }); },
       "Clipboard text contains a NUL character."},
  };
  for (const Case& c : cases) {
    reset();
    // The mode outlives reset(). Without this the NUL row would still run with the Unavailable
    // mode set by the row before it.
    clipboard.set_mode(FakeClipboard::Mode::Accepts);
    // A written copy of an incomplete result leaves a trace, so having none afterwards shows that
    // the failed write did not record one.
    change_state([](AppState& s) { s.recognition_completeness = RecognitionCompleteness::Incomplete; });
    c.prepare(*this);
    EXPECT_EQ(call("copy_text", result_args(true)), "error: " + c.error);
    EXPECT_FALSE(copying());
    EXPECT_TRUE(clipboard_lock().try_lock().holds());
    EXPECT_EQ(dictation_work(), 0u);
    // Only a copy that was written leaves a trace.
    EXPECT_EQ(trace(), std::nullopt);
  }
  EXPECT_TRUE(clipboard.texts().empty());
}

TEST_F(CopyCommands, ACopyWaitsForTheClipboardLockAndMarksTheSlotOnlyWhileItWrites) {
  save_record(record("saved"));
  // Plays a delivery that is using the clipboard. The copy started next must wait without writing
  // and without marking the slot.
  shell::AsyncMutex::Guard delivery = clipboard_lock().try_lock();
  ASSERT_TRUE(delivery.holds());
  auto waiting = start("copy_text", result_args(true));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(clipboard.writes_started(), 0u);
  EXPECT_FALSE(copying());

  // Has to come before the release. Otherwise the copy could finish before the test looks, and the
  // flag and the counter would already be cleared.
  clipboard.hold_writes();
  delivery.release();
  ASSERT_TRUE(clipboard.wait_for_writes_started(1));
  EXPECT_TRUE(copying());
  EXPECT_EQ(dictation_work(), 1u);
  // A second copy meanwhile waits for the lock, and then runs its own checks.
  auto second = start("copy_history_pre_model", {{"id", "saved"}});
  // The second copy is started while the first has the slot marked, a state in which copy_history
  // is refused as busy. Its later "null" shows that it looked at the slot only after its wait,
  // when the first copy had cleared the flag.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  clipboard.release_writes();
  ASSERT_EQ(waiting.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), "null");
  ASSERT_EQ(second.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(second.get().value(), "null");
  // The order shows that the waiting copy was written first; the count below shows that the two
  // writes did not overlap.
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"so um the plan is fine", "published words"}));
  EXPECT_EQ(clipboard.most_writes_at_once(), 1u);
  EXPECT_FALSE(copying());
}

TEST_F(CopyCommands, ThePendingUpdateRestartAndABrokenSlotLockRefuseEveryCopy) {
  save_record(record("saved"));
  {
    // The block gives the resource state back before the calls, which have to read this flag.
    auto resources = lock_resource_state().value();
    resources->restarting_for_update = true;
  }
  EXPECT_EQ(call("copy_text", result_args(true)), "error: Murmlet is restarting to install an update.");
  EXPECT_EQ(call("copy_history", {{"id", "saved"}, {"original", true}}),
            "error: Murmlet is restarting to install an update.");
  EXPECT_EQ(call("copy_last_dictation"), "error: Murmlet is restarting to install an update.");
  // Cleared so that the answers below come from the broken slot lock and not from the pending
  // restart.
  lock_resource_state().value()->restarting_for_update = false;

  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as broken: from
    // here on, commands that need the slot answer with the interrupted message. copying() is not
    // asked afterwards because it locks the same slot.
    auto held = lock(runtime->dictation.slot).value();
    throw std::runtime_error("unwinding through the slot");
  } catch (const std::runtime_error&) {}
  const std::string interrupted = "error: " + std::string(kInterruptedOperationMessage);
  EXPECT_EQ(call("copy_text", result_args(true)), interrupted);
  EXPECT_EQ(call("copy_history", {{"id", "saved"}, {"original", true}}), interrupted);
  EXPECT_TRUE(clipboard.texts().empty());
  // The refusal comes after the copy has set out, so the clipboard lock and the busy count must
  // have been given back on this path too.
  EXPECT_TRUE(clipboard_lock().try_lock().holds());
  EXPECT_EQ(dictation_work(), 0u);
}

TEST_F(CopyCommands, TheControlSocketReadsItsArgumentsAndWaitsForTheCopy) {
  // The copy commands need the runtime and the shell; the two empty callbacks play no part in
  // them.
  CliApp app{
      .managed_runtime = [this] { return runtime; }, .events = {}, .start_quit_task = {}, .shell_app = shell.app()};
  // The dispatcher returns the result itself, so the copy is over when this returns and the
  // clipboard can be read without waiting.
  auto answer = [&](std::string_view command, json::Value args) -> std::string {
    Result<json::Value> result = dispatch_cli_request(app, command, args);
    return result ? result->dump() : "error: " + result.error().message;
  };
  EXPECT_EQ(answer("copy_text", {{"original", true}, {"resultSessionId", kCurrent}}), "null");
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"so um the plan is fine"}));
  // Without the session id it goes on, and the check refuses.
  EXPECT_EQ(answer("copy_text", {{"original", false}}), "error: " + std::string(kResultNotCurrentMessage));
  // rfind with position 0 matches only at the start, so this is a prefix test: it fixes which
  // argument is blamed but not the wording that follows. `original` is required, whereas copy_text
  // accepts a request without resultSessionId and leaves the refusal to its check.
  EXPECT_EQ(answer("copy_text", {{"resultSessionId", kCurrent}}).rfind("error: Argument `original`: ", 0), 0u);
  // The id is unsigned, so -1 is turned down as a bad argument before it is compared with the
  // current result.
  EXPECT_EQ(answer("copy_text", {{"original", true}, {"resultSessionId", -1}})
                .rfind("error: Argument `resultSessionId`: ", 0),
            0u);
  EXPECT_EQ(answer("copy_smart_original", json::Value::object()).rfind("error: Argument `resultSessionId`: ", 0), 0u);
  EXPECT_EQ(answer("copy_history", {{"original", true}}).rfind("error: Argument `id`: ", 0), 0u);
  EXPECT_EQ(answer("copy_last_dictation", json::Value::object()), "null");
  // One text from the first copy_text and one from copy_last_dictation; the refused requests in
  // between added none.
  EXPECT_EQ(clipboard.texts().size(), 2u);

  // Here shell_app is left unset, which gives the answer for a program that is still starting,
  // although the runtime is there.
  CliApp without_shell{.managed_runtime = [this] { return runtime; }};
  Result<json::Value> refused = dispatch_cli_request(without_shell, "copy_last_dictation", json::Value::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Murmlet is still starting. Try again in a moment.");
}

// Runs the tray's copy task to its end.
void run_copy_original(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  std::promise<void> finished;
  auto done = finished.get_future();
  // The app and the runtime are passed as parameters, not captured: the lambda is a temporary that
  // ends with this statement, while the coroutine keeps its parameters in its own frame. The
  // promise is set only after the task has been awaited, so the caller reads a settled state.
  shell::spawn_task(
      app, [](shell::App app, std::shared_ptr<Runtime> runtime, std::promise<void>& finished) -> asio::awaitable<void> {
        co_await copy_original_dictation_task(app, runtime);
        finished.set_value();
      }(app, runtime, finished));
  ASSERT_EQ(done.wait_for(testing::kThreadWaitBound), std::future_status::ready);
}

// The tray's task is stricter than copy_text: an incomplete result is refused even with nothing
// running, and the message asks for a review first. On success the error stays empty.
TEST(CopyOriginalTask, CopiesTheOriginalTextOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::optional<RecognitionCompleteness> completeness;
    std::optional<std::uint64_t> result_session_id;
    std::vector<std::string> copied;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"complete", RecognitionCompleteness::Complete, 3, {"um the original"}, std::nullopt},
      {"incomplete", RecognitionCompleteness::Incomplete, 3, {}, std::string(kReviewIncompleteBeforeCopyMessage)},
      {"no result", std::nullopt, std::nullopt, {}, std::string(kResultNotCurrentMessage)},
  };
  // Each row has its own runtime, shell and clipboard, so `copied` is the full list of texts
  // written and no message carries over.
  for (const Case& c : cases) {
    TempDir data;
    auto runtime = startup_runtime_in(data);
    testing::RunningShell shell;
    testing::FakeClipboard clipboard;
    {
      auto state = lock(runtime->app_state).value();
      state->recognition_completeness = c.completeness;
      state->result_session_id = c.result_session_id;
      state->original_text = "um the original";
      // Differs from the original so that copying the wrong field would show.
      state->output_text = "The original.";
    }
    run_copy_original(shell.app(), runtime);
    EXPECT_EQ(clipboard.texts(), c.copied) << c.name;
    EXPECT_EQ(state_of(*runtime).error, c.message) << c.name;
  }
}

// The clipboard's reason must reach the app state in the same words that the commands answer with,
// and the slot must be unmarked again after the failure.
TEST(CopyOriginalTask, AFailedWriteBecomesTheMessage) {
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  testing::FakeClipboard clipboard;
  clipboard.set_mode(testing::FakeClipboard::Mode::Unavailable);
  {
    auto state = lock(runtime->app_state).value();
    state->result_session_id = 3;
    state->original_text = "um the original";
  }
  run_copy_original(shell.app(), runtime);
  EXPECT_EQ(state_of(*runtime).error, "Could not copy text to the clipboard: The clipboard is unavailable.");
  EXPECT_FALSE((*lock(runtime->dictation.slot).value()).final_text_copying);
}

}  // namespace
}  // namespace murmlet
