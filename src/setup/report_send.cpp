/*
 * Posts a report to the report service and turns the answer into a receipt or a message for the
 * user; it also makes the text for copying and opens the issue tracker. `post_report` picks the
 * address, hands the body to `transfer_report` and lets the status decide how the answer is read:
 * 202 as a receipt, any other as an error. It sends the body as given, so the caller must pass the
 * text that `validate_report` returned, whereas `report_copy_text` runs the validation itself.
 */
#include "setup/report_send.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/text_utf8.h"
#include "platform/http_client.h"
#include "shell/external_links.h"

namespace murmlet {

namespace {

constexpr std::string_view kReportsNotEnabledError = "Reports are not enabled yet.";

// The one outcome of a transfer that got an answer: its status and the bytes of its body.
struct ReportAnswer {
  int status = 0;
  std::string body;
};

// Emptiness is tested here because `is_plain_identifier` accepts an empty text.
bool is_valid_receipt_id(std::string_view id) {
  return !id.empty() && id.size() <= kReportReceiptIdMaxBytes && is_plain_identifier(id);
}

// Takes either a list such as ["r-1", true] or an object with `receiptId` and `replayed`. Both
// need exactly two members, so an extra one makes the receipt invalid, and the size is tested
// before the positions are read.
std::optional<ReportReceipt> receipt_from(const json::Value& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_boolean()) return std::nullopt;
    return ReportReceipt{value[0].get<std::string>(), value[1].get<bool>()};
  }
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  auto id = value.find("receiptId");
  auto replayed = value.find("replayed");
  if (id == value.end() || replayed == value.end() || !id->is_string() || !replayed->is_boolean()) return std::nullopt;
  return ReportReceipt{id->get<std::string>(), replayed->get<bool>()};
}

// A body that does not parse counts as "no", so a 503 with an HTML page gets the general message.
bool reports_not_enabled(std::string_view body) {
  auto parsed = json::parse_document(body, json::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return false;
  auto error = parsed->find("error");
  return error != parsed->end() && error->is_string() &&
         error->get_ref<const std::string&>() == kReportsNotEnabledError;
}

// The transfer: no redirect followed, one header of the command's own, the answer's body read
// whatever its status and refused beyond 4,096 bytes.
Result<ReportAnswer> transfer_report(const ReportSendSettings& settings, const std::string& endpoint,
                                     const std::string& body) {
  auto client = platform::make_http_client({
      .user_agent = "",
      .connect_timeout = settings.time_limit,
      .request_timeout = settings.time_limit,
      .certificate_authority_file = settings.certificate_authority_file,
      .connect_overrides = settings.connect_overrides,
      .schemes = "http,https",
  });
  if (!client) return fail(std::string(kReportConnectionUnavailableMessage));
  auto drive = platform::make_http_drive();
  if (!drive) return fail(std::string(kReportConnectionUnavailableMessage));

  // libcurl would add "Accept: */*" of its own; an empty value takes it out.
  platform::HttpSendRequest request{
      .method = platform::HttpMethod::post,
      .url = endpoint,
      .headers = {"content-type: application/json", "Accept:"},
      .body = body,
  };
  ReportAnswer answer;
  bool too_long = false;
  platform::HttpGetHandlers handlers{
      .on_head =
          [&](const platform::HttpResponseHead& head) {
            // Reading goes on whatever the status, because the body of a 503 decides which message
            // the user gets.
            answer.status = head.status;
            return platform::HttpNext::read_on;
          },
      .on_body_piece =
          [&](std::string_view piece) {
            // The sum is tested before appending, so the stored body never exceeds the limit: with
            // 4,000 bytes held, a piece of 96 fits and one of 97 stops the transfer.
            if (answer.body.size() + piece.size() > kReportAnswerMaxBytes) {
              too_long = true;
              return platform::HttpNext::stop;
            }
            answer.body.append(piece);
            return platform::HttpNext::read_on;
          },
  };
  auto sent = platform::http_send(*drive, *client, request, handlers, {}, settings.time_limit);
  // Looked at before `sent`, so that a transfer stopped for length gets the receipt message and
  // not one about a failed connection.
  if (too_long) return fail(std::string(kInvalidReceiptMessage));
  if (!sent) {
    // Once a response head has arrived the service may already have taken the report, so the user
    // must not be told that it was not sent.
    return fail(std::string(sent.error().head_received ? kReceiptUnreadableMessage : kReportNotSentMessage));
  }
  return answer;
}

}  // namespace

ReportSendSettings default_report_send_settings() {
  return ReportSendSettings{.built_in_endpoint = MURMLET_REPORT_ENDPOINT};
}

std::string choose_report_endpoint(const ReportSendSettings& settings) {
  const char* configured = std::getenv("MURMLET_REPORT_URL");
  // `getenv` gives null for an unset variable, so that is tested first. A value that is not UTF-8
  // is passed over without an error and the built-in address is used.
  if (configured != nullptr && is_valid_utf8(configured)) return configured;
  return settings.built_in_endpoint;
}

Result<ReportReceipt> read_report_receipt(std::string_view body) {
  auto parsed = json::parse_document(body, json::DuplicateKeys::Refuse);
  if (!parsed) return fail(std::string(kInvalidReceiptMessage));
  std::optional<ReportReceipt> receipt = receipt_from(*parsed);
  // A receipt of the right shape can still carry an unusable id; the id is examined only when
  // there is a receipt.
  if (!receipt || !is_valid_receipt_id(receipt->receipt_id)) return fail(std::string(kInvalidReceiptMessage));
  return std::move(*receipt);
}

Error report_status_error(int status, std::string_view body) {
  switch (status) {
    case 413: return Error{"The report exceeds 64 KB. Shorten your notes."};
    case 503:
      // A 503 stands for two cases, told apart by the body: reports not enabled, where trying
      // again is not suggested, and a passing outage, where it is.
      if (reports_not_enabled(body)) return Error{std::string(kReportsNotEnabledError)};
      return Error{"Reports are temporarily unavailable. Try again or copy it below."};
    case 429: return Error{"Too many reports. Wait a minute and try again."};
    // Other 2xx statuses such as 200 also end here, since `post_report` takes only 202 as success,
    // and so do redirects, which are not followed.
    default: return Error{"The report service could not accept this report. Try again or copy it below."};
  }
}

json::Record report_receipt_record(const ReportReceipt& receipt) {
  json::Record record;
  record["receiptId"] = receipt.receipt_id;
  record["replayed"] = receipt.replayed;
  return record;
}

Result<ReportReceipt> post_report(const ReportSendSettings& settings, const std::string& body) {
  ReportAnswer answer = MURMLET_TRY(transfer_report(settings, choose_report_endpoint(settings), body));
  if (answer.status != 202) return std::unexpected(report_status_error(answer.status, answer.body));
  return read_report_receipt(answer.body);
}

Result<std::string> report_copy_text(const Report& report) {
  // Only the verdict is used; the compact text is dropped. The size limit therefore applies to the
  // compact form, and the indented text that is copied may be longer than 65,536 bytes.
  if (Result<std::string> valid = validate_report(report); !valid) return std::unexpected(valid.error());
  Result<std::string> pretty = report_to_pretty_json(report);
  if (!pretty) return fail(std::string(kCouldNotCopyReportMessage));
  return pretty;
}

const std::string& report_issues_address() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string address = MURMLET_ISSUE_TRACKER;
  return address;
}

Result<void> open_report_issues() { return open_https_url(report_issues_address(), "issue tracker"); }

}  // namespace murmlet
