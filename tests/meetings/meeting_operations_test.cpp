// One operation per meeting: its beginning, its finishing step and its cancel, as operation_sequences on
// records in a real data folder.
#include "meetings/meeting_operations.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meetings/library.h"
#include "support/app_state_samples.h"
#include "support/meeting_library.h"

namespace murmlet {
namespace {

// The refusal texts below are compared whole with the returned error message, so a change of
// wording in the operations code has to be repeated here. This one is expected while a cancelled
// operation has not yet made its finishing call.
constexpr std::string_view kStillStoppingText = "The previous meeting operation is still stopping.";
constexpr std::string_view kActiveOperationText = "This meeting already has an active operation.";
// Expected when notes begin on an incomplete recognition, unless its warnings hold nothing but the
// repetition text below.
constexpr std::string_view kIncompleteRecognitionText =
    "Recognition is incomplete. Retry transcription before generating notes or a title.";
// Standing alone, this warning lets notes begin on an incomplete recognition. Next to a second
// warning it no longer does.
constexpr std::string_view kRepetitionWarning = "Repeated text was reduced to its first occurrence.";

// What the record reader shows for a recognition that stopped before the audio ended.
constexpr std::string_view kStoppedEarlyError =
    "Transcription stopped at 0:00. Saved audio is available to transcribe again.";

// Each act stands for one call on the meeting "m". The finishing acts reuse the flag of the last
// begin that succeeded, so they need such a begin earlier in the same sequence.
enum class OperationAct {
  Begin,          // begin_meeting_operation with `text` as the new status
  Cancel,         // cancel_meeting_operation
  FinishNotes,    // finish with the latest flag and the notes text `text`
  FinishFailure,  // finish with the latest flag and the failure `text`, kind transcript
  // Tells identity from value: both flags hold the same bool, so a finish that compared values
  // would wrongly accept this one.
  FinishStale,    // finish with a fresh flag of equal value, notes `text`
};

// One call and what must hold after it. The two record fields are checked after refused calls too,
// which is how a refusal is shown to leave the record as it was.
struct OperationStep {
  OperationAct act;
  std::string text;
  std::string expected_error;  // empty: the step succeeds
  std::string status_after;
  // Compared with the error of the freshly loaded record; nullopt demands that the record has
  // none.
  std::optional<std::string> record_error_after;
};

// The steps share one library and run in order, so each starts from the state the one before left.
// The start record must carry the id "m", because the runner passes that id to each call.
struct OperationSequence {
  std::string name;
  MeetingRecord start;
  std::vector<OperationStep> steps;
};

// Gives a record an old error, so that a sequence can show whether a step clears it (a begin) or
// leaves it alone (a cancel at rest).
MeetingRecord meeting_with_error(MeetingRecord record, std::string error) {
  record.detail.error = std::move(error);
  return record;
}

// The defaults give a meeting whose notes may begin. Passing Incomplete together with warnings
// sets up the cases where that depends on the warnings.
MeetingRecord transcribed_meeting(std::string id, std::vector<std::string> warnings = {},
                                  RecognitionCompleteness completeness = RecognitionCompleteness::Complete) {
  MeetingRecord record = testing::meeting_in_status(std::move(id), "transcribed");
  // The transcript matters to the failure cases: with one, a failed operation falls back to
  // "transcribed"; without one, it ends as "failed".
  record.detail.transcript = "[0:01] Speaker 1: Hello there.";
  record.detail.recognition_completeness = completeness;
  record.detail.recognition_warnings = std::move(warnings);
  return record;
}

std::vector<OperationSequence> operation_sequences() {
  std::vector<OperationSequence> all;
  const std::string notice(kOperationCancelledNotice);
  // From each of these statuses a transcription may begin, and the begin clears the earlier
  // failure: "An earlier failure." goes in and nullopt is expected out.
  for (const char* rest : {"failed", "ready", "transcribed", "processed", "interrupted", "cancelled"}) {
    all.push_back({std::string("begin on ") + rest,
                   meeting_with_error(testing::meeting_in_status("m", rest), "An earlier failure."),
                   {{OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt}}});
  }
  // These sequences have no earlier step that registered an operation, so the stored status alone
  // must cause the refusal. The status stays as it was.
  for (const char* busy :
       {"recording", "importing", "finalizing", "transcribing", "processingNotes", "generatingTitle"}) {
    all.push_back({std::string("begin on busy ") + busy,
                   testing::meeting_in_status("m", busy),
                   {{OperationAct::Begin, "transcribing", std::string(kActiveOperationText), busy, std::nullopt}}});
  }
  // The exception to the busy rule: "importing" may begin on a record already in "importing",
  // while the loop above has "transcribing" refused on the same status.
  all.push_back({"an import begins on the record it created",
                 testing::meeting_in_status("m", "importing"),
                 {{OperationAct::Begin, "importing", "", "importing", std::nullopt}}});
  // "cancelled" accepts a transcription in the first loop but refuses an import, with a message of
  // its own. An import cancelled early therefore cannot bring its record back to life.
  all.push_back({"an import cancelled before it began",
                 testing::meeting_in_status("m", "cancelled"),
                 {{OperationAct::Begin, "importing", "Media import cancelled.", "cancelled", std::nullopt}}});
  all.push_back({"notes after recognition reduced only repetition",
                 transcribed_meeting("m", {std::string(kRepetitionWarning)}, RecognitionCompleteness::Incomplete),
                 {{OperationAct::Begin, "processingNotes", "", "processingNotes", std::nullopt}}});
  // Three warning lists that must not open the gate: one without the repetition text, one where it
  // has company, and an empty one. The empty list guards against a check that merely looks for a
  // warning other than repetition and finds none.
  for (const auto& [name, warnings] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"only labelling failures", {"Speaker labeling failed: the worker stopped."}},
           {"another warning", {std::string(kRepetitionWarning), "The network connection was lost."}},
           {"no warning at all", {}}}) {
    // The refused begin leaves "transcribed" in place, and the loaded record then shows the
    // stopped-early error, although the start record was not given that text here.
    all.push_back({"notes refused with " + name,
                   transcribed_meeting("m", warnings, RecognitionCompleteness::Incomplete),
                   {{OperationAct::Begin, "processingNotes", std::string(kIncompleteRecognitionText), "transcribed",
                     std::string(kStoppedEarlyError)}}});
    // The same records accept a transcription, since transcribing again is the way out that the
    // refusal text names.
    all.push_back({"a transcription is not gated with " + name,
                   transcribed_meeting("m", warnings, RecognitionCompleteness::Incomplete),
                   {{OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt}}});
  }
  // The cancel writes "cancelled" and the notice at once, but the operation stays registered until
  // its own finish arrives. Until then a new begin is refused as still stopping. The late finish
  // gets the cancelled message in place of its own failure text, leaves the notice alone and
  // clears the way for the last begin.
  all.push_back(
      {"cancel, begin while stopping, then begin after the finish",
       testing::meeting_in_status("m", "ready"),
       {{OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt},
        {OperationAct::Cancel, "", "", "cancelled", notice},
        {OperationAct::Begin, "transcribing", std::string(kStillStoppingText), "cancelled", notice},
        {OperationAct::FinishFailure, "Transcription cancelled.", "Meeting operation cancelled.", "cancelled", notice},
        {OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt}}});
  // The stale finish must leave the running operation registered as well as the record unchanged;
  // otherwise the real finish in the third step would be refused too.
  all.push_back({"a finish with an equal but different flag",
                 transcribed_meeting("m"),
                 {{OperationAct::Begin, "processingNotes", "", "processingNotes", std::nullopt},
                  {OperationAct::FinishStale, "Stale notes.", "The meeting operation is no longer current.",
                   "processingNotes", std::nullopt},
                  {OperationAct::FinishNotes, "Agreed on the plan.", "", "processed", std::nullopt}}});
  // Text made only of whitespace counts as a failure, not as empty notes: the error is both
  // returned and stored, and the status falls back to "transcribed" because a transcript exists.
  all.push_back({"blank notes",
                 transcribed_meeting("m"),
                 {{OperationAct::Begin, "processingNotes", "", "processingNotes", std::nullopt},
                  {OperationAct::FinishNotes, " \n\t ", "The model returned no text.", "transcribed",
                   "The model returned no text."}}});
  all.push_back(
      {"a failed transcription of a meeting without a transcript",
       testing::meeting_in_status("m", "ready"),
       {{OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt},
        {OperationAct::FinishFailure, "The engine stopped.", "The engine stopped.", "failed", "The engine stopped."}}});
  // Same failure as in the case above, but the earlier transcript decides the outcome:
  // "transcribed" instead of "failed", with the error stored beside it.
  all.push_back({"a failed transcription keeps an earlier transcript",
                 transcribed_meeting("m"),
                 {{OperationAct::Begin, "transcribing", "", "transcribing", std::nullopt},
                  {OperationAct::FinishFailure, "The engine stopped.", "The engine stopped.", "transcribed",
                   "The engine stopped."}}});
  // With nothing running, a cancel succeeds without touching the record: neither the status nor
  // the old error gives way to the cancel notice.
  all.push_back({"cancel at rest",
                 meeting_with_error(testing::meeting_in_status("m", "ready"), "An earlier failure."),
                 {{OperationAct::Cancel, "", "", "ready", "An earlier failure."}}});
  return all;
}

// Each sequence gets a library of its own, so no record or registered operation leaks from one
// into the next. The two traces name the sequence and the step of a failed check.
TEST(MeetingOperations, SequencesOfBeginFinishAndCancel) {
  for (const OperationSequence& sequence : operation_sequences()) {
    SCOPED_TRACE(sequence.name);
    testing::MeetingLibraryFolder library;
    library.store(sequence.start);
    // Empty until a begin succeeds, and left alone by a refused one. The cancel sequence relies on
    // that: its fourth step finishes the operation of its first, although a begin was refused in
    // between.
    MeetingCancelFlag latest;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const OperationStep& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::string error;
      // Generic because begin, finish and cancel return results of different types. On success the
      // text stays empty, which is what a step with no expected error is compared with.
      auto note = [&](const auto& outcome) {
        if (!outcome) error = outcome.error().message;
      };
      switch (step.act) {
        case OperationAct::Begin: {
          auto begun = begin_meeting_operation(library.meetings, "m", step.text);
          note(begun);
          if (begun) {
            latest = begun->cancel;
            // A begin must hand out a lowered flag, even after an earlier operation on the same
            // meeting was cancelled.
            EXPECT_FALSE(latest->load());
            EXPECT_EQ(begun->record.detail.status, step.text);
            EXPECT_EQ(begun->record.detail.error, std::nullopt);
          }
          break;
        }
        case OperationAct::Cancel: note(cancel_meeting_operation(library.meetings, "m")); break;
        case OperationAct::FinishNotes:
          note(finish_meeting_operation(library.meetings, "m", latest, step.text, ModelTextKind::Notes));
          break;
        case OperationAct::FinishFailure:
          note(finish_meeting_operation(library.meetings, "m", latest, fail(step.text), ModelTextKind::Transcript));
          break;
        case OperationAct::FinishStale: {
          // A new allocation with the current value, so only the pointer differs from the
          // registered flag.
          auto equal = std::make_shared<std::atomic<bool>>(latest->load());
          note(finish_meeting_operation(library.meetings, "m", equal, step.text, ModelTextKind::Notes));
          break;
        }
      }
      EXPECT_EQ(error, step.expected_error);
      // Loaded again from the library instead of taken from the call's result, so refused steps
      // are checked as well.
      MeetingRecord now = library.load("m");
      EXPECT_EQ(now.detail.status, step.status_after);
      EXPECT_EQ(now.detail.error, step.record_error_after);
    }
  }
}

TEST(MeetingOperations, NotesAreStoredAsTheModelGaveThemAndEndTheEntry) {
  testing::MeetingLibraryFolder library;
  library.store(transcribed_meeting("m"));
  auto begun = begin_meeting_operation(library.meetings, "m", "processingNotes");
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  // The table guard is a temporary that ends with this statement. Holding it longer would block
  // the finish below, which needs the same lock.
  EXPECT_TRUE(lock(*library.meetings.operations).value()->contains("m"));
  auto finished =
      finish_meeting_operation(library.meetings, "m", begun->cancel, "  - Ship it.\n", ModelTextKind::Notes);
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  // The blank check must not trim what is stored: the leading spaces and the final newline
  // survive.
  EXPECT_EQ(library.load("m").detail.notes, "  - Ship it.\n");
  EXPECT_FALSE(lock(*library.meetings.operations).value()->contains("m"));
  // The same operation cannot finish twice.
  auto again = finish_meeting_operation(library.meetings, "m", begun->cancel, "Other.", ModelTextKind::Notes);
  // The flag is the very one that was registered, so the refusal comes from the entry being gone.
  // "Other." must not replace the stored notes.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "The meeting operation is no longer current.");
  EXPECT_EQ(library.load("m").detail.notes, "  - Ship it.\n");
}

TEST(MeetingOperations, ALongFailureIsStoredCutToItsCharactersAndReturnedWhole) {
  testing::MeetingLibraryFolder library;
  library.store(testing::meeting_in_status("m", "ready"));
  auto begun = begin_meeting_operation(library.meetings, "m", "transcribing");
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  std::string message;
  // 3,000 characters make 6,000 bytes, so the limit must be below 3,000 for the cut to show.
  for (int i = 0; i < 3'000; ++i) message += "\u00e9";  // two bytes each: characters, not bytes, are cut
  auto finished =
      finish_meeting_operation(library.meetings, "m", begun->cancel, fail(message), ModelTextKind::Transcript);
  ASSERT_FALSE(finished.has_value());
  // The caller gets all 3,000 characters; only the stored copy is shortened.
  EXPECT_EQ(finished.error().message, message);
  MeetingDetail stored = library.load("m").detail;
  EXPECT_EQ(stored.status, "failed");
  // A limit of N characters is 2 * N bytes here. A cut by bytes would keep half as many
  // characters, and with an odd limit would split the last one.
  EXPECT_EQ(stored.error, message.substr(0, 2 * kMeetingErrorMaxChars));
}

TEST(MeetingOperations, CancellingAFinalizingRecordRefusesButRaisesItsRegisteredFlag) {
  testing::MeetingLibraryFolder library;
  library.store(testing::meeting_in_status("m", "finalizing"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Registered by hand, because a begin on a "finalizing" record is refused and so could not
  // supply the flag.
  lock(*library.meetings.operations).value()->emplace("m", flag);
  const std::string before = testing::read_file(library.folder() / "m.json");

  auto cancelled = cancel_meeting_operation(library.meetings, "m");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "Wait for the recording to finish saving before cancelling or deleting it.");
  // The refusal concerns the record only: the running work is still told to stop, while the file
  // keeps its bytes.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(testing::read_file(library.folder() / "m.json"), before);

  // An identifier with a path in it is turned down with its own message instead of being looked up
  // as a record.
  auto invalid = cancel_meeting_operation(library.meetings, "../m");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "Invalid record identifier.");
}

TEST(MeetingOperations, APoisonedTableFailsEveryStepAndRegistersNothing) {
  testing::MeetingLibraryFolder library;
  library.store(transcribed_meeting("m"));
  const std::string before = testing::read_file(library.folder() / "m.json");
  testing::poison(*library.meetings.operations);
  // Never registered, so a finish that got past the lock would report an operation that is no
  // longer current. The lock message shows that it stopped earlier.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<std::string, Result<void>>> outcomes;
  // Reduces results with different value types to one type, keeping the error, so that a single
  // loop can check them. The cancel outcome already has that type.
  auto as_void = [](const auto& outcome) -> Result<void> {
    if (!outcome) return std::unexpected(outcome.error());
    return ok();
  };
  outcomes.emplace_back("begin", as_void(begin_meeting_operation(library.meetings, "m", "transcribing")));
  outcomes.emplace_back("finish",
                        as_void(finish_meeting_operation(library.meetings, "m", flag, "x", ModelTextKind::Notes)));
  outcomes.emplace_back("cancel", cancel_meeting_operation(library.meetings, "m"));
  for (const auto& [name, outcome] : outcomes) {
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().message, "Meeting operation lock failed.") << name;
  }
  // The begin must fail before it writes: a record left in "transcribing" with no registered
  // operation would look busy and refuse later begins.
  EXPECT_EQ(testing::read_file(library.folder() / "m.json"), before);
}

TEST(MeetingOperations, TheQuitRaisesTheFlagOfEveryRunningOperation) {
  testing::MeetingLibraryFolder library;
  std::vector<MeetingCancelFlag> flags;
  for (const char* id : {"a", "b"}) {
    library.store(testing::meeting_in_status(id, "ready"));
    auto begun = begin_meeting_operation(library.meetings, id, "transcribing");
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    // The flag is shared with the table, so raising it there is visible through this copy.
    flags.push_back(begun->cancel);
  }
  cancel_all_meeting_operations(*library.meetings.operations);
  for (const MeetingCancelFlag& flag : flags) EXPECT_TRUE(flag->load());
  // The finish still recognises its operation after the quit and reports it as cancelled, so the
  // quit raises flags without removing entries.
  auto finished = finish_meeting_operation(library.meetings, "a", flags[0], fail("Transcription cancelled."),
                                           ModelTextKind::Transcript);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, "Meeting operation cancelled.");
  // Unlike the cancel of a single meeting, the quit does not write "cancelled" to the record.
  EXPECT_EQ(library.load("a").detail.status, "transcribing") << "the quit leaves the record to the next start";
}

// A cancel and a finish that race end in exactly one of the two outcomes, never a mix.
TEST(MeetingOperations, ACancelRacingAFinishKeepsEitherTheResultOrTheCancel) {
  testing::MeetingLibraryFolder library;
  library.store(transcribed_meeting("m"));
  // Many rounds give the two threads a chance to meet in either order. The record is reused, which
  // works because both possible end statuses, "processed" and "cancelled", allow a new begin.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto begun = begin_meeting_operation(library.meetings, "m", "processingNotes");
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    // The round number tells this round's notes from those an earlier round may have left in the
    // record.
    const std::string notes = "Notes of round " + std::to_string(round) + ".";
    // Holds each thread until both have arrived, so that neither call gets a head start from
    // thread creation.
    std::latch start(2);
    Result<void> cancel_outcome;
    Result<MeetingRecord> finish_outcome = fail("not run");
    std::thread canceller([&] {
      start.arrive_and_wait();
      cancel_outcome = cancel_meeting_operation(library.meetings, "m");
    });
    std::thread finisher([&] {
      start.arrive_and_wait();
      finish_outcome = finish_meeting_operation(library.meetings, "m", begun->cancel, notes, ModelTextKind::Notes);
    });
    // Both threads write to locals captured by reference, so the outcomes may be read only after
    // the joins.
    canceller.join();
    finisher.join();
    // The cancel succeeds in either order: if the finish came first, it meets a meeting at rest
    // and changes nothing.
    EXPECT_TRUE(cancel_outcome.has_value()) << cancel_outcome.error().message;
    MeetingDetail after = library.load("m").detail;
    if (finish_outcome) {
      EXPECT_EQ(after.notes, notes);
      EXPECT_EQ(after.status, "processed");
      EXPECT_EQ(after.error, std::nullopt);
    } else {
      EXPECT_EQ(finish_outcome.error().message, "Meeting operation cancelled.");
      EXPECT_EQ(after.status, "cancelled");
      EXPECT_EQ(after.error, std::string(kOperationCancelledNotice));
      // Compared with this round's text, not with empty notes, since a cancelled round keeps
      // whatever an earlier one stored.
      EXPECT_NE(after.notes, notes);
    }
    // In either order the finish removes the entry. If one stayed behind, the begin of the next
    // round would be refused.
    EXPECT_FALSE(lock(*library.meetings.operations).value()->contains("m"));
  }
}

}  // namespace
}  // namespace murmlet

namespace murmlet {
namespace {

TEST(MeetingOperationBegins, CountsEachBegunOperationPerMeetingAndNoRefusedOne) {
  testing::MeetingLibraryFolder library;
  library.store(testing::meeting_in_status("m", "ready"));
  library.store(testing::meeting_in_status("other", "ready"));
  MeetingOperationBegins& begins = *library.meetings.begins;
  // Asking for a meeting that has never begun gives zero, not an error.
  EXPECT_EQ(meeting_operation_begin_count(begins, "m"), 0u);

  auto begun = begin_meeting_operation(library.meetings, "m", "transcribing");
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  EXPECT_EQ(meeting_operation_begin_count(begins, "m"), 1u);
  // Refused while the first runs, and for a meeting that does not exist: neither counts.
  EXPECT_FALSE(begin_meeting_operation(library.meetings, "m", "processingNotes").has_value());
  EXPECT_FALSE(begin_meeting_operation(library.meetings, "absent", "transcribing").has_value());
  EXPECT_EQ(meeting_operation_begin_count(begins, "m"), 1u);
  EXPECT_EQ(meeting_operation_begin_count(begins, "absent"), 0u);

  // Both the cancel and the finish are needed before the next begin: after the cancel alone it
  // would be refused as still stopping.
  ASSERT_TRUE(cancel_meeting_operation(library.meetings, "m").has_value());
  (void)finish_meeting_operation(library.meetings, "m", begun->cancel, fail("Stopped."), ModelTextKind::Transcript);
  ASSERT_TRUE(begin_meeting_operation(library.meetings, "m", "transcribing").has_value());
  ASSERT_TRUE(begin_meeting_operation(library.meetings, "other", "importing").has_value());
  // One begin before the cancel and one after it make 2: ending an operation does not lower the
  // count, and the begin of "other" goes to its own.
  EXPECT_EQ(meeting_operation_begin_count(begins, "m"), 2u);
  EXPECT_EQ(meeting_operation_begin_count(begins, "other"), 1u);
}

// The waits run on a thread of their own; each change comes only once the waiter is seen waiting
// on the manual clock, so the change cannot land before the wait has looked.
TEST(MeetingOperationBegins, AWaitEndsAtABeginOfItsMeetingAtAStopOrAtItsLimit) {
  using namespace std::chrono_literals;
  enum class Change { BeginOther, BeginSame, Stop, BeginAndStop, PassLimit };
  struct Case {
    std::string name;
    std::vector<Change> changes;
    OperationBeginWait expected;
  };
  // The last change of each case must end the wait and the ones before it must not; a case without
  // an ending change would leave the join below hanging.
  const Case cases[] = {
      {"a begin of the meeting", {Change::BeginSame}, OperationBeginWait::Begun},
      {"another meeting's begin does not count", {Change::BeginOther, Change::BeginSame}, OperationBeginWait::Begun},
      {"a stop", {Change::BeginOther, Change::Stop}, OperationBeginWait::StoppedWaiting},
      {"a begin counts before a stop", {Change::BeginAndStop}, OperationBeginWait::Begun},
      {"the limit", {Change::BeginOther, Change::PassLimit}, OperationBeginWait::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingOperationBegins begins;
    // Brings the count of "m" to 1, the number handed to the wait as already seen. The wait thus
    // ends at a count of 2, not at this earlier begin.
    note_meeting_operation_begun(begins, "m");  // an earlier operation, seen before the wait
    ManualClock manual = make_manual_clock();
    // Atomic because the waiter reads it through its stop check while this thread sets it.
    std::atomic<bool> stop = false;
    std::optional<OperationBeginWait> outcome;
    std::thread waiter([&] {
      outcome = wait_for_meeting_operation_begin(
          begins, "m", 1, [&] { return stop.load(); }, manual, 30s);
    });
    for (Change change : c.changes) {
      // A wake-up that does not end the wait may leave it unregistered for a moment; every
      // change below holds whenever it lands, as the waiter looks again under the mutex.
      wait_for_waiters(manual, 1);
      switch (change) {
        case Change::BeginOther: note_meeting_operation_begun(begins, "n"); break;
        case Change::BeginSame: note_meeting_operation_begun(begins, "m"); break;
        case Change::Stop:
          // Set before the wake-up: a waiter that looked in between would otherwise find no stop
          // and go back to waiting with no further wake-up to come.
          stop = true;
          wake_meeting_operation_waiters(begins);
          break;
        case Change::BeginAndStop: {
          // Both change under the mutex, so the waiter sees them together.
          std::scoped_lock hold(begins.mutex);
          stop = true;
          // Raises the count from 1 to 2 directly, because the begin and the stop have to appear
          // in one step. The expected Begun then shows that the count is preferred to the stop.
          begins.counts["m"] += 1;
        }
          // Sent after the mutex is released, so the woken waiter can take it straight away.
          begins.changed.notify_all();
          break;
        // Moves the clock by exactly the limit, so reaching it is enough to time out, and the test
        // spends no real 30 seconds.
        case Change::PassLimit: advance(manual, 30s); break;
      }
    }
    // The outcome is a plain optional written by the waiter, so it is read only after the join.
    waiter.join();
    EXPECT_EQ(outcome, c.expected);
  }
}

}  // namespace
}  // namespace murmlet
