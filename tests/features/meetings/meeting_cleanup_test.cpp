/*
 * Runs clean_meeting_task on one stored meeting and checks which passages reach the cleanup
 * engine, how the answers are put back together and what the record holds afterwards.
 * store_meeting writes the record, clean starts the task with an engine that logs its requests,
 * and stored reads the record back. A run that fails or is cancelled must keep the earlier cleaned
 * text, and the busy state has to end with the run. The last tests use the real rules and call
 * clean_transcript_text directly.
 */
#include "features/meetings/meeting_cleanup.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "dictation/vocabulary.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "setup/updater.h"
#include "store/model_ids.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

// Every stored meeting starts with this text, so a failed or cancelled run can be shown to have
// left it in place.
constexpr std::string_view kOldCleaned = "The cleaned transcript of an earlier run.";

// What the engine was asked, one entry per call.
struct SeenCall {
  // The fields are copies, because the test reads them after the engine call has returned.
  // stop_raised holds the value the stop flag had at the moment of the call.
  std::string text;
  std::vector<VocabularyRule> corrections;
  std::vector<ScopedVocabularyTerm> scoped_terms;
  std::string model_id;
  cleanup::CleanupProfile profile;
  std::uint8_t written_form_level = 0;
  bool stop_raised = false;
};

struct CleanupTaskTest : testing::RuntimeFixture {
  // Guards calls while the engine records from another thread. The tests read calls without it
  // once the task has finished.
  std::mutex mutex;
  std::vector<SeenCall> calls;

  // The id is always m1, so storing again replaces the record and clears an error left by the
  // previous case.
  void store_meeting(std::string transcript, std::string status = "transcribed") {
    MeetingRecord record;
    record.detail.id = "m1";
    record.detail.title = "Weekly planning";
    record.detail.created_at = "2026-03-02T09:00:00Z";
    record.detail.duration_seconds = 90;
    record.detail.status = std::move(status);
    record.detail.source = "microphone";
    record.detail.transcript = std::move(transcript);
    record.detail.has_transcript = true;
    record.detail.cleaned_transcript = std::string(kOldCleaned);
    record.outages_recorded = true;
    auto written = write_meeting_record(runtime->meetings, record);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }

  MeetingRecord stored() {
    auto record = load_meeting_record(runtime->meetings, "m1");
    EXPECT_TRUE(record.has_value()) << record.error().message;
    return record.value_or(MeetingRecord{});
  }

  // An engine that records its calls and answers with `answer` of the passage text.
  MeetingCleanupOptions recording_engine(std::function<Result<std::string>(std::string_view)> answer) {
    return MeetingCleanupOptions{.engine = [this, answer](const MeetingCleanupRequest& request) {
      {
        // The lock covers the recording and ends before the answer is computed. An answer may wait
        // for the test, and it should not hold the mutex while it does.
        std::lock_guard lock(mutex);
        calls.push_back(SeenCall{std::string(request.text),
                                 {request.corrections.begin(), request.corrections.end()},
                                 {request.scoped_terms.begin(), request.scoped_terms.end()},
                                 std::string(request.model_id),
                                 request.profile,
                                 request.written_form_level,
                                 request.stop->load()});
      }
      return answer(request.text);
    }};
  }

  // Without options no engine is supplied, and the task uses the real rules.
  Result<MeetingDetail> clean(const MeetingCleanupOptions& options = {}) {
    return clean_meeting_task(*runtime, {}, "m1", options);
  }
};

// The brackets show exactly where each passage sent to the engine began and ended, so a timecode
// or label that slipped into it would appear inside them.
Result<std::string> bracketed(std::string_view text) { return "<" + std::string(text) + ">"; }

TEST_F(CleanupTaskTest, CleansEachPassageOrParagraphAndKeepsTheLayout) {
  struct Case {
    const char* name;
    std::string transcript;
    std::string cleaned;
    std::vector<std::string> engine_texts;
  };
  // The timecode and label stay outside the engine's text, and a single line break does not end a
  // passage: "second\nline" is one request. A block with a blank passage keeps its header and one
  // space after the colon, while a paragraph made of spaces keeps all three. Neither is sent to
  // the engine.
  const Case cases[] = {
      {"timecoded speaker blocks",
       "[0:05] You: first words\n\n[1:02:03] Speaker 2: second\nline",
       "[0:05] You: <first words>\n\n[1:02:03] Speaker 2: <second\nline>",
       {"first words", "second\nline"}},
      {"a blank passage is left alone",
       "[0:05] You:   \n\n[0:07] Other speakers: reply",
       "[0:05] You: \n\n[0:07] Other speakers: <reply>",
       {"reply"}},
      {"paragraphs, one made of spaces",
       "First one.\n\n   \n\nSecond one.",
       "<First one.>\n\n   \n\n<Second one.>",
       {"First one.", "Second one."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    store_meeting(c.transcript);
    Result<MeetingDetail> detail = clean(recording_engine(bracketed));
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    EXPECT_EQ(detail->cleaned_transcript, c.cleaned);
    EXPECT_EQ(detail->transcript, c.transcript);
    EXPECT_EQ(detail->status, "transcribed");
    EXPECT_EQ(detail->error, std::nullopt);
    EXPECT_EQ(stored().detail.cleaned_transcript, c.cleaned);
    std::vector<std::string> texts;
    for (const SeenCall& call : calls) texts.push_back(call.text);
    // Compares the number and order of the requests too, so a blank passage sent to the engine
    // would fail here even if the final text were right.
    EXPECT_EQ(texts, c.engine_texts);
  }
  EXPECT_EQ(restart_block_reason(), std::nullopt) << "the busy token is released";
}

// Covers an error from the engine, an answer without text and an answer that is too long. In each
// case the meeting returns to "transcribed" with the message stored beside the old text, so
// nothing is lost.
TEST_F(CleanupTaskTest, FailuresKeepTheOldCleanedTranscriptAndAreStoredInTheRecord) {
  // One byte over the limit: 2 MiB is 2,097,152 bytes and this holds 2,097,153. The transcript is
  // a single paragraph, so the answer alone decides the length of the result.
  const std::string over_limit(2 * 1024 * 1024 + 1, 'a');
  struct Case {
    const char* name;
    std::function<Result<std::string>(std::string_view)> answer;
    std::string message;
  };
  const Case cases[] = {
      {"the engine's failure", [](std::string_view) -> Result<std::string> { return fail("The engine broke."); },
       "The engine broke."},
      {"an answer of spaces", [](std::string_view) -> Result<std::string> { return std::string("   "); },
       "Cleanup returned no text. The original was preserved."},
      {"an answer over the text limit", [&](std::string_view) -> Result<std::string> { return over_limit; },
       "Cleaned transcript exceeds the 2 MiB text limit or contains a null character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_meeting("One paragraph.");
    Result<MeetingDetail> detail = clean(recording_engine(c.answer));
    ASSERT_FALSE(detail.has_value());
    EXPECT_EQ(detail.error().message, c.message);
    MeetingRecord record = stored();
    EXPECT_EQ(record.detail.status, "transcribed");
    EXPECT_EQ(record.detail.error, c.message);
    EXPECT_EQ(record.detail.cleaned_transcript, std::string(kOldCleaned));
    EXPECT_EQ(record.detail.transcript, "One paragraph.");
  }
  EXPECT_EQ(restart_block_reason(), std::nullopt);
}

TEST_F(CleanupTaskTest, ABlankTranscriptIsRefusedBeforeTheRecordChanges) {
  // The text has whitespace alone although the record says it has a transcript. "ready" differs
  // from the usual "transcribed", so a status that was changed and then reset to the usual value
  // would be noticed.
  store_meeting(" \n\t ", "ready");
  Result<MeetingDetail> detail = clean(recording_engine(bracketed));
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "Transcribe this meeting before cleaning it.");
  MeetingRecord record = stored();
  EXPECT_EQ(record.detail.status, "ready");
  // A refusal is returned to the caller but not stored, unlike the failures of a run that has
  // started.
  EXPECT_EQ(record.detail.error, std::nullopt);
  EXPECT_TRUE(calls.empty());
}

TEST_F(CleanupTaskTest, AsksTheEngineForTheRulesOnlyRunWithTheEnabledVocabulary) {
  // The entries differ in scope and state. v1 is enabled and its scope is trimmed to "apps", so it
  // appears as a correction and as a scoped term. v2 has a blank scope, which counts as none, so
  // it is a correction alone. v3 is disabled and must appear in neither list, even though it has a
  // scope.
  auto saved = save_vocabulary(
      runtime->store,
      {VocabularyEntry{.id = "v1", .heard = "murm let", .written = "Murmlet", .enabled = true, .scope = "  apps "},
       VocabularyEntry{.id = "v2", .heard = "kay eight", .written = "K8", .enabled = true, .scope = "   "},
       VocabularyEntry{.id = "v3", .heard = "old name", .written = "Gone", .enabled = false, .scope = "apps"}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  for (bool written_form : {true, false}) {
    SCOPED_TRACE(written_form ? "written form on" : "written form off");
    Settings settings = load_settings(runtime->store).value();
    settings.written_form = written_form;
    ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
    calls.clear();
    store_meeting("Paragraph.");
    ASSERT_TRUE(clean(recording_engine(bracketed)).has_value());
    ASSERT_EQ(calls.size(), 1u);
    const SeenCall& call = calls.front();
    EXPECT_EQ(call.model_id, kLocalRulesModelId);
    EXPECT_EQ(call.profile, cleanup::CleanupProfile{});
    EXPECT_EQ(call.profile.version, "conservative-v1");
    // The setting is a switch, but the engine receives a level: 2 when it is on and 0 when it is
    // off.
    EXPECT_EQ(call.written_form_level, written_form ? 2 : 0);
    EXPECT_FALSE(call.stop_raised);
    EXPECT_EQ(call.corrections,
              (std::vector<VocabularyRule>{{"murm let", "Murmlet", true}, {"kay eight", "K8", true}}));
    ASSERT_EQ(call.scoped_terms.size(), 1u);
    EXPECT_EQ(call.scoped_terms[0].written, "Murmlet");
    EXPECT_EQ(call.scoped_terms[0].heard, std::vector<std::string>{"murm let"});
    EXPECT_EQ(call.scoped_terms[0].scope, "apps");
    EXPECT_EQ(call.scoped_terms[0].id, std::optional<std::string>("v1"));
  }
}

// The engine is held at a gate during the first of two paragraphs. While it waits, a second
// cleanup is refused and the first is cancelled. The task that resumes later must not overwrite
// the status and notice written by the cancel.
TEST_F(CleanupTaskTest, ACancelDuringTheEngineCallKeepsWhatTheCancelWrote) {
  store_meeting("First paragraph.\n\nSecond paragraph.");
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool entered = false;
  bool released = false;
  MeetingCleanupOptions slow = recording_engine([&](std::string_view text) -> Result<std::string> {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate_changed.notify_all();
    // The wait gives gate_mutex up, which lets the test thread look at entered and set released.
    // The condition is tested before sleeping, so a release that comes early is not missed.
    gate_changed.wait(lock, [&] { return released; });
    return std::string(text);
  });
  auto task = std::async(std::launch::async, [&] { return clean(slow); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, testing::kThreadWaitBound, [&] { return entered; }))
        << "the cleanup never reached the engine";
  }
  EXPECT_EQ(stored().detail.status, "processingNotes");
  Result<MeetingDetail> second = clean(slow);
  ASSERT_FALSE(second.has_value()) << "a second cleanup of the meeting while the first runs";
  EXPECT_EQ(second.error().message, "This meeting already has an active operation.");
  // Comes before the gate opens, so the flag is already raised when the engine returns its text.
  ASSERT_TRUE(cancel_meeting_operation(runtime->meetings, "m1").has_value());
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate_changed.notify_all();
  Result<MeetingDetail> detail = task.get();
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "Meeting cleanup cancelled.");
  // Shows two things: the second paragraph was not sent after the cancel, and the refused second
  // cleanup did not reach the engine either.
  EXPECT_EQ(calls.size(), 1u) << "no paragraph is cleaned after the cancel";
  MeetingRecord record = stored();
  EXPECT_EQ(record.detail.status, "cancelled");
  EXPECT_EQ(record.detail.error, std::string(kOperationCancelledNotice));
  EXPECT_EQ(record.detail.cleaned_transcript, std::string(kOldCleaned));
  EXPECT_EQ(restart_block_reason(), std::nullopt);
}

// Uses the real rules through the whole task. The expected text is built from the same rules
// applied to each passage alone, so a change in the rules does not break the test, but a rule that
// reaches across blocks or into a header does.
TEST_F(CleanupTaskTest, TheRealRulesCleanEachBlockAndKeepItsTimecodeAndLabel) {
  const std::string first = "um so we we agreed on the budget";
  const std::string second = "uh yes and the hiring plan too";
  store_meeting("[0:05] You: " + first + "\n\n[0:09] Other speakers: " + second);
  Result<MeetingDetail> detail = clean();
  ASSERT_TRUE(detail.has_value()) << detail.error().message;

  // Each block as the same rules clean it alone, laid out again under its own time and label.
  CleanupContext alone{.cancel = std::make_shared<std::atomic<bool>>(false), .store = runtime->store};
  const std::string first_cleaned = clean_transcript_text(alone, first).value();
  const std::string second_cleaned = clean_transcript_text(alone, second).value();
  // Without this the comparison below would also hold for rules that change nothing.
  EXPECT_NE(first_cleaned, first) << "the rules change a filler-laden passage";
  EXPECT_EQ(detail->cleaned_transcript,
            "[0:05] You: " + first_cleaned + "\n\n[0:09] Other speakers: " + second_cleaned);
}

// The flag is looked at on both sides of the engine call. Raised beforehand, it keeps the engine
// from being called; raised during the call, it causes the finished answer to be discarded.
TEST(CleanTranscriptText, ARaisedCancelFlagStopsBeforeAndAfterTheEngine) {
  testing::TempDir data;
  int engine_calls = 0;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  CleanupContext context{.cancel = cancel,
                         .store = make_data_store(data.path()),
                         .engine = [&](const MeetingCleanupRequest& request) -> Result<std::string> {
                           ++engine_calls;
                           // Raises the flag from inside the engine, which stands in for a cancel
                           // that arrives while the text is being cleaned.
                           cancel->store(true);
                           return std::string(request.text);
                         }};
  EXPECT_EQ(clean_transcript_text(context, "text").error().message, "AI operation cancelled.");
  EXPECT_EQ(engine_calls, 0);
  // Lowered again so that the second call gets as far as the engine, which the count of 1 then
  // confirms.
  cancel->store(false);
  EXPECT_EQ(clean_transcript_text(context, "text").error().message, "AI operation cancelled.");
  EXPECT_EQ(engine_calls, 1);
}

}  // namespace
}  // namespace murmlet
