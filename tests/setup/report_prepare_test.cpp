// Preparing a report: its fields, the diagnostics block, the events read from the end of the
// recognition log, and the size budget.
#include "setup/report_prepare.h"

#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "base/text_utf8.h"
#include "base/uuid.h"
#include "setup/setup_planning.h"
#include "store/recognition_diagnostics.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The members are initialised in the order they are declared, and temp has to come first because
// sources and log_file take their paths from it. Google Test builds a new fixture for each test,
// so settings and log files do not carry over.
struct PreparedReports : ::testing::Test {
  testing::TempDir temp;
  // Read through the snapshot callback at the time of the call, so a test can change a setting
  // between two builds without touching sources.
  Settings settings;
  ReportSources sources{
      .data_folder = temp.path(),
      .snapshot_settings = [this]() -> Result<Settings> { return settings; },
  };
  // Lies under the data folder given to sources, so what a test writes here is what
  // build_prepared_report picks up as events. Nothing creates it beforehand, which leaves the
  // plain fixture without a log.
  fs::path log_file = temp / "diagnostics" / "recognition.jsonl";

  // The app block differs on purpose from the running program, with version 0.27.0 for instance,
  // so a test can tell whether a report took its app from the crash or from current_report_app.
  PendingCrash older_crash() const {
    return PendingCrash{
        .id = "crash-1",
        .reason = "panic",
        .app = {.version = "0.27.0", .platform = "macos", .arch = "x86_64", .os = "Linux 6.1"},
        .crash = {.summary = "index out of range", .location = "src/a.rs:1:2", .backtrace = "frame 0\nframe 1"},
    };
  }
};

// The fixed numbers are pid 7, session 3 and ms 12, which events_of repeats in its expected
// events. Only the event name and the value vary.
std::string log_line(std::string_view event, std::uint64_t value) {
  return format_recognition_event_json(event, "moonshine-medium", 7, 3, 12, value);
}

// The request id is new at every call: the rest of the text is fixed.
std::string without_request_id(std::string compact, const std::string& id) {
  std::size_t at = compact.find(id);
  // If the id is not found the text comes back unchanged, and the comparison with the expected
  // text then fails, as it should.
  if (at != std::string::npos) compact.replace(at, id.size(), "ID");
  return compact;
}

// The second report is built with a crash pending, yet it must equal the first: for a bug report
// the pending crash is ignored, and the app is the running one.
TEST_F(PreparedReports, ABugReportWithoutDiagnosticsHoldsTheAppAFreshIdAndEmptyNotesAndIsNotYetValid) {
  Result<Report> first = build_prepared_report(sources, std::nullopt, ReportKind::Bug, false);
  Result<Report> second = build_prepared_report(sources, older_crash(), ReportKind::Bug, false);
  // The message is evaluated only when the assertion fails. It picks the result that failed,
  // because asking a successful one for its error would be wrong.
  ASSERT_TRUE(first && second) << (first ? second.error().message : first.error().message);

  const ReportApp app = current_report_app();
  // Doubled braces are how fmt writes a literal brace; the three single pairs take version, arch
  // and os.
  const std::string expected = fmt::format(
      R"({{"schema":1,"kind":"bug","requestId":"ID","app":{{"version":"{}","platform":"macos","arch":"{}","os":"{}"}},)"
      R"("notes":"","crash":null,"diagnostics":null}})",
      app.version, app.arch, app.os);
  for (const Report* report : {&*first, &*second}) {
    EXPECT_EQ(without_request_id(report_to_json_string(*report).value(), report->request_id), expected);
    std::optional<UuidBytes> id = parse_uuid(report->request_id);
    ASSERT_TRUE(id) << report->request_id;
    EXPECT_EQ(uuid_version(*id), 4);
    // Formatting the parsed bytes again and getting the same text shows that the id is already in
    // the hyphenated form, which validation demands.
    EXPECT_EQ(report->request_id, uuid_hyphenated(*id));
    // A bug report needs the user's notes before it can go anywhere.
    Result<std::string> valid = validate_report(*report);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message, "Check the report fields before sending.");
  }
  EXPECT_NE(first->request_id, second->request_id);
}

TEST_F(PreparedReports, ACrashReportCopiesThePendingCrashOrFailsWithNothingPending) {
  // Diagnostics are asked for here too, but with no crash to report the call fails and names that
  // as the reason.
  Result<Report> none = build_prepared_report(sources, std::nullopt, ReportKind::Crash, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "There is no saved crash report.");

  const PendingCrash pending = older_crash();
  Result<Report> report = build_prepared_report(sources, pending, ReportKind::Crash, false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->kind, ReportKind::Crash);
  // The app is the one that crashed, which may be older than the one now preparing the report.
  EXPECT_EQ(report->app, pending.app);
  EXPECT_EQ(report->crash, pending.crash);
  EXPECT_EQ(report->notes, "");
  EXPECT_FALSE(report->diagnostics);
  // A crash report may go without notes.
  EXPECT_TRUE(validate_report(*report)) << validate_report(*report).error().message;
}

TEST_F(PreparedReports, TheDiagnosticsShowTheProfileThePlainModelIdsAndTheHardware) {
  // The slash makes this name not plain, so the report shows unknown in its place.
  settings.cleanup_model = "openrouter/some-model";
  settings.meeting_asr_model = "";
  // One character over the 80 that an identifier may have, so this also becomes unknown although
  // every character is plain.
  settings.notes_model = std::string(81, 'n');
  settings.asr_model = "moonshine-medium";
  settings.setup_profile.reset();
  Result<Report> unset = build_prepared_report(sources, std::nullopt, ReportKind::Bug, true);
  ASSERT_TRUE(unset) << unset.error().message;
  ASSERT_TRUE(unset->diagnostics && unset->diagnostics->is_object());
  const json::Value& diagnostics = *unset->diagnostics;

  const HostFacts& facts = host_facts();
  // Each hardware number has its own known flag, and one that could not be determined is expected
  // as null and not as zero. The events are an empty array because this test writes no log.
  const json::Value expected = {
      {"setupProfile", nullptr},
      {"models", {{"cleanup", "unknown"}, {"meetingSpeech", ""}, {"notes", "unknown"}, {"speech", "moonshine-medium"}}},
      {"hardware",
       {{"gpu", nullptr},
        {"logicalCores", facts.logical_cpus_known ? json::Value(facts.logical_cpus) : json::Value(nullptr)},
        {"physicalCores", facts.physical_cpus_known ? json::Value(facts.physical_cpus) : json::Value(nullptr)},
        {"ramBytes", facts.ram_known ? json::Value(facts.ram_bytes) : json::Value(nullptr)}}},
      {"events", json::Value::array()},
  };
  EXPECT_EQ(diagnostics, expected);
  // Written with the keys in ascending order, as every object of the block.
  const std::string compact = report_to_json_string(*unset).value();
  // Matches only the beginning of the block, since the numbers that follow depend on the machine.
  EXPECT_NE(compact.find(R"("diagnostics":{"events":[],"hardware":{"gpu":null,"logicalCores":)"), std::string::npos)
      << compact;

  // The callback in sources reads settings anew at each build, so this change reaches the next
  // report.
  settings.setup_profile = SetupProfile::Balanced;
  Result<Report> balanced = build_prepared_report(sources, std::nullopt, ReportKind::Bug, true);
  ASSERT_TRUE(balanced) << balanced.error().message;
  EXPECT_EQ((*balanced->diagnostics)["setupProfile"], "balanced");
  EXPECT_EQ(setup_profile_to_value(SetupProfile::Custom), "custom");
}

TEST_F(PreparedReports, ASnapshotThatCannotBeBuiltEndsThePreparationOnlyWhenDiagnosticsAreAsked) {
  sources.snapshot_settings = []() -> Result<Settings> { return fail("Application state is unavailable."); };
  Result<Report> with = build_prepared_report(sources, std::nullopt, ReportKind::Bug, true);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().message, "Application state is unavailable.");
  // The snapshot still fails here, but the build succeeds because settings are needed for the
  // diagnostics alone.
  EXPECT_TRUE(build_prepared_report(sources, std::nullopt, ReportKind::Bug, false));
}

// ---- Events --------------------------------------------------------------------------------

struct EventCase {
  const char* name;
  // An empty function stands for a log that does not exist, which is a different case from a log
  // with no usable lines.
  std::function<std::string()> log;  // no log at all where there is none
  json::Value expected;
  bool written_by_the_log_writer = false;  // whose `at_ms` is the clock's, left out of the comparison
};

std::string writer_log_lines(std::size_t count, std::string_view ending = "\n") {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    std::string line = log_line("event", index);
    // Removes the line break that log_line ends with, so that the requested ending can take its
    // place.
    line.pop_back();
    text += line + std::string(ending);
  }
  return text;
}

// Covers first up to but not including end, matching the values that writer_log_lines counts up
// from 0. The time stamp is left out because it comes from the clock.
json::Value events_of(std::size_t first, std::size_t end) {
  json::Value events = json::Value::array();
  for (std::size_t index = first; index < end; ++index) {
    events.push_back({{"event", "event"},
                      {"model", "moonshine-medium"},
                      {"pid", 7},
                      {"session", 3},
                      {"ms", 12},
                      {"value", index},
                      {"v", 1}});
  }
  return events;
}

TEST_F(PreparedReports, TheEventsAreTheLastWholePlainLinesOfTheLogTail) {
  const std::string model_80 = std::string(80, 'm');
  // A bad line is skipped without harming its neighbours, and at most the last 100 events are
  // kept: of 250 lines, those with values 150 to 249 remain. An invalid byte inside a member that
  // is not reported does not cost the line its event.
  const EventCase cases[] = {
      {"a missing log", nullptr, json::Value::array()},
      {"250 valid lines", [] { return writer_log_lines(250); }, events_of(150, 250), true},
      {"lines with CRLF endings and a last one without a break",
       [] {
         std::string text = writer_log_lines(3, "\r\n");
         // Takes off the last CRLF, so the third line ends with the file and must still count.
         text.erase(text.size() - 2);
         return text;
       },
       events_of(0, 3), true},
      {"identifiers that are too long or not plain",
       [&] {
         // Seven lines go in and one comes out. The first model has 81 characters, 80 from the
         // variable and one more m, while the last has exactly 80 and is kept. A line without a
         // model, or with a number as its event, is dropped whole.
         return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n", R"({"event":"ok","model":")" + model_80 + R"(m"})",
                            R"({"event":"has space","model":"m"})", R"({"event":"a/b","model":"m"})",
                            R"({"event":"ok","model":"org/model"})", R"({"event":"ok"})", R"({"event":7,"model":"m"})",
                            R"({"event":"kept","model":")" + model_80 + R"("})");
       },
       json::Value::array({{{"event", "kept"}, {"model", model_80}}})},
      {"members that are not non-negative integers",
       [] {
         // Unlike a bad identifier, a bad number removes only its own member: pid, ms, session and
         // v go, while value and at_ms stay. The text member is dropped because it is not among
         // those a report carries.
         return std::string(R"({"event":"e","model":"m","pid":-1,"ms":12.5,"session":"3","v":null,"value":4,)"
                            R"("at_ms":5,"text":"dropped"})") +
                "\n";
       },
       json::Value::array({{{"event", "e"}, {"model", "m"}, {"value", 4}, {"at_ms", 5}}})},
      {"lines that do not parse or are no object",
       [] { return std::string("{\"event\":\"e\",\"model\":\n[1]\n\"text\"\n\n{\"event\":\"e\",\"model\":\"m\"}\n"); },
       json::Value::array({{{"event", "e"}, {"model", "m"}}})},
      {"invalid UTF-8 in a line", [] { return std::string("{\"event\":\"e\",\"model\":\"m\",\"x\":\"\xff\"}\n"); },
       json::Value::array({{{"event", "e"}, {"model", "m"}}})},
      {"a log one byte longer than the tail",
       [] {
         // The log's first byte is a line break and the tail's first line is whole: read from
         // the start, the whole line would count.
         const std::string rest = writer_log_lines(3);
         const std::string open = R"({"event":"first","model":"m","pad":")";
         const std::string close = R"("})";
         // The 1 subtracted is the line break that ends the padded line. The padded line, its
         // break and the rest then fill the tail exactly, and the break at the very start makes
         // the log one byte longer. The tail therefore starts on a line that looks whole, but the
         // reader must drop it because it cannot know that.
         const std::size_t pad = kReportLogTailBytes - open.size() - close.size() - 1 - rest.size();
         std::string text = "\n" + open + std::string(pad, 'x') + close + "\n" + rest;
         EXPECT_EQ(text.size(), kReportLogTailBytes + 1);
         return text;
       },
       events_of(0, 3), true},
  };
  for (const EventCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears the log of the previous case; without this the case with no log would depend on the
    // order of the table.
    fs::remove_all(temp / "diagnostics");
    if (test.log) write_file(log_file, test.log());
    json::Value events = read_report_events(log_file);
    if (test.written_by_the_log_writer) {
      for (json::Value& event : events) {
        // Checked before it is erased, since erasing alone would hide a time stamp that is absent
        // or of the wrong type.
        EXPECT_TRUE(event["at_ms"].is_number_unsigned()) << event.dump();
        event.erase("at_ms");
      }
    }
    EXPECT_EQ(events, test.expected);
  }
}

TEST_F(PreparedReports, AWriterAppendingMeanwhileOnlyEverLeavesWholeEventsInTheReport) {
  fs::create_directories(temp / "diagnostics");
  // Declared before the thread so that it is destroyed after it: the jthread destructor stops and
  // joins the writer while this counter still exists.
  std::atomic<std::uint64_t> written = 0;
  // Lines whose numbers repeat each other: a line cut short and still read would show. The
  // thread is stopped and joined however the test ends.
  std::jthread writer([&](std::stop_token stop) {
    for (std::uint64_t index = 0; !stop.stop_requested(); ++index) {
      // The same index goes in as session, ms and value, which gives the reader three copies to
      // compare.
      append_recognition_log_line(temp / "diagnostics",
                                  format_recognition_event_json("appended", "model-1", 9, index, index, index));
      // Stored after the append has returned, so the count never runs ahead of the lines handed to
      // the log.
      written.store(index + 1);
    }
  });
  // Waits until there is something to read. Otherwise the 40 reads could finish before the first
  // line was written.
  ASSERT_TRUE(testing::eventually([&] { return written.load() >= 10; })) << "the writer appended no lines";
  std::size_t reads_with_events = 0;
  for (int read = 0; read < 40; ++read) {
    json::Value events = read_report_events(log_file);
    ASSERT_LE(events.size(), kReportMaxEvents);
    if (!events.empty()) ++reads_with_events;
    // Starts afresh with each read, because two reads overlap and the second may begin with a
    // value already seen in the first.
    std::optional<std::uint64_t> previous;
    for (const json::Value& event : events) {
      ASSERT_EQ(event["event"], "appended") << event.dump();
      ASSERT_TRUE(event["value"].is_number_unsigned()) << event.dump();
      EXPECT_EQ(event["session"], event["value"]) << event.dump();
      EXPECT_EQ(event["ms"], event["value"]) << event.dump();
      const std::uint64_t value = event["value"].get<std::uint64_t>();
      if (previous) {
        // Strictly greater rules out repeated events as well as swapped ones, but allows gaps
        // between them.
        EXPECT_GT(value, *previous) << "events out of order";
      }
      previous = value;
    }
  }
  writer.request_stop();
  writer.join();
  // Without this the test would pass even if no read had returned an event, because the checks in
  // the inner loop would never run.
  EXPECT_GT(reads_with_events, 0u);
}

// ---- Budget --------------------------------------------------------------------------------

std::size_t compact_size(const Report& report) { return report_to_json_string(report).value().size(); }

TEST_F(PreparedReports, ABacktraceTooLargeForTheBudgetIsHalvedAtCharacterBoundariesUntilTheReportFits) {
  PendingCrash pending = older_crash();
  std::string euros;
  // The count is chosen so that halving lands inside a character: half of 60,003 is 30,001, one
  // byte past the 10,000th euro sign, and the cut has to step back to 30,000.
  for (int index = 0; index < 20'001; ++index) euros += "\xe2\x82\xac";  // 60,003 bytes of "€"
  pending.crash.backtrace = euros;
  Result<Report> report = build_prepared_report(sources, pending, ReportKind::Crash, false);
  ASSERT_TRUE(report) << report.error().message;

  const std::string& backtrace = report->crash->backtrace;
  EXPECT_LE(compact_size(*report), kPreparedReportBudgetBytes);
  // The beginning of the backtrace is what stays; the cut is made at its end.
  EXPECT_TRUE(euros.starts_with(backtrace));
  EXPECT_TRUE(is_valid_utf8(backtrace));
  // The euro sign has three bytes, so any remainder would mean a character cut in two.
  EXPECT_EQ(backtrace.size() % 3, 0u);
  // Halving stops at the first length that fits: the one before did not.
  Report empty = *report;
  // With the backtrace cleared, the compact size is everything else in the report, and the
  // difference to the budget is the room a backtrace has.
  empty.crash->backtrace.clear();
  const std::size_t room = kPreparedReportBudgetBytes - compact_size(empty);
  // Going back from a kept length to the one before needs some slack: halving may round away one
  // byte and the cut may drop two more, so the previous length is at most twice this one plus 5.
  // From 60,003 to 30,000, for example, 30,000 * 2 + 6 is 60,006. That previous length must have
  // been larger than the room.
  EXPECT_GT(backtrace.size() * 2 + 6, room) << backtrace.size();
  EXPECT_EQ(report->app, pending.app);
}

TEST_F(PreparedReports, TheOldestEventsGoBeforeTheBacktraceIsTouched) {
  // Events as large as a report takes them (longest names, numbers of 19 digits), and a
  // backtrace as large as a crash keeps: together well over the budget.
  constexpr std::uint64_t kBase = 1'000'000'000'000'000'000;
  std::string log;
  for (std::uint64_t index = 0; index < 150; ++index) {
    // Every number in a line is the same n, and adding up to 149 to the base does not change its
    // 19 digits. All events therefore take the same space, and the newest has the value kBase +
    // 149.
    const std::uint64_t n = kBase + index;
    log += fmt::format(R"({{"event":"{}","model":"{}","v":{},"at_ms":{},"pid":{},"session":{},"ms":{},"value":{}}})",
                       std::string(80, 'e'), std::string(80, 'm'), n, n, n, n, n, n) +
           "\n";
  }
  write_file(log_file, log);
  PendingCrash pending = older_crash();
  pending.crash.backtrace = std::string(16'384, 'b');
  Result<Report> report = build_prepared_report(sources, pending, ReportKind::Crash, true);
  ASSERT_TRUE(report) << report.error().message;

  EXPECT_LE(compact_size(*report), kPreparedReportBudgetBytes);
  EXPECT_EQ(report->crash->backtrace, pending.crash.backtrace);
  const json::Value& events = (*report->diagnostics)["events"];
  ASSERT_FALSE(events.empty());
  // Fewer than the maximum number of events means that the budget, and not the event limit,
  // decided how many remain.
  ASSERT_LT(events.size(), kReportMaxEvents);
  // The newest stay, in order; one more old event would not have fitted.
  for (std::size_t index = 0; index < events.size(); ++index) {
    // With 40 events kept, for instance, the first would be kBase + 110 and the last kBase + 149,
    // so the gap is at the old end.
    EXPECT_EQ(events[index]["value"].get<std::uint64_t>(), kBase + 150 - events.size() + index);
  }
  Report one_more = *report;
  json::Value older = events[0];
  const std::uint64_t before = events[0]["value"].get<std::uint64_t>() - 1;
  // All six numbers have to change to rebuild the event that was really dropped last, as its log
  // line held one number in all of them.
  for (const char* key : {"v", "at_ms", "pid", "session", "ms", "value"}) older[key] = before;
  json::Value& kept = (*one_more.diagnostics)["events"];
  kept.insert(kept.begin(), older);
  // Shows that no more events were removed than necessary, which the size check above could not
  // tell.
  EXPECT_GT(compact_size(one_more), kPreparedReportBudgetBytes);
}

TEST_F(PreparedReports, AReportWithNothingLeftToShrinkIsTooLarge) {
  write_file(log_file, writer_log_lines(5));
  PendingCrash pending = older_crash();
  // Larger than the budget by itself, and the summary is not shortened as events and backtrace
  // are. Dropping the five events and cutting the short backtrace cannot make up for it, so the
  // build ends with an error instead of returning an oversized report.
  pending.crash.summary = std::string(50'000, 's');
  Result<Report> report = build_prepared_report(sources, pending, ReportKind::Crash, true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "The report is too large.");
}

}  // namespace
}  // namespace murmlet
