// The wait for a detached meeting job, over scripted records on a manual clock.
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bin/murmlet_cli/meetings.h"
#include "json/json.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// A null status leaves the key out altogether, so the wait sees a record with no status rather
// than one whose status is null. The transcript is fixed at "abc", which is where the brief's
// transcriptChars of 3 comes from.
json::Value record_with(const json::Value& status, const json::Value& error = nullptr) {
  json::Value record = {{"id", "m"}, {"transcript", "abc"}, {"error", error}};
  if (!status.is_null()) record["status"] = status;
  return record;
}

// One scripted wait. A failure does not by itself mean that no brief is printed: a meeting that
// comes to rest as failed, or with an error text, is still printed before the error is returned.
// Only timeouts and refused options set prints_brief to false.
struct WaitCase {
  std::string name;
  std::optional<std::string> timeout;
  std::vector<json::Value> records;  // one per poll; the last repeats
  std::vector<long> poll_seconds;    // when each poll was sent, from the start
  std::optional<cli::CliError> failure;
  bool prints_brief = true;
};

cli::CliError failed(std::string message) { return {cli::CliErrorKind::Failed, std::move(message)}; }
cli::CliError usage(std::string message) { return {cli::CliErrorKind::Usage, std::move(message)}; }

// The bound is included, so 12 gives 0, 2, ... 12: seven polls, one for each of the seven records
// in the row that uses it.
std::vector<long> every_two_seconds(long last) {
  std::vector<long> seconds;
  for (long at = 0; at <= last; at += 2) seconds.push_back(at);
  return seconds;
}

TEST(MeetingWait, PollsEveryTwoSecondsUntilTheMeetingRestsOrTheTimeoutPasses) {
  const json::Value busy = record_with("transcribing");
  // The timeout is checked only after a poll has found the meeting busy. With "5" the polls at 0,
  // 2 and 4 are early and the one at 6 ends the wait, yet the message names the 5 s asked for, not
  // the 6 that passed. With "4" the poll at 4 already counts as too late. A refused timeout is
  // reported before the first poll, hence the empty lists.
  const WaitCase cases[] = {
      {"at rest at once", std::nullopt, {record_with("transcribed")}, {0}, std::nullopt},
      {"busy then at rest",
       std::nullopt,
       {record_with("importing"), record_with("finalizing"), record_with("transcribed")},
       {0, 2, 4},
       std::nullopt},
      {"every busy status waits",
       std::nullopt,
       {record_with("recording"), record_with("importing"), record_with("finalizing"), record_with("transcribing"),
        record_with("processingNotes"), record_with("generatingTitle"), record_with("cancelled")},
       every_two_seconds(12),
       std::nullopt},
      {"a missing status is finished", std::nullopt, {record_with(nullptr)}, {0}, std::nullopt},
      {"a status that is no text is finished", std::nullopt, {record_with(7)}, {0}, std::nullopt},
      {"past the timeout", "5", {busy}, {0, 2, 4, 6}, failed("Still transcribing after 5 s."), false},
      {"a timeout on a poll's second", "4", {busy}, {0, 2, 4}, failed("Still transcribing after 4 s."), false},
      {"zero fails on the first busy poll",
       "0",
       {record_with("importing")},
       {0},
       failed("Still importing after 0 s."),
       false},
      {"zero on a meeting at rest", "0", {record_with("transcribed")}, {0}, std::nullopt},
      {"a leading plus", "+5", {busy}, {0, 2, 4, 6}, failed("Still transcribing after 5 s."), false},
      {"the default is four hours",
       std::nullopt,
       {record_with("recording")},
       every_two_seconds(14'400),
       failed("Still recording after 14400 s."),
       false},
      {"2^64 is no timeout", "18446744073709551616", {busy}, {}, usage("--timeout is a number of seconds."), false},
      {"a minus is no timeout", "-1", {busy}, {}, usage("--timeout is a number of seconds."), false},
      {"a plus alone is no timeout", "+", {busy}, {}, usage("--timeout is a number of seconds."), false},
      {"an empty timeout", "", {busy}, {}, usage("--timeout is a number of seconds."), false},
      {"failed with its error",
       std::nullopt,
       {busy, record_with("failed", "The model is missing.")},
       {0, 2},
       failed("The model is missing.")},
      {"failed without an error", std::nullopt, {record_with("failed")}, {0}, failed("The operation failed.")},
      {"failed with an empty error", std::nullopt, {record_with("failed", "")}, {0}, failed("The operation failed.")},
      {"at rest with an error at the first poll",
       std::nullopt,
       {record_with("transcribed", "Transcription failed: no audio.")},
       {0},
       failed("Transcription failed: no audio.")},
      {"at rest with an error after a busy poll",
       std::nullopt,
       {busy, record_with("transcribed", "Transcription failed: no audio.")},
       {0, 2},
       failed("Transcription failed: no audio.")},
      {"at rest with an empty error", std::nullopt, {record_with("transcribed", "")}, {0}, std::nullopt},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own clock, and pausing moves that clock forward instead of sleeping, so
    // the four-hour case runs at once and the poll times are exact.
    ManualClock manual = make_manual_clock();
    const Instant start = now(manual);
    std::vector<long> poll_seconds;
    std::vector<json::Value> printed;
    std::size_t next = 0;
    cli::MeetingWait wait{
        .clock = manual,
        .pause = [&](Duration duration) { advance(manual, duration); },
        .fetch_record = [&](const std::string& id) -> cli::CliResult<json::Value> {
          EXPECT_EQ(id, "m");
          poll_seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(now(manual) - start).count());
          // The index stops at the last record, so a single busy record keeps the meeting busy for
          // as long as the wait goes on polling.
          const json::Value& record = c.records[std::min(next++, c.records.size() - 1)];
          return record;
        },
        .print_brief = [&](const json::Value& brief) -> cli::CliResult<void> {
          printed.push_back(brief);
          return {};
        },
    };
    cli::CliOptions options;
    // An unset timeout leaves the key out and gets the default, while an empty string is stored
    // and must be refused. The optional keeps these two apart.
    if (c.timeout) options.values["timeout"] = *c.timeout;

    cli::CliResult<void> outcome = cli::wait_for_meeting(options, "m", wait);

    EXPECT_EQ(poll_seconds, c.poll_seconds);
    if (c.failure) {
      // This has to stop the test, since reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, c.failure->kind);
      EXPECT_EQ(outcome.error().message, c.failure->message);
    } else {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    const bool expects_brief = c.prints_brief;
    // Also fatal on a mismatch, because front() below needs an element.
    ASSERT_EQ(printed.size(), expects_brief ? 1u : 0u);
    if (expects_brief) {
      // The brief carries the status of the last record as it stands: the number 7 stays a number,
      // and a missing status shows as null.
      EXPECT_EQ(printed.front()["status"], c.records.back().value("status", json::Value(nullptr)));
      EXPECT_EQ(printed.front()["transcriptChars"], 3);
    }
  }
}

// The first poll finds a busy meeting, so the error arrives in the middle of the wait. It must
// come back with its own kind, not turned into a timeout or a Failed error.
TEST(MeetingWait, AFailedPollEndsTheWaitWithItsError) {
  ManualClock manual = make_manual_clock();
  int polls = 0;
  cli::MeetingWait wait{
      .clock = manual,
      .pause = [&](Duration duration) { advance(manual, duration); },
      .fetch_record = [&](const std::string&) -> cli::CliResult<json::Value> {
        if (++polls == 1) return record_with("transcribing");
        return std::unexpected(cli::CliError{cli::CliErrorKind::NotRunning, "Murmlet is not running."});
      },
      .print_brief = [](const json::Value&) -> cli::CliResult<void> {
        ADD_FAILURE() << "no brief for a wait that could not read the record";
        return {};
      },
  };
  // Empty options mean the default timeout of four hours, so the second poll, two seconds in,
  // cannot end the wait by running out of time.
  cli::CliResult<void> outcome = cli::wait_for_meeting({}, "m", wait);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, cli::CliErrorKind::NotRunning);
  // Exactly two polls: the failed one is not tried again.
  EXPECT_EQ(polls, 2);
}

}  // namespace
}  // namespace murmlet
