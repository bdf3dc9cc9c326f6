// Section decoding of Qwen3-ASR with its one retry, shared by the local speech server and the two
// sherpa-onnx runtimes, and the details object a caller may ask for.
#include <algorithm>
#include <cmath>

#include "base/text_utf8.h"
#include "recognition/engines/sherpa_runtime.h"
#include "store/store.h"

namespace murmlet {
namespace {

constexpr double kSectionSampleRate = 16'000.0;

// Only the server reports a finish reason; the runtimes never reach a token limit here.
TokenLimitReached token_limit(const SpeechCompletion& completion, QwenSectionEngine engine) {
  // The finish reason is optional, and comparing an unset one with a string gives false, so a
  // reply without a reason does not count as having reached the limit.
  return engine == QwenSectionEngine::local_server && completion.finish_reason == "length" ? TokenLimitReached::yes
                                                                                           : TokenLimitReached::no;
}

TokenLimitReached either(TokenLimitReached a, TokenLimitReached b) {
  return a == TokenLimitReached::yes || b == TokenLimitReached::yes ? TokenLimitReached::yes : TokenLimitReached::no;
}

// Output made of white space alone counts as no speech. The trimmed text is used for this test and
// not stored.
bool has_speech(const Qwen3ParsedOutput& parsed) { return !trim_unicode_white_space(parsed.parsed_text).empty(); }

// A call that failed has no output to diagnose, so its record holds one key with the error
// message: decode_error for the first call, retry_error for the second.
json::Record failed_attempt(std::string_view key, const std::string& message) {
  json::Record attempt = json::Record::object();
  attempt[std::string(key)] = message;
  return attempt;
}

// Makes the one retry after a first call that returned an error. If the retry fails too, a default
// completion is parsed in its place, so both cases share the code below and the outcome still has
// a parsed output. The attempts list ends up with two entries either way.
QwenDecodeOutcome after_failed_first_call(const std::function<Result<SpeechCompletion>()>& call,
                                          const std::string& first_error, double seconds, QwenSectionEngine engine) {
  std::vector<json::Record> attempts = {failed_attempt("decode_error", first_error)};
  Result<SpeechCompletion> second = call();
  SpeechCompletion completion = second ? *second : SpeechCompletion{};
  Qwen3ParsedOutput parsed = parse_qwen3_asr_output(completion, seconds);
  attempts.push_back(second ? qwen3_attempt_diagnostics(completion, parsed)
                            : failed_attempt("retry_error", second.error().message));
  const TokenLimitReached limit = token_limit(completion, engine);
  // The output guard takes precedence: when it gives a reason, the outcome is built from the
  // guard's result and the retry labels below are not used.
  if (parsed.guard.reason) return apply_qwen3_output_guard(completion, std::move(parsed), std::move(attempts), limit);
  // Starts as a successful retry. The block below changes the label and asks for review if the
  // second call failed, its output is ambiguous, or it holds no speech.
  QwenDecodeOutcome outcome{completion, parsed, {}, std::move(attempts), "decode_retry_ok", false};
  if (!second || parsed.review_reason || !has_speech(parsed)) {
    const std::string reason = second ? std::string("empty or ambiguous output") : second.error().message;
    outcome.protocol_label = "review_required";
    outcome.review_required = true;
    outcome.warnings.push_back("qwen3-asr-1.7b segment decode failed (" + first_error +
                               "); one retry did not recover complete speech (" + reason +
                               "). Available segments were retained for review.");
  }
  return qwen3_token_limit_warning(std::move(outcome), limit);
}

// Handles a first call that succeeded but whose output needs review. The first completion and its
// parsed form are kept until the end, because they are the fallback if the retry fails or brings
// no speech.
QwenDecodeOutcome after_ambiguous_first_call(const std::function<Result<SpeechCompletion>()>& call,
                                             SpeechCompletion first, Qwen3ParsedOutput first_parsed, double seconds,
                                             QwenSectionEngine engine) {
  std::vector<json::Record> attempts = {qwen3_attempt_diagnostics(first, first_parsed)};
  // Read now because the first completion may be moved into the outcome further down.
  const TokenLimitReached first_limit = token_limit(first, engine);
  Result<SpeechCompletion> second = call();
  if (!second) {
    attempts.push_back(failed_attempt("retry_error", second.error().message));
    QwenDecodeOutcome outcome{
        std::move(first),
        std::move(first_parsed),
        {"qwen3-asr-1.7b review retry failed (" + second.error().message + "); available text was retained."},
        std::move(attempts),
        "review_required",
        true};
    return qwen3_token_limit_warning(std::move(outcome), first_limit);
  }
  Qwen3ParsedOutput parsed = parse_qwen3_asr_output(*second, seconds);
  attempts.push_back(qwen3_attempt_diagnostics(*second, parsed));
  // A limit reached in either attempt counts for the final outcome. If the first reply ended with
  // "length" and the second did not, the result is still treated as limited.
  const TokenLimitReached limit = either(first_limit, token_limit(*second, engine));
  // Repetition loops alone do not call the guard here, but together with a token limit they do,
  // even when the guard gave no reason of its own. The limit may come from the first attempt while
  // the loops are those of the second.
  if (parsed.guard.reason || (limit == TokenLimitReached::yes && !parsed.guard.loops.empty())) {
    return apply_qwen3_output_guard(*second, std::move(parsed), std::move(attempts), limit);
  }
  // Taken before the parsed output is moved, since the choice of outcome below still depends on
  // it.
  const bool second_has_speech = has_speech(parsed);
  std::vector<std::string> warnings;
  std::string label = "review_retry_ok";
  bool review = false;
  // Two cases need review. If the retry has speech but is still ambiguous, its own reason goes
  // into the warning and its text is kept. If it has no speech, the first output is kept, and the
  // fixed reason is used when the parser gave none.
  if (parsed.review_reason || !second_has_speech) {
    label = "review_required";
    review = true;
    const std::string reason =
        parsed.review_reason.value_or("fresh-stream retry returned no speech after ambiguous output");
    warnings.push_back("qwen3-asr-1.7b output still needs review after one fresh-stream retry (" + reason +
                       "); available text was retained.");
  }
  QwenDecodeOutcome outcome =
      second_has_speech
          ? QwenDecodeOutcome{std::move(*second),
                              std::move(parsed),
                              std::move(warnings),
                              std::move(attempts),
                              label,
                              review}
          : QwenDecodeOutcome{
                std::move(first), std::move(first_parsed), std::move(warnings), std::move(attempts), label, review};
  return qwen3_token_limit_warning(std::move(outcome), limit);
}

// Attempts of failed calls have no finish_reason key, and a recorded one may be something other
// than a string. Both are ruled out before the value is read as text.
bool reports_length(const json::Record& attempt) {
  auto found = attempt.find("finish_reason");
  return found != attempt.end() && found->is_string() && found->get<std::string>() == "length";
}

json::Record duration_value(std::size_t sample_count) {
  const double seconds = static_cast<double>(sample_count) / kSectionSampleRate;
  return std::isfinite(seconds) ? json::Record(seconds) : json::Record(nullptr);
}

// Goes through the serialized text to turn the value into a json::Record, so the details carry the
// spelling that completeness_json_value defines.
json::Record completeness_value(RecognitionCompleteness completeness) {
  return json::Record::parse(completeness_json_value(completeness).dump());
}

void add_server_identity(json::Record& object, const SpeechServerIdentity& server) {
  object["server_pid"] = server.server_pid;
  object["backend"] = server.backend;
}

}  // namespace

// Invokes call at most twice: once here and once in whichever helper takes over. The guard is
// tested before the review reason, so output it rejects is not retried. An error leads to the
// first helper and ambiguous output to the second, while a clean first reply goes straight to the
// outcome.
QwenDecodeOutcome decode_qwen3_section_attempts(const std::function<Result<SpeechCompletion>()>& call,
                                                std::size_t sample_count, QwenSectionEngine engine) {
  const double seconds = static_cast<double>(sample_count) / kSectionSampleRate;
  Result<SpeechCompletion> first = call();
  if (!first) return after_failed_first_call(call, first.error().message, seconds, engine);
  Qwen3ParsedOutput parsed = parse_qwen3_asr_output(*first, seconds);
  const TokenLimitReached limit = token_limit(*first, engine);
  if (parsed.guard.reason) {
    std::vector<json::Record> attempts = {qwen3_attempt_diagnostics(*first, parsed)};
    return apply_qwen3_output_guard(*first, std::move(parsed), std::move(attempts), limit);
  }
  if (parsed.review_reason) {
    return after_ambiguous_first_call(call, std::move(*first), std::move(parsed), seconds, engine);
  }
  // The label is copied first because parsed is moved on the next line. The attempts list stays
  // empty for a clean first reply, which is why the details then have no attempts entry.
  std::string label = parsed.protocol;
  QwenDecodeOutcome outcome{std::move(*first), std::move(parsed), {}, {}, std::move(label), false};
  return qwen3_token_limit_warning(std::move(outcome), limit);
}

RecognitionResult qwen3_section_result(const QwenDecodeOutcome& outcome) {
  return RecognitionResult{
      .text = outcome.parsed_output.parsed_text,
      .original_text = outcome.parsed_output.original_text,
      .segments = {},
      .completeness = outcome.review_required ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete,
      .warnings = outcome.warnings,
  };
}

// Describes the completion that was kept, but looks for token limits in the discarded attempt as
// well. Most differences between the engines come from the native flag below.
json::Record write_qwen3_section_details(const QwenDecodeOutcome& outcome, const RecognitionResult& result,
                                         std::size_t sample_count, QwenSectionEngine engine,
                                         const std::optional<SpeechServerIdentity>& server) {
  const SpeechCompletion& completion = outcome.completion;
  // True for a sherpa-onnx engine that gave no finish reason. Then the token count is the one hint
  // of truncation; otherwise the decision rests on recorded finish reasons.
  const bool native = engine != QwenSectionEngine::local_server && !completion.finish_reason;
  const bool attempt_length = std::ranges::any_of(outcome.attempts, reports_length);
  // Needed besides the attempts, because a clean first reply leaves that list empty and its limit
  // would go unnoticed.
  const bool final_length = completion.finish_reason == "length";
  json::Record details = json::Record::object();
  details["audio_samples"] = sample_count;
  details["duration_seconds"] = duration_value(sample_count);
  details["native_token_count"] = native ? json::Record(completion.native_token_count) : json::Record(nullptr);
  details["completion_tokens"] =
      completion.completion_tokens ? json::Record(*completion.completion_tokens) : json::Record(nullptr);
  details["finish_reason"] = json::text_or_null(completion.finish_reason);
  details["configured_max_new_tokens"] = native ? 256u : speech_request_max_tokens(sample_count);
  // With the native limit of 256 tokens, a count of 255 is not suspected and 256 is.
  details["token_limit_suspected"] = native ? completion.native_token_count > 255 : attempt_length || final_length;
  // Has three values: true if an attempt or the kept completion ended at the limit, false if the
  // kept one gave another reason, and null if nothing is known. A first attempt that ended with
  // "length" gives true even when the second was kept and ended normally.
  details["truncation_detected"] = !attempt_length && !completion.finish_reason
                                       ? json::Record(nullptr)
                                       : json::Record(attempt_length || final_length);
  details["truncation_status"] = native ? "native finish reason unavailable; token count is diagnostic only"
                                        : "server finish reason recorded per attempt";
  details["native_text"] = completion.text;
  // The language is read from the header in the raw text, since the parsed text need not contain
  // it. Protocol "none" skips the lookup and gives null.
  details["detected_language"] = outcome.protocol_label == "none"
                                     ? json::Record(nullptr)
                                     : json::text_or_null(detect_header_language(completion.text));
  details["native_tokens"] = completion.token_pieces ? json::Record(*completion.token_pieces) : json::Record(nullptr);
  details["parsed_text"] = outcome.parsed_output.parsed_text;
  details["protocol"] = outcome.protocol_label;
  details["token_provenance"] = outcome.parsed_output.token_provenance;
  details["qwen_output_guard"] = write_qwen3_guard_report_json(outcome.parsed_output.guard);
  details["recognition_completeness"] = completeness_value(result.completeness);
  details["warnings"] = result.warnings;
  if (server) add_server_identity(details, *server);
  if (!outcome.attempts.empty()) details["attempts"] = outcome.attempts;
  return details;
}

// Writes the same keys as the Qwen3-ASR details, apart from attempts and the server identity, so a
// reader can treat both alike. Fields that belong to the Qwen3-ASR algorithm are null, and the
// parsed text equals the native text.
json::Record write_plain_section_details(const SpeechCompletion& completion, std::size_t sample_count) {
  const bool native = !completion.finish_reason;
  json::Record details = json::Record::object();
  details["audio_samples"] = sample_count;
  details["duration_seconds"] = duration_value(sample_count);
  details["native_token_count"] = native ? json::Record(completion.native_token_count) : json::Record(nullptr);
  details["completion_tokens"] =
      completion.completion_tokens ? json::Record(*completion.completion_tokens) : json::Record(nullptr);
  details["finish_reason"] = json::text_or_null(completion.finish_reason);
  details["configured_max_new_tokens"] = nullptr;
  details["token_limit_suspected"] = native ? false : completion.finish_reason == "length";
  details["truncation_detected"] = native ? json::Record(nullptr) : json::Record(completion.finish_reason == "length");
  details["truncation_status"] = native ? "native finish reason unavailable; token count is diagnostic only"
                                        : "server finish reason recorded per attempt";
  details["native_text"] = completion.text;
  details["detected_language"] = nullptr;
  details["native_tokens"] = completion.token_pieces ? json::Record(*completion.token_pieces) : json::Record(nullptr);
  details["parsed_text"] = completion.text;
  details["protocol"] = "none";
  details["token_provenance"] = nullptr;
  details["qwen_output_guard"] = nullptr;
  // Fixed, because this function is reached after a decode that succeeded. A failed plain decode
  // goes back to the caller as an error and writes no details.
  details["recognition_completeness"] = "complete";
  details["warnings"] = json::Record::array();
  return details;
}

// Errors from the server end up inside the outcome, which is why the return type has no error
// case. Empty input returns before any request and leaves the details object untouched.
RecognitionResult decode_qwen3_section_via_server(const LocalSpeechServer& server, std::span<const float> samples,
                                                  json::Record* details) {
  if (samples.empty()) return RecognitionResult{};
  const SpeechServerIdentity identity{server.server_pid, server.backend};
  QwenDecodeOutcome outcome =
      decode_qwen3_section_attempts([&] { return request_local_speech_completion(server, samples); }, samples.size(),
                                    QwenSectionEngine::local_server);
  // Done before the details are written, because those copy the attempts. After a clean first
  // reply the list is empty and the identity appears in the details object alone.
  for (json::Record& attempt : outcome.attempts) add_server_identity(attempt, identity);
  RecognitionResult result = qwen3_section_result(outcome);
  if (details != nullptr) {
    *details = write_qwen3_section_details(outcome, result, samples.size(), QwenSectionEngine::local_server, identity);
  }
  return result;
}

Result<RecognitionResult> decode_qwen3_section_with_review(const OptionalSherpaRuntime& runtime,
                                                           std::span<const float> samples, json::Record* details) {
  // Must come first: a runtime with a server has no recognizer, so a decode through the paths
  // below would fail.
  if (runtime.server) return decode_qwen3_section_via_server(*runtime.server, samples, details);
  if (samples.empty()) return RecognitionResult{};
  if (!is_qwen3_asr_model(runtime.model_id)) {
    SpeechCompletion completion = MURMLET_TRY(run_optional_sherpa_recognizer(runtime, samples));
    // Written before the return statement moves the text out of the completion; in the other order
    // the details would lose it.
    if (details != nullptr) *details = write_plain_section_details(completion, samples.size());
    return RecognitionResult{.text = std::move(completion.text)};
  }
  // The same call that returns its error for a plain model becomes one attempt here, so a failure
  // leads to the retry and at worst to an incomplete result. The lambda refers to the arguments
  // directly, as it is not used after this statement.
  QwenDecodeOutcome outcome =
      decode_qwen3_section_attempts([&] { return run_optional_sherpa_recognizer(runtime, samples); }, samples.size(),
                                    QwenSectionEngine::optional_cpu);
  RecognitionResult result = qwen3_section_result(outcome);
  if (details != nullptr) {
    *details =
        write_qwen3_section_details(outcome, result, samples.size(), QwenSectionEngine::optional_cpu, std::nullopt);
  }
  return result;
}

}  // namespace murmlet
