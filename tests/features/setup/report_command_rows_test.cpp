// The report page's four commands as the front end reaches them.
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/runtime.h"
#include "commands/commands.h"
#include "json/json.h"
#include "setup/crash_monitor.h"
#include "setup/report_format.h"
#include "setup/report_send.h"
#include "store/recognition_diagnostics.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/fake_url_opener.h"
#include "support/https_server.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FakeClipboard;

// Drives the commands through dispatch_ipc_command, so argument decoding and the wording of errors
// are tested along with the work itself. crash_reports is the same object the shell holds, which
// lets a test plant a pending crash.
struct ReportDoors : testing::RuntimeFixture {
  std::shared_ptr<CrashReports> crash_reports = std::make_shared<CrashReports>();
  FakeClipboard clipboard;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // looked for here before temp and the shell are used.
    if (HasFatalFailure()) return;
    crash_reports->crash_folder = temp / "data" / "crash";
    ASSERT_TRUE(shell::manage(shell.app(), crash_reports));
  }

  // The page's answer as it arrives, or the error text prefixed "error: ".
  std::string front_end_text(std::string command, json::Value args = json::Value::object()) {
    // Shared with the reply, so that an answer arriving after the wait below has given up still
    // finds a living promise.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    // Each way of getting no answer has its own text, so a failed comparison tells which one
    // happened.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  // An error text is not JSON and comes back as a plain string value. Callers can therefore
  // compare it directly or use is_object() to see whether a report was made. The kind is a JSON
  // value because it may be an object as well as a string.
  json::Value prepared(json::Value kind, bool include_diagnostics) {
    std::string text = front_end_text("prepare_report", {{"kind", kind}, {"includeDiagnostics", include_diagnostics}});
    auto parsed = json::parse_document(text, json::DuplicateKeys::Refuse);
    return parsed ? *parsed : json::Value(text);
  }

  // A prepared bug report with notes, as the page sends it back.
  json::Value bug_report_with_notes(std::string notes) {
    json::Value report = prepared("bug", false);
    // A freshly prepared report has empty notes, and copy_report refuses it in that state.
    report["notes"] = std::move(notes);
    return report;
  }
};

TEST_F(ReportDoors, PrepareReportAnswersTheCompactReportOfEitherKind) {
  const std::string bug = front_end_text("prepare_report", {{"kind", "bug"}, {"includeDiagnostics", false}});
  auto parsed = json::parse_document(bug, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(parsed) << bug;
  const std::string id = (*parsed)["requestId"].get<std::string>();
  const ReportApp app = current_report_app();
  // The request id is new for each report, so it is taken from the answer itself; the rest of the
  // text is fixed to the byte. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(bug, fmt::format(R"({{"schema":1,"kind":"bug","requestId":"{}","app":{{"version":"{}","platform":"macos",)"
                             R"("arch":"{}","os":"{}"}},"notes":"","crash":null,"diagnostics":null}})",
                             id, app.version, app.arch, app.os));
  EXPECT_NE(prepared("bug", false)["requestId"], id);

  // {"crash":null} is accepted as another spelling of "crash": it gets as far as looking for a
  // saved crash, and there is none yet.
  EXPECT_EQ(prepared({{"crash", nullptr}}, false), "error: There is no saved crash report.");
  const PendingCrash pending{
      .id = "c1",
      .reason = "unexpectedExit",
      .app = {.version = "0.20.1", .platform = "macos", .arch = "x86_64", .os = "Linux 6.1"},
      .crash = {.summary = "Previous session did not exit cleanly.", .location = "", .backtrace = ""},
  };
  *lock(crash_reports->pending).value() = pending;
  const json::Value crash = prepared("crash", false);
  ASSERT_TRUE(crash.is_object()) << crash.dump();
  // The report carries the application details saved with the crash, not those of the running
  // application.
  EXPECT_EQ(crash["app"]["version"], "0.20.1");
  EXPECT_EQ(crash["crash"]["summary"], "Previous session did not exit cleanly.");
  // The pending crash is only read.
  EXPECT_EQ(*lock(crash_reports->pending).value(), pending);

  // The kind is matched by case, and the message lists the accepted names.
  EXPECT_EQ(prepared("Bug", false),
            "error: invalid args `kind` for command `prepare_report`: expected one of \"bug\", \"crash\", found "
            "\"Bug\"");
  EXPECT_EQ(front_end_text("prepare_report", {{"kind", "bug"}}),
            "error: invalid args `includeDiagnostics` for command `prepare_report`: command prepare_report missing "
            "required key includeDiagnostics");
}

TEST_F(ReportDoors, TheDiagnosticsComeFromTheRunningApplicationsSettingsAndLog) {
  fs::create_directories(temp / "data" / "diagnostics");
  // Written to the log folder under the data folder, where the command has to find it. The 11 is
  // the process id that the last check reads back.
  append_recognition_log_line(temp / "data" / "diagnostics",
                              format_recognition_event_json("dictation_started", "moonshine-medium", 11, 2, 0, 0));
  // Copied while the temporary guard still holds the state, so the comparison below needs no lock.
  Settings settings = lock(runtime->app_state).value()->settings;
  const json::Value report = prepared("bug", true);
  ASSERT_TRUE(report.is_object()) << report.dump();
  const json::Value& diagnostics = report["diagnostics"];
  EXPECT_EQ(diagnostics["models"]["speech"], settings.asr_model) << diagnostics.dump();
  EXPECT_EQ(diagnostics["hardware"]["gpu"], nullptr);
  // Fatal, because the next lines index the first event.
  ASSERT_EQ(diagnostics["events"].size(), 1u) << diagnostics.dump();
  EXPECT_EQ(diagnostics["events"][0]["event"], "dictation_started");
  EXPECT_EQ(diagnostics["events"][0]["pid"], 11);
}

TEST_F(ReportDoors, CopyReportPutsOnlyAValidReportOnTheClipboardInItsPrettyForm) {
  const json::Value fresh = prepared("bug", false);
  ASSERT_TRUE(fresh.is_object()) << fresh.dump();
  EXPECT_EQ(front_end_text("copy_report", {{"report", fresh}}), "error: Check the report fields before sending.");
  // An unknown key is refused while the argument is decoded, which gives a different error from
  // the field check that turned down the empty notes.
  json::Value extra = bug_report_with_notes("It stopped.");
  extra["extra"] = 1;
  EXPECT_TRUE(front_end_text("copy_report", {{"report", extra}})
                  .starts_with("error: invalid args `report` for command `copy_report`: "));
  // Covers both refusals above: neither may have touched the clipboard.
  EXPECT_TRUE(clipboard.texts().empty());

  const json::Value report = bug_report_with_notes("It stopped.\nTwice.");
  // A command without a result answers the JSON text null.
  EXPECT_EQ(front_end_text("copy_report", {{"report", report}}), "null");
  Report decoded = decode_report(report).value();
  ASSERT_EQ(clipboard.texts().size(), 1u);
  EXPECT_EQ(clipboard.texts()[0], report_to_pretty_json(decoded).value());
  EXPECT_TRUE(clipboard.texts()[0].starts_with("{\n  \"schema\": 1,\n  \"kind\": \"bug\",\n  \"requestId\": "))
      << clipboard.texts()[0];
  EXPECT_NE(clipboard.texts()[0].find("\"notes\": \"It stopped.\\nTwice.\""), std::string::npos);

  // The pretty form escapes a NUL of the notes, so the clipboard never sees one.
  EXPECT_EQ(front_end_text("copy_report", {{"report", bug_report_with_notes(std::string("a\0b", 3))}}), "null");
  ASSERT_EQ(clipboard.texts().size(), 2u);
  // The text looked for is a backslash followed by u0000, six plain characters. The notes were
  // built with an explicit length of 3, since a bare literal would have ended at the NUL.
  EXPECT_NE(clipboard.texts()[1].find("a\\u0000b"), std::string::npos) << clipboard.texts()[1];

  clipboard.set_mode(FakeClipboard::Mode::Refuses);
  EXPECT_TRUE(
      front_end_text("copy_report", {{"report", report}}).starts_with("error: Could not copy text to the clipboard: "));
  // Still two texts, so the refused write was not recorded as a copy.
  EXPECT_EQ(clipboard.texts().size(), 2u);
}

TEST_F(ReportDoors, SendReportValidatesFirstAndPostsTheCompactText) {
  testing::HttpsTestServer server{testing::PlainHttp{}};
  // The keys stand in the opposite order to the command's answer further down, which shows that
  // the reply is read and written anew and not passed through.
  server.route("POST", "/api/report", testing::json_response(202, R"({"replayed":true,"receiptId":"r-7"})"));
  const std::string address = fmt::format("http://127.0.0.1:{}/api/report", server.port());
  // Points the command at the local server, so nothing leaves the machine.
  testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", address.c_str()};

  // Too large: refused before any connection.
  json::Value large = bug_report_with_notes("Too long.");
  large["diagnostics"] = {{"pad", ""}};
  // Measures the compact report while the pad is still empty, as the base for filling it up.
  const std::size_t size = validate_report(decode_report(large).value()).value().size();
  // Each letter adds one byte, so the report ends exactly one byte over the limit. With a base of
  // 300 bytes and a limit of 1000, 701 letters would make 1001.
  large["diagnostics"]["pad"] = std::string(kReportMaxBytes + 1 - size, 'x');
  EXPECT_EQ(front_end_text("send_report", {{"report", large}}), "error: The report exceeds 64 KB. Shorten your notes.");
  const json::Value report = bug_report_with_notes("It stopped.");
  json::Value unknown_key = report;
  unknown_key["other"] = true;
  EXPECT_TRUE(front_end_text("send_report", {{"report", unknown_key}})
                  .starts_with("error: invalid args `report` for command `send_report`: "));
  // Checked after both refusals and before the valid report, so it shows that neither of them
  // opened a connection.
  EXPECT_EQ(server.accepted_connections(), 0u);

  EXPECT_EQ(front_end_text("send_report", {{"report", report}}), R"({"receiptId":"r-7","replayed":true})");
  std::vector<testing::RecordedRequest> requests = server.requests();
  // One request means that the 202 was taken as success and the report was not posted again.
  ASSERT_EQ(requests.size(), 1u);
  // The body is the very text that validate_report returns, so the size checked is the size sent.
  EXPECT_EQ(requests[0].body, validate_report(decode_report(report).value()).value());
}

TEST_F(ReportDoors, OpenReportIssuesOpensTheIssueTracker) {
  // Has to exist before the command runs, so that the call is recorded.
  testing::FakeUrlOpener opener;
  EXPECT_EQ(front_end_text("open_report_issues"), "null");
  // Expects a single call whose only argument is the address. It waits for the call, since the
  // command's answer alone does not show that the opener has run.
  EXPECT_EQ(opener.wait_for_calls(1), (std::vector<std::vector<std::string>>{{report_issues_address()}}));
}

}  // namespace
}  // namespace murmlet
