/*
 * Turns one HTTPS exchange with OpenRouter into either a parsed JSON value or a failure sentence.
 * A run supplies the transfer machinery and the flags looked at during the transfer; a client
 * holds the time limits and points to the settings; a request points to its client.
 * send_openrouter_request joins the three, so client and settings must stay alive, and in place,
 * until it returns. Headers and body are added to the request before that call. When the server
 * answers with an error status, the helpers at the top read the start of its body to choose a more
 * exact sentence.
 */
#include "ai/openrouter_client.h"

#include <algorithm>
#include <cctype>

#include "base/text_utf8.h"
#include "shell/external_links.h"

namespace murmlet {

namespace {

constexpr std::string_view kCannotStartText = "Cannot start the OpenRouter connection.";
constexpr std::string_view kTimedOutText = kOpenRouterTimedOutText;
constexpr std::string_view kCannotReachText = "Cannot reach OpenRouter. Check your connection.";
constexpr std::string_view kTooMuchDataText = "OpenRouter returned more data than this operation can accept.";
constexpr std::string_view kInterruptedText = "The OpenRouter response was interrupted.";
constexpr std::string_view kInvalidResponseText = "OpenRouter returned an invalid response.";
constexpr std::string_view kTrainingViolationMarker = "paid-model-training-violation-by-account";

// Whether some key or string value anywhere in `value` contains the marker.
bool mentions_training_violation(const json::Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(kTrainingViolationMarker) != std::string::npos;
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (member.key().find(kTrainingViolationMarker) != std::string::npos) return true;
      if (mentions_training_violation(member.value())) return true;
    }
    return false;
  }
  if (value.is_array())
    return std::ranges::any_of(value, [](const json::Value& item) { return mentions_training_violation(item); });
  return false;
}

// `/error/message`, or the top-level `message` of an object when that pointer does not resolve.
const json::Value* error_message(const json::Value& body) {
  static const json::Pointer pointer("/error/message");
  // A message that resolves but is not a string is still returned; the top-level one is not tried,
  // and names_data_collection then answers false.
  if (body.contains(pointer)) return &body.at(pointer);
  if (body.is_object()) {
    auto found = body.find("message");
    if (found != body.end()) return &*found;
  }
  return nullptr;
}

// Looks only at the error message, unlike the marker search over the whole body. Lower-casing
// first lets "Data Policy" match "data policy".
bool names_data_collection(const json::Value& body) {
  const json::Value* message = error_message(body);
  if (message == nullptr || !message->is_string()) return false;
  std::string lower = ascii_lowercase(message->get_ref<const std::string&>());
  return lower.find("data collection") != std::string::npos || lower.find("data_collection") != std::string::npos ||
         lower.find("data policy") != std::string::npos;
}

std::optional<json::Value> parse_json(std::string_view text) {
  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::unexpected<OpenRouterFailure> openrouter_failure(std::string_view text, std::optional<int> status = std::nullopt) {
  return std::unexpected(OpenRouterFailure{std::string(text), status});
}

}  // namespace

ProcessSlot<OpenRouterSettings>& openrouter_settings_slot() {
  static ProcessSlot<OpenRouterSettings> slot{OpenRouterSettings{}};
  return slot;
}

std::string OpenRouterSettings::default_openrouter_web_origin() { return MURMLET_OPENROUTER_WEB_ORIGIN; }
std::string OpenRouterSettings::default_openrouter_privacy_address() { return openrouter_privacy_address(); }
std::string OpenRouterSettings::default_maker_web_origin() { return MURMLET_WEBSITE_ORIGIN; }

std::string openrouter_api_address(const OpenRouterSettings& settings, std::string_view path) {
  return settings.api_base + std::string(path);
}
std::string openrouter_sign_in_page_address(const OpenRouterSettings& settings) {
  return settings.web_origin + settings.sign_in_path;
}
std::string maker_sign_in_relay_address(const OpenRouterSettings& settings) {
  return settings.maker_origin + settings.sign_in_relay_path;
}
std::string model_recommendations_address(const OpenRouterSettings& settings) {
  return settings.maker_origin + settings.recommendations_path;
}

// The order decides which reason is reported when several hold at once: a cancelled run past its
// deadline reports the cancel.
Result<void> check_stop_and_deadline(const std::atomic<bool>& cancel, const std::atomic<bool>& stop, Instant deadline,
                                     const Clock& clock) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  if (stop.load(std::memory_order_acquire)) return fail("stopped");
  if (now(clock) >= deadline) return fail("deadline_exceeded");
  return ok();
}

Result<OpenRouterRun> start_openrouter_run(const std::atomic<bool>& cancel, std::chrono::milliseconds wake_period) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  auto drive = platform::make_http_drive();
  if (!drive) return fail(std::string(kCannotStartText));
  // Only the flag's address is kept, so the flag must outlive the run. stop and deadline stay
  // unset here; a caller that wants them sets them on the returned run.
  return OpenRouterRun{std::move(*drive), &cancel, wake_period};
}

Result<void> check_openrouter_run(const OpenRouterRun& run) {
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = run.cancel != nullptr ? *run.cancel : never;
  if (run.stop == nullptr && !run.deadline) return ensure_not_cancelled(cancel);
  // Either one may be set alone: without a deadline the limit is Instant::max(), the last instant
  // the type can hold, so only the flags can end the run.
  return check_stop_and_deadline(cancel, run.stop != nullptr ? *run.stop : never,
                                 run.deadline.value_or(Instant::max()));
}

Result<OpenRouterClient> build_openrouter_client(const OpenRouterSettings& settings,
                                                 std::chrono::milliseconds total_timeout) {
  platform::HttpClientOptions options{
      .user_agent = "Murmlet",
      .connect_timeout = settings.connect_timeout,
      // libcurl reads 0 as "no limit"; an operation with no time left must still time out.
      .request_timeout = std::max(total_timeout, std::chrono::milliseconds(1)),
      .certificate_authority_file = settings.certificate_authority_file,
      .connect_overrides = settings.connect_overrides,
  };
  auto http = platform::make_http_client(options);
  if (!http) return fail(std::string(kOpenRouterCannotPrepareText));
  return OpenRouterClient{std::move(*http), &settings};
}

OpenRouterRequest new_openrouter_request(OpenRouterClient& client, platform::HttpMethod method, std::string address,
                                         OpenRouterAttribution attribution) {
  OpenRouterRequest request{&client, platform::HttpSendRequest{.method = method, .url = std::move(address)}};
  if (attribution == OpenRouterAttribution::included) {
    request.http.headers.push_back("HTTP-Referer: " + client.settings->maker_origin);
    request.http.headers.emplace_back("X-OpenRouter-Title: Murmlet");
  }
  return request;
}

// The key enters the header line unchanged. Callers must pass one that meets
// is_valid_connection_key, whose range of 33 to 126 leaves out the line breaks that would end the
// header early. Each call appends, so call it once per request.
void add_openrouter_key(OpenRouterRequest& request, std::string_view key) {
  request.http.headers.push_back("Authorization: Bearer " + std::string(key));
}

void set_json_body(OpenRouterRequest& request, std::string body) {
  request.http.headers.emplace_back("Content-Type: application/json");
  request.http.body = std::move(body);
}

// The address is part of the sentence, so code that compares whole texts must build its copy from
// the same settings.
std::string openrouter_training_blocked_text(const OpenRouterSettings& settings) {
  return "OpenRouter account privacy settings block this training-tier model. Choose another model or review " +
         settings.privacy_address + ".";
}

// Goes from the most specific cause to the least: the training marker, then data-collection
// wording, then the status alone.
std::string openrouter_status_text(int status, std::string_view kept_body, const OpenRouterSettings& settings) {
  if (status == 400 || status == 404) {
    // The body may be cut off: of a 10,000-byte JSON object only the first 8,192 bytes arrive
    // here, which no longer parse, and the sentence for the bare status is used.
    if (std::optional<json::Value> body = parse_json(kept_body)) {
      if (mentions_training_violation(*body)) return openrouter_training_blocked_text(settings);
      if (names_data_collection(*body)) {
        return "This model has no provider route under Murmlet's no-data-collection request. Choose another model or "
               "check your OpenRouter provider settings.";
      }
    }
    if (status == 404) {
      return "No provider route matched this model with the current request settings. Choose another model or check "
             "your OpenRouter provider preferences.";
    }
    return "The request was rejected. Check the selected model and your OpenRouter provider preferences.";
  }
  switch (status) {
    case 401:
    case 403: return "OpenRouter did not accept the connection. Connect again or check your account permissions.";
    case 402: return "OpenRouter needs more account credit before this model can run.";
    case 429: return "OpenRouter is rate limiting this account. Try again later.";
    case 503: return "The model's providers are temporarily unavailable. Try again later.";
    default: return "OpenRouter could not complete the request. Check the selected model and try again.";
  }
}

std::expected<json::Value, OpenRouterFailure> send_openrouter_request(OpenRouterRun& run, OpenRouterRequest& request,
                                                                      std::size_t cap_bytes) {
  // A plain-HTTP address would carry the key and the texts in the clear: refused before any
  // connection is made.
  auto address = platform::parse_url(request.http.url);
  if (!address || address->scheme != "https") return openrouter_failure(kCannotReachText);

  // Zero means that no response head has arrived. The handlers below fill these three variables,
  // and the code after the transfer reads them to name the outcome.
  int status = 0;
  bool too_large = false;
  std::string body;
  platform::HttpGetHandlers handlers{
      .on_head =
          [&](const platform::HttpResponseHead& head) {
            status = head.status;
            // An error answer's declared length is not held against cap_bytes, because its body is
            // cut at kKeptErrorBodyBytes anyway; refusing it would lose the diagnosis.
            if (status < 200 || status > 299) return platform::HttpNext::read_on;
            if (const std::string* length = platform::find_header(head, "content-length")) {
              // A length that does not even parse as a number is left to libcurl, which refuses it.
              bool digits =
                  !length->empty() && std::ranges::all_of(*length, [](char c) { return c >= '0' && c <= '9'; });
              // Nineteen digits are at most 9,999,999,999,999,999,999, below the 64-bit limit of
              // about 1.8e19, so std::stoull cannot overflow; the size test comes first and keeps
              // longer numbers away from it.
              if (digits && (length->size() > 19 || std::stoull(*length) > cap_bytes)) {
                too_large = true;
                return platform::HttpNext::stop;
              }
            }
            return platform::HttpNext::read_on;
          },
      .on_body_piece =
          [&](std::string_view piece) {
            if (status >= 200 && status <= 299) {
              // Needed even after the head check, as a response may come without a length. Exactly
              // cap_bytes is accepted: with a cap of 65,536 and 65,000 bytes held, a piece of 536
              // fits and one of 537 stops the transfer.
              if (body.size() + piece.size() > cap_bytes) {
                too_large = true;
                return platform::HttpNext::stop;
              }
              body.append(piece);
              return platform::HttpNext::read_on;
            }
            // Error bodies are only diagnosed: keep the first bytes, stop once they are full.
            if (body.size() >= kKeptErrorBodyBytes) return platform::HttpNext::stop;
            // With 8,000 bytes kept, a 500-byte piece adds only its first 192, and the next piece
            // stops the transfer.
            body.append(piece.substr(0, kKeptErrorBodyBytes - body.size()));
            return platform::HttpNext::read_on;
          },
  };
  std::optional<Error> interruption;
  auto sent = platform::http_send(
      run.drive, request.client->http, request.http, handlers,
      [&] {
        Result<void> checked = check_openrouter_run(run);
        if (!checked) interruption = std::move(checked).error();
        return interruption.has_value();
      },
      run.wake_period);

  // Comes first, so a cancel, stop or deadline is reported as such even if an error status had
  // already arrived.
  if (sent && *sent == platform::HttpSendEnd::abandoned) {
    return openrouter_failure(interruption ? interruption->message : std::string(kAiCancelledText));
  }
  const bool error_status = status != 0 && (status < 200 || status > 299);
  if (error_status && (sent || sent.error().head_received)) {
    // A read failure ends the diagnosis; the bytes kept so far decide.
    return openrouter_failure(openrouter_status_text(status, body, *request.client->settings), status);
  }
  // Tested before the parse, because body then holds only part of the answer or nothing.
  if (too_large) return openrouter_failure(kTooMuchDataText);
  if (!sent) {
    // head_received is looked at before timed_out: a time-out in the middle of a 2xx body is
    // reported as an interruption, one before the head as a time-out.
    if (sent.error().head_received) return openrouter_failure(kInterruptedText);
    return openrouter_failure(sent.error().timed_out ? kTimedOutText : kCannotReachText);
  }
  std::optional<json::Value> value = parse_json(body);
  if (!value) return openrouter_failure(kInvalidResponseText);
  return std::move(*value);
}

}  // namespace murmlet
