// The support report of `get_diagnostics` at both doors, and the dictation count beside it.
#include "commands/diagnostics_command.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "cleanup/cleanup_prompts.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "dictation/dictation_history.h"
#include "json/json.h"
#include "meetings/library.h"
#include "meetings/meeting_record.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks the running application for its support report and its dictation count through both doors:
// the front end's command dispatch and the control socket's. The fixture's helpers turn a
// front-end reply into plain text and then into parsed JSON, while the tests call the socket
// dispatcher directly with the CliApp held here. Both doors reach the same runtime, so a test
// first sets up app state, the trace slot or files in the data folder, then compares what comes
// back. Later tests break a lock by throwing while it is held, or leave damaged files behind, to
// separate what the report tolerates from what makes the count fail.
struct Diagnostics : testing::RuntimeFixture {
  // The lambda captures the fixture and reads its runtime at the time of each request, not when
  // this member is built.
  CliApp socket{.managed_runtime = [this] { return runtime; },
                .events = shell::event_sink(shell.app()),
                .start_quit_task = {},
                .shell_app = shell.app()};

  // The front end's answer as JSON text, or "error: " and the text.
  std::string through_front_end(const std::string& command) {
    // The reply lambda shares ownership of the promise, so a reply that arrives after the wait
    // below has given up still has a live promise to set. It may be called once only: a second
    // set_value throws.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, json::Value::object()};
    // Waiting makes sense only for a handled command; any other outcome returns at once instead of
    // sitting out the timeout.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  // The report's text as the front end receives it, a JSON string.
  std::string report_text() {
    const std::string answer = through_front_end("get_diagnostics");
    // The answer is JSON twice over: this parse removes the outer string quoting, and report()
    // parses the text inside. An "error: ..." answer is not JSON, so it comes back with the "not a
    // text: " prefix.
    auto value = json::parse_document(answer, json::DuplicateKeys::Refuse);
    if (!value || !value->is_string()) return "not a text: " + answer;
    return value->get<std::string>();
  }

  // Any failure on the way ends as a null value, because the fallback texts don't parse as JSON.
  // Each call runs the command again, so a report_text() in a failure message shows a fresh
  // report, not the one that was checked.
  json::Value report() {
    auto parsed = json::parse_document(report_text(), json::DuplicateKeys::Refuse);
    return parsed ? *parsed : json::Value();
  }

  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void add_dictation(const std::string& id) {
    DictationRecord record{.id = id, .created_at = "2026-01-05T09:03:07Z", .raw = "raw", .published = "published"};
    ASSERT_TRUE(write_dictation_record(runtime->store, dictation_record_path(runtime->store, id), record));
  }
  fs::path dictations() const { return data_root(runtime->store) / "dictations"; }
};

TEST_F(Diagnostics, AFreshApplicationReportsNothingRunAndNothingStored) {
  // The this-> is needed: the local variable hides the method of the same name, even within its
  // own initializer.
  const json::Value report = this->report();
  ASSERT_TRUE(report.is_object()) << report_text();
  EXPECT_EQ(report["meetingCount"], 0);
  EXPECT_TRUE(report["lastDelivery"].is_null());
  EXPECT_TRUE(report["recognitionCompleteness"].is_null());
  EXPECT_TRUE(report["resultSessionId"].is_null());
  EXPECT_EQ(report["recognitionWarnings"], json::Value::array());
  EXPECT_EQ(report["state"], "idle");
  EXPECT_EQ(report["dataSchema"], 1);
  EXPECT_EQ(report["runtime"], "C++ with GTK and WebKitGTK");
  EXPECT_EQ(report["cleanupPolicyVersion"], "conservative-v1");
  EXPECT_EQ(report["cleanupPolicyHash"], cleanup::cleanup_policy_hash(cleanup::CleanupProfile{}));
  EXPECT_EQ(report["version"], MURMLET_VERSION);
  EXPECT_EQ(report["cleanupTrial"], false);
  EXPECT_EQ(through_front_end("count_dictations"), "0");
  // The socket hands back a JSON value, so the count is the number 0 here, while the front end
  // gives the text "0".
  Result<json::Value> counted = dispatch_cli_request(socket, "count_dictations", json::Value::object());
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_EQ(*counted, 0);

  // The models and the capabilities read as the snapshot's own writer puts them.
  Result<json::Value> snapshot = dispatch_cli_request(socket, "get_snapshot", json::Value::object());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_EQ(report["models"], (*snapshot)["models"]);
  // Without this check, two empty model lists would satisfy the comparison above.
  EXPECT_FALSE(report["models"].empty());
  EXPECT_EQ(report["platform"], (*snapshot)["capabilities"]);
  EXPECT_EQ(report["asrModel"], (*snapshot)["settings"]["asrModel"]);
  EXPECT_EQ(report["cleanupModel"], (*snapshot)["settings"]["cleanupModel"]);
  EXPECT_EQ(report["microphoneCount"], (*snapshot)["devices"].size());
}

TEST_F(Diagnostics, TheReportIsCompactWithItsKeysInByteOrderAndTheSocketSendsItAsText) {
  const std::string text = report_text();
  // The key check below relies on Record keeping members in the order of the text; a type that
  // sorted them would pass whatever order was sent. With the final false, bad JSON gives a
  // discarded value instead of an exception.
  auto ordered = json::Record::parse(text, nullptr, false);
  ASSERT_FALSE(ordered.is_discarded()) << text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"asrModel", "cleanupModel", "cleanupPolicyHash", "cleanupPolicyVersion",
                                            "cleanupTrial", "dataSchema", "lastDelivery", "meetingCount",
                                            "microphoneCount", "models", "platform", "recognitionCompleteness",
                                            "recognitionWarnings", "resultSessionId", "runtime", "state", "version"}));
  EXPECT_EQ(json::write_compact(ordered), text) << "written compactly, nested keys sorted too";

  Result<json::Value> socket_answer = dispatch_cli_request(socket, "get_diagnostics", json::Value::object());
  ASSERT_TRUE(socket_answer.has_value()) << socket_answer.error().message;
  ASSERT_TRUE(socket_answer->is_string()) << socket_answer->dump();
  EXPECT_TRUE(socket_answer->get<std::string>().starts_with("{\"asrModel\":")) << socket_answer->dump();
  EXPECT_EQ(socket_answer->get<std::string>(), text);
}

TEST_F(Diagnostics, TheReportCarriesTheShownResultTheDevicesTheMeetingsAndTheLastTrace) {
  {
    // The enclosing block releases the state lock before report() runs, since the command reads
    // this same state.
    auto state = lock_app_state(runtime->app_state).value();
    state->result_session_id = 4;
    state->recognition_completeness = RecognitionCompleteness::Incomplete;
    state->recognition_warnings = {"Audio was clipped."};
    // One device is flagged true and the other false, yet both count: microphoneCount is 2.
    state->devices = {{"a", "Desk Mic", true}, {"b", "Headset", false}};
    state->settings.cleanup_trial = true;
  }
  *lock(runtime->dictation.last_delivery_trace).value() = "paste external_target";
  for (const char* id : {"m1", "m2"}) {
    MeetingRecord record;
    record.detail.id = id;
    record.detail.title = "Weekly sync";
    record.detail.created_at = "2026-01-05T09:03:07Z";
    record.detail.status = "transcribed";
    record.detail.source = "microphone";
    ASSERT_TRUE(write_meeting_record(runtime->meetings, record));
  }
  const json::Value report = this->report();
  EXPECT_EQ(report["resultSessionId"], 4);
  EXPECT_EQ(report["recognitionCompleteness"], "incomplete");
  EXPECT_EQ(report["recognitionWarnings"], json::Value::array({"Audio was clipped."}));
  EXPECT_EQ(report["microphoneCount"], 2);
  EXPECT_EQ(report["meetingCount"], 2);
  EXPECT_EQ(report["lastDelivery"], "paste external_target");
  EXPECT_EQ(report["cleanupTrial"], true);
}

TEST_F(Diagnostics, ABrokenTraceSlotAndABrokenMeetingAreLeftOutOfTheReport) {
  *lock(runtime->dictation.last_delivery_trace).value() = "paste external_target";
  // The exception unwinds through the held guard, which leaves the slot broken. The trace text was
  // stored beforehand, so the null below comes from the broken slot and not from an empty one.
  try {
    auto held = lock(runtime->dictation.last_delivery_trace);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
  EXPECT_TRUE(report()["lastDelivery"].is_null()) << report_text();

  MeetingRecord readable;
  readable.detail.id = "readable";
  readable.detail.title = "Weekly sync";
  readable.detail.created_at = "2026-01-05T09:03:07Z";
  readable.detail.status = "transcribed";
  readable.detail.source = "microphone";
  ASSERT_TRUE(write_meeting_record(runtime->meetings, readable));
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the next report reads the folder.
  std::ofstream(data_root(runtime->store) / "meetings" / "broken.json") << "{\"id\":";
  // One damaged record neither fails the report nor counts; the readable one still does.
  EXPECT_EQ(report()["meetingCount"], 1) << report_text();
  Result<json::Value> socket_answer = dispatch_cli_request(socket, "get_diagnostics", json::Value::object());
  ASSERT_TRUE(socket_answer.has_value()) << socket_answer.error().message;
  auto socket_report = json::parse_document(socket_answer->get<std::string>(), json::DuplicateKeys::Refuse);
  ASSERT_TRUE(socket_report.has_value());
  EXPECT_EQ((*socket_report)["meetingCount"], 1);
  // Skipping the damaged meeting is not silent: the reports succeed, but the app state's error now
  // carries the unlisted-meeting text.
  auto state = lock_app_state(runtime->app_state).value();
  ASSERT_TRUE(state->error.has_value());
  EXPECT_TRUE(state->error->starts_with(kUnlistedMeetingPrefix)) << *state->error;
}

TEST_F(Diagnostics, TheCountTakesOnlyRecordsAndFailsOnOneTheListingRefuses) {
  add_dictation("d1");
  add_dictation("d2");
  // Neither this name nor d3.json.tmp ends in .json, so the count stays at the two records, d1 and
  // d2.
  std::ofstream(dictations() / "notes.txt") << "not a record";
  std::ofstream(dictations() / "d3.json.tmp") << "{}";
  EXPECT_EQ(through_front_end("count_dictations"), "2");

  struct Case {
    const char* file;
    const char* content;
    std::string message;
  };
  // The cases fail at different points: bytes that can't occur in UTF-8, a readable name that is
  // no valid identifier, and a valid name, d4, whose content says d5.
  const Case cases[] = {
      {"\xff\xfe.json", "{}", "A dictation filename is invalid."},
      {"not an id!.json", "{}", "Invalid record identifier."},
      {"d4.json", R"({"id":"d5","createdAt":"2026-01-05T09:03:07Z"})",
       "A dictation record has a mismatched identifier."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The two good records are still present, yet one bad file turns the whole count into an error
    // rather than a 2.
    std::ofstream(dictations() / c.file) << c.content;
    EXPECT_EQ(through_front_end("count_dictations"), "error: " + c.message);
    Result<json::Value> socket_answer = dispatch_cli_request(socket, "count_dictations", json::Value::object());
    ASSERT_FALSE(socket_answer.has_value());
    EXPECT_EQ(socket_answer.error().message, c.message);
    // Removed so that the next case meets only its own bad file.
    fs::remove(dictations() / c.file);
  }
  // The failure does not stick: once the bad files are gone, the count is 2 again.
  EXPECT_EQ(through_front_end("count_dictations"), "2");
}

TEST_F(Diagnostics, ABrokenDataStoreLockFailsTheCount) {
  // Throwing with the guard held breaks the data store lock for later callers. Where the report
  // turns a broken trace slot into null, the count answers with an error.
  try {
    auto held = lock_data_store(runtime->store);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(through_front_end("count_dictations"),
            "error: The data store lock was interrupted. Restart the app before saving.");
}

}  // namespace
}  // namespace murmlet
