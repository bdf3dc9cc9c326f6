#pragma once
// What the user does with a prepared and edited report: send it to the report service, which
// answers with a receipt; copy it to the clipboard as readable JSON, the way out that several
// sending errors point to; or open the project's public issue tracker. None of them keeps
// anything: a report lives in the front end until it is sent or thrown away.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "setup/report_format.h"

namespace murmlet {

// The service's answer to an accepted report.
struct ReportReceipt {
  std::string receipt_id;  // 1 to 160 bytes, a plain identifier
  bool replayed = false;   // as the service said
  bool operator==(const ReportReceipt&) const = default;
};

inline constexpr std::size_t kReportReceiptIdMaxBytes = 160;
// The most bytes of the service's answer that are read, whatever its status.
inline constexpr std::size_t kReportAnswerMaxBytes = 4'096;

inline constexpr std::string_view kReportConnectionUnavailableMessage = "Could not start the report connection.";
inline constexpr std::string_view kReportNotSentMessage = "Could not send the report. Try again or copy it below.";
inline constexpr std::string_view kInvalidReceiptMessage = "The report service returned an invalid receipt.";
inline constexpr std::string_view kReceiptUnreadableMessage = "Could not read the report receipt.";
inline constexpr std::string_view kCouldNotCopyReportMessage = "Could not copy the report.";

// How a send reaches the service. The command uses default_report_send_settings(); tests point
// the built-in endpoint at a server of their own and shrink the time limit.
struct ReportSendSettings {
  // Used when MURMLET_REPORT_URL is unset or not valid UTF-8.
  std::string built_in_endpoint;
  // From the connection until the answer's body has been read.
  std::chrono::milliseconds time_limit{std::chrono::seconds(15)};
  // A PEM file of authorities to trust instead of the system's; empty in the program.
  std::string certificate_authority_file;
  // "host:port:address:port" entries that send a host's connections elsewhere; empty in the program.
  std::vector<std::string> connect_overrides;
};

// The build's endpoint (its path is /api/report) and the 15-second limit.
ReportSendSettings default_report_send_settings();

// MURMLET_REPORT_URL, read now, when it is set and valid UTF-8 (any scheme: it is a developer's
// setting); otherwise the built-in endpoint.
std::string choose_report_endpoint(const ReportSendSettings& settings);

// The receipt of a 202 answer: an object with exactly `receiptId` and `replayed`, or an array of
// the two, white space around it and nothing after; the id 1 to 160 bytes and plain.
// "The report service returned an invalid receipt." otherwise.
Result<ReportReceipt> read_report_receipt(std::string_view body);

// The error of an answer other than 202, by its status and body.
Error report_status_error(int status, std::string_view body);

json::Record report_receipt_record(const ReportReceipt& receipt);

// POSTs `body` (a validated report's compact text) to the endpoint and reads the answer. Blocking.
Result<ReportReceipt> post_report(const ReportSendSettings& settings, const std::string& body);

// What `copy_report` puts on the clipboard: the pretty form of a report that passes validation
// (whose error it answers otherwise), or "Could not copy the report.".
Result<std::string> report_copy_text(const Report& report);

// The issue list of the project's public source repository; a setting of the build.
const std::string& report_issues_address();

// Command `open_report_issues`. Blocking (it starts the browser's opener).
Result<void> open_report_issues();

}  // namespace murmlet
