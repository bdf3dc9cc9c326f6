// Sending a report to the report service on a loopback server of the test's own: what is sent,
// where, and how each answer of the service is read.
#include "setup/report_send.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <variant>

#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::HttpsTestServer;
using testing::ScriptedResponse;

// The payload handed to every post in this file. It is 25 bytes long, so a matching request must
// carry a content-length of 25.
constexpr std::string_view kBody = R"({"schema":1,"kind":"bug"})";

std::string receipt_error() { return std::string(kInvalidReceiptMessage); }

ScriptedResponse service_answer(int status, std::string body) {
  return testing::json_response(status, std::move(body));
}

// One scripted answer and the outcome it must lead to. The variant decides how the outcome is
// judged: a ReportReceipt means the send must succeed with that receipt, a string means it must
// fail with exactly that message. The limit of 15 seconds applies unless a case names its own.
struct ServerCase {
  const char* name;
  ScriptedResponse response;
  std::variant<ReportReceipt, std::string> expected;
  std::chrono::milliseconds time_limit{std::chrono::seconds(15)};
};

struct ReportSending : ::testing::Test {
  // Must stay declared before address, whose initializer asks this server for its port. Members
  // are initialized in declaration order, and googletest builds a new fixture for each test, so
  // changes to settings do not reach the next one.
  HttpsTestServer server{testing::PlainHttp{}};
  std::string address = fmt::format("http://127.0.0.1:{}/api/report", server.port());
  ReportSendSettings settings{.built_in_endpoint = "http://127.0.0.1:9/unused"};

  // Flattens both outcomes into one string, so that a single comparison covers success and
  // failure: a receipt "tls" that is not replayed becomes "receipt tls false", a failure becomes
  // "error: " and its message.
  std::string outcome_text(const Result<ReportReceipt>& sent) {
    return sent ? fmt::format("receipt {} {}", sent->receipt_id, sent->replayed) : "error: " + sent.error().message;
  }
};

// What arrived of one send: a POST of the body to the path, with the one header of the command
// and only what HTTP itself needs besides.
void expect_one_report_request(const HttpsTestServer& server, std::string_view target) {
  std::vector<testing::RecordedRequest> requests = server.requests();
  // Guards the index below. A failed ASSERT returns from this helper only, so the calling test
  // carries on after it.
  ASSERT_EQ(requests.size(), 1u);
  const testing::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, target);
  EXPECT_EQ(request.body, kBody);
  // Comparing the whole set of names catches an added header, such as accept or user-agent, as
  // well as a lacking one. The names are expected in lower case.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host"}));
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(kBody.size()));
}

TEST_F(ReportSending, EachAnswerOfTheServiceGivesItsReceiptOrItsText) {
  // The longest id that is accepted. The case with 161 bytes appends one more "r" to it and must
  // be refused.
  const std::string id_160(160, 'r');
  // The receipt is 33 bytes, so 4,967 spaces bring it to 5,000. White space after a JSON value is
  // valid, which leaves the size as the only ground for refusing it.
  const std::string padded_receipt = R"({"receiptId":"a","replayed":true})" + std::string(4'967, ' ');
  ScriptedResponse redirect = testing::redirect_response(301, "/accepted");
  // The body is 46 bytes, 36 of JSON and 10 spaces, so a cut after 10 bytes falls inside the
  // receipt and leaves nothing that could be parsed as one.
  ScriptedResponse dropped = service_answer(202, std::string(R"({"receiptId":"abc","replayed":false})") + "          ");
  dropped.drop_after_bytes = 10;
  ScriptedResponse stalled = dropped;
  // The copy brings the drop setting along. It has to be cleared so that this answer stalls with
  // the connection open instead of closing it.
  stalled.drop_after_bytes.reset();
  stalled.stall_after_bytes = 10;

  // The text for a status without a meaning of its own, which here includes 200 and 201: a valid
  // receipt counts only with status 202.
  const std::string not_accepted = "The report service could not accept this report. Try again or copy it below.";
  // The text for a 503 whose error is not the one known sentence, or whose body is not JSON at
  // all.
  const std::string unavailable = "Reports are temporarily unavailable. Try again or copy it below.";
  // The pairs of cases show which rule comes first. A 503 of 5,000 bytes gives the receipt error
  // and not the unavailable text, so size outranks status. A 500 with the "not enabled yet" error
  // still gives the general text, so that member counts only under 503. Once the head has arrived,
  // a broken or stalled body is an unreadable receipt; without any answer the report counts as not
  // sent.
  const ServerCase cases[] = {
      {"202 with a receipt object", service_answer(202, R"({"receiptId":"r-1.a_B","replayed":false})"),
       ReportReceipt{"r-1.a_B", false}},
      {"202 with a receipt array in white space", service_answer(202, " \r\n[\"abc\", true]\n "),
       ReportReceipt{"abc", true}},
      {"202 with an id of 160 bytes", service_answer(202, R"({"replayed":true,"receiptId":")" + id_160 + R"("})"),
       ReportReceipt{id_160, true}},
      {"202 with an extra member", service_answer(202, R"({"receiptId":"a","replayed":false,"x":1})"), receipt_error()},
      {"202 with an empty id", service_answer(202, R"({"receiptId":"","replayed":false})"), receipt_error()},
      {"202 with an id of 161 bytes", service_answer(202, R"({"receiptId":")" + id_160 + R"(r","replayed":false})"),
       receipt_error()},
      {"202 with a space in the id", service_answer(202, R"({"receiptId":"a b","replayed":false})"), receipt_error()},
      {"202 with a slash in the id", service_answer(202, R"({"receiptId":"a/b","replayed":false})"), receipt_error()},
      {"202 with a repeated member", service_answer(202, R"({"receiptId":"a","receiptId":"b","replayed":false})"),
       receipt_error()},
      {"202 with a text after the receipt", service_answer(202, R"({"receiptId":"a","replayed":false} 1)"),
       receipt_error()},
      {"202 with replayed as a string", service_answer(202, R"({"receiptId":"a","replayed":"false"})"),
       receipt_error()},
      {"202 with an array of three", service_answer(202, R"(["a",false,1])"), receipt_error()},
      {"202 with 5,000 bytes of valid JSON", service_answer(202, padded_receipt), receipt_error()},
      {"503 with 5,000 bytes", service_answer(503, std::string(5'000, ' ')), receipt_error()},
      {"503 not enabled yet", service_answer(503, R"({"error":"Reports are not enabled yet."})"),
       std::string("Reports are not enabled yet.")},
      {"503 with another error", service_answer(503, R"({"error":"Down for maintenance."})"), unavailable},
      {"503 with an HTML page", service_answer(503, "<html><body>Unavailable</body></html>"), unavailable},
      {"413", service_answer(413, "{}"), std::string("The report exceeds 64 KB. Shorten your notes.")},
      {"429", service_answer(429, ""), std::string("Too many reports. Wait a minute and try again.")},
      {"500", service_answer(500, R"({"error":"Reports are not enabled yet."})"), not_accepted},
      {"200 with a valid receipt", service_answer(200, R"({"receiptId":"a","replayed":false})"), not_accepted},
      {"201", service_answer(201, R"({"receiptId":"a","replayed":false})"), not_accepted},
      {"301, not followed", redirect, not_accepted},
      {"a connection dropped in the body", dropped, std::string(kReceiptUnreadableMessage)},
      // The head is in well before the limit; the body never completes.
      {"a body that stalls", stalled, std::string(kReceiptUnreadableMessage), std::chrono::seconds(10)},
      {"no answer at all", testing::hanging_response(), std::string(kReportNotSentMessage),
       std::chrono::milliseconds(300)},
  };
  for (const ServerCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A server for each case keeps the recorded requests apart; the count of exactly one at the
    // end of the loop depends on it.
    HttpsTestServer case_server{testing::PlainHttp{}};
    const std::string case_address = fmt::format("http://127.0.0.1:{}/api/report", case_server.port());
    testing::ScopedEnv case_endpoint{"MURMLET_REPORT_URL", case_address.c_str()};
    case_server.route("POST", "/api/report", test.response);
    // A followed redirect would find a valid receipt here, so the 301 case would visibly succeed
    // with the id "moved" instead of failing.
    case_server.route("POST", "/accepted", service_answer(202, R"({"receiptId":"moved","replayed":false})"));
    // Works on a copy, so that the 300 milliseconds of one case do not shorten another.
    ReportSendSettings case_settings = settings;
    case_settings.time_limit = test.time_limit;

    Result<ReportReceipt> sent = post_report(case_settings, std::string(kBody));
    // get_if gives null when the case holds a string, which sends it to the error branch.
    if (const auto* receipt = std::get_if<ReportReceipt>(&test.expected)) {
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(*sent, *receipt);
      // Writes the parsed receipt back as JSON. The array form comes out as an object too: ["abc",
      // true] becomes {"receiptId":"abc","replayed":true}. A failed write turns into an empty
      // string and so cannot match.
      EXPECT_EQ(json::write_compact(report_receipt_record(*sent)).value_or(""),
                fmt::format(R"({{"receiptId":"{}","replayed":{}}})", receipt->receipt_id, receipt->replayed));
    } else {
      EXPECT_EQ(outcome_text(sent), "error: " + std::get<std::string>(test.expected));
    }
    // One request each, the redirect's target never asked.
    expect_one_report_request(case_server, "/api/report");
  }
}

TEST_F(ReportSending, TheEndpointIsTheVariableWhenItIsUsableAndTheBuiltInOneOtherwise) {
  // The two paths answer with different receipts, so the outcome alone tells which endpoint was
  // used.
  server.route("POST", "/api/report", service_answer(202, R"({"receiptId":"variable","replayed":false})"));
  server.route("POST", "/built-in", service_answer(202, R"({"receiptId":"built-in","replayed":true})"));
  settings.built_in_endpoint = fmt::format("http://127.0.0.1:{}/built-in", server.port());
  {
    testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", address.c_str()};
    EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "receipt variable false");
  }
  {
    testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", nullptr};
    EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "receipt built-in true");
  }
  {
    // The byte 0xFF cannot occur in UTF-8. The rest of the value is the working address, so
    // falling back to the built-in endpoint can only be due to that byte.
    const std::string not_utf8 = address + "\xff";
    testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", not_utf8.c_str()};
    EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "receipt built-in true");
  }
  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/report");
  EXPECT_EQ(requests[1].target, "/built-in");
  EXPECT_EQ(requests[2].target, "/built-in");
  {
    // Set but empty is used as it stands, and is no address.
    testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", ""};
    EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "error: " + std::string(kReportNotSentMessage));
  }
  // Still three: the empty value neither reached the server nor fell back to the built-in
  // endpoint, which would have answered.
  EXPECT_EQ(server.requests().size(), 3u);
  testing::ScopedEnv unset{"MURMLET_REPORT_URL", nullptr};
  // Only the two ends of the default address are pinned, which leaves its host free to change.
  EXPECT_TRUE(default_report_send_settings().built_in_endpoint.ends_with("/api/report"));
  EXPECT_TRUE(default_report_send_settings().built_in_endpoint.starts_with("https://"));
  EXPECT_EQ(default_report_send_settings().time_limit, std::chrono::seconds(15));
}

TEST_F(ReportSending, TheBuiltInHttpsEndpointIsReachedWithTheTestAuthority) {
  testing::TempDir temp;
  // The certificate files lie in the temporary folder, so temp is declared first and outlives the
  // server that uses them.
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"reports.test"});
  HttpsTestServer secure(certificates);
  secure.route("POST", "/api/report", service_answer(202, R"({"receiptId":"tls","replayed":false})"));
  testing::ScopedEnv endpoint{"MURMLET_REPORT_URL", nullptr};
  settings.built_in_endpoint = fmt::format("https://reports.test:{}/api/report", secure.port());
  settings.certificate_authority_file = certificates.authority_file.string();
  // Sends connections for the test name to loopback on the same port. The URL keeps the name
  // reports.test, which is the one the certificate is issued for.
  settings.connect_overrides = {fmt::format("reports.test:{}:127.0.0.1:{}", secure.port(), secure.port())};

  EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "receipt tls false");
  // Has to come before the second send, since the helper accepts exactly one recorded request.
  expect_one_report_request(secure, "/api/report");

  // Without the authority the server's certificate is not trusted: nothing was answered.
  settings.certificate_authority_file.clear();
  EXPECT_EQ(outcome_text(post_report(settings, std::string(kBody))), "error: " + std::string(kReportNotSentMessage));
}

TEST(ReportIssues, TheIssueTrackerIsAnHttpsAddressOfTheRepositorysIssueList) {
  // Pins the scheme and the end of the path only; the streamed address shows the full value when a
  // check fails.
  EXPECT_TRUE(report_issues_address().starts_with("https://")) << report_issues_address();
  EXPECT_TRUE(report_issues_address().ends_with("/murmlet/issues")) << report_issues_address();
}

}  // namespace
}  // namespace murmlet
