/*
 * Turns recognition requests and replies into JSON and back, and checks them at both ends of the
 * worker's socket. The owner builds a frame with prepare_worker_request and hands the answer to
 * accept_worker_response, which decodes it, validates it and matches its type to the operation.
 * The worker reads with read_next_request and answers with write_response_frame, which applies the
 * same validation before it sends. Each side keeps its own counter of request ids, and both move
 * by one per request, so a lost, repeated or stale frame shows up as a wrong number.
 */
#include "recognition/worker_protocol.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "json/json_decode.h"

namespace murmlet {
namespace {

// The one text for parse and decode failures in both directions; the reason and position the JSON
// layer found are dropped.
constexpr std::string_view kInvalidFrame = "Invalid recognition frame.";
// Also given for a committed time that is negative or not finite, and for details that are neither
// null nor an object.
constexpr std::string_view kInvalidResultSize = "Invalid recognition result size.";

enum class OperationKind { Load, Begin, Audio, Finish, Abort, Shutdown };
// Used for reading only. write_operation_json spells the same words inside its literals, so a name
// changed in one place must change in the other, or requests no longer decode.
constexpr std::array<json::EnumName<OperationKind>, 6> kOperationNames = {{
    {"Load", OperationKind::Load},
    {"Begin", OperationKind::Begin},
    {"Audio", OperationKind::Audio},
    {"Finish", OperationKind::Finish},
    {"Abort", OperationKind::Abort},
    {"Shutdown", OperationKind::Shutdown},
}};

enum class ReplyKind { Loaded, Ack, Text, Finished, Error };
// The reading half again; write_reply holds the matching words in its literals.
constexpr std::array<json::EnumName<ReplyKind>, 5> kReplyNames = {{
    {"Loaded", ReplyKind::Loaded},
    {"Ack", ReplyKind::Ack},
    {"Text", ReplyKind::Text},
    {"Finished", ReplyKind::Finished},
    {"Error", ReplyKind::Error},
}};

// Unlike the two tables above, this one serves both the writer and the reader.
constexpr std::array<json::EnumName<RecognitionCompleteness>, 2> kWorkerCompletenessNames = {{
    {"complete", RecognitionCompleteness::Complete},
    {"incomplete", RecognitionCompleteness::Incomplete},
}};

// Writing.

void write_key(json::SpanWriter& w, std::string_view quoted_key_and_colon) { json::write_raw(w, quoted_key_and_colon); }

void write_strings(json::SpanWriter& w, const std::vector<std::string>& texts) {
  json::write_raw(w, "[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) json::write_raw(w, ",");
    json::write_string(w, texts[i]);
  }
  json::write_raw(w, "]");
}

void write_segment(json::SpanWriter& w, const Segment& segment) {
  write_key(w, "{\"id\":");
  json::write_unsigned(w, segment.id);
  write_key(w, ",\"start_seconds\":");
  json::write_float32(w, segment.start_seconds);
  write_key(w, ",\"end_seconds\":");
  // An open end is spelled out as null, while an absent speaker below leaves out its key
  // altogether.
  if (segment.end_seconds) {
    json::write_float32(w, *segment.end_seconds);
  } else {
    json::write_null(w);
  }
  if (segment.speaker) {
    write_key(w, ",\"speaker\":");
    json::write_string(w, *segment.speaker);
  }
  write_key(w, ",\"text\":");
  json::write_string(w, segment.text);
  write_key(w, ",\"complete\":");
  json::write_bool(w, segment.complete);
  json::write_raw(w, "}");
}

void write_result(json::SpanWriter& w, const RecognitionResult& result) {
  write_key(w, "{\"text\":");
  json::write_string(w, result.text);
  // Left out when absent; decode_result takes a missing key and a null alike.
  if (result.original_text) {
    write_key(w, ",\"original_text\":");
    json::write_string(w, *result.original_text);
  }
  write_key(w, ",\"segments\":[");
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    if (i > 0) json::write_raw(w, ",");
    write_segment(w, result.segments[i]);
  }
  write_key(w, "],\"completeness\":");
  json::write_string(w, json::enum_text<RecognitionCompleteness>(result.completeness, kWorkerCompletenessNames));
  write_key(w, ",\"warnings\":");
  write_strings(w, result.warnings);
  json::write_raw(w, "}");
}

// Details are any JSON value on the wire (null from this worker); written through the JSON
// layer's own writer.
void write_details(json::SpanWriter& w, const json::Value& details) {
  if (details.is_null()) return json::write_null(w);
  std::optional<std::string> text = json::write_compact(details);
  if (!text) {
    // Marks the output as unusable, so that details without a text form fail the encoding instead
    // of leaving a key with no value.
    w.invalid_text = true;
    return;
  }
  json::write_raw(w, *text);
}

void write_reply(json::SpanWriter& w, const RecognitionReply& reply) {
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, LoadedReply>) {
          write_key(w, "{\"kind\":\"Loaded\",\"model\":");
          json::write_string(w, body.model);
          json::write_raw(w, "}");
        } else if constexpr (std::is_same_v<Body, AckReply>) {
          json::write_raw(w, "{\"kind\":\"Ack\"}");
        } else if constexpr (std::is_same_v<Body, TextReply>) {
          write_key(w, "{\"kind\":\"Text\",\"raw\":");
          json::write_string(w, body.raw);
          if (body.original_text) {
            write_key(w, ",\"original_text\":");
            json::write_string(w, *body.original_text);
          }
          write_key(w, ",\"warnings\":");
          write_strings(w, body.warnings);
          if (body.committed_seconds) {
            write_key(w, ",\"committed_seconds\":");
            json::write_float32(w, *body.committed_seconds);
          }
          json::write_raw(w, "}");
        } else if constexpr (std::is_same_v<Body, FinishedReply>) {
          write_key(w, "{\"kind\":\"Finished\",\"result\":");
          write_result(w, body.result);
          write_key(w, ",\"details\":");
          write_details(w, body.details);
          json::write_raw(w, "}");
        } else {
          // A reply type added to the variant without a branch of its own stops the build here
          // instead of going out as Error.
          static_assert(std::is_same_v<Body, ErrorReply>);
          json::write_raw(w, "{\"kind\":\"Error\"}");
        }
      },
      reply);
}

// Leaves the object open right after `last_key`, which brings its own comma, quotes and colon. The
// caller writes the value for that key and then the closing brace.
void write_envelope_start(json::SpanWriter& w, std::uint32_t version, std::uint64_t request, std::uint64_t session,
                          std::string_view last_key) {
  write_key(w, "{\"version\":");
  json::write_unsigned(w, version);
  write_key(w, ",\"request\":");
  json::write_unsigned(w, request);
  write_key(w, ",\"session\":");
  json::write_unsigned(w, session);
  json::write_raw(w, last_key);
}

// A first guess at the size of the JSON, so that a long Audio chunk is written in one pass.
std::size_t estimated_bytes(const RecognitionOperation& operation) {
  // Twelve bytes a sample is an estimate, not a bound: 16,000 samples give 96 + 192,000 = 192,096
  // bytes.
  if (const auto* audio = std::get_if<AudioOperation>(&operation)) return 96 + audio->samples.size() * 12;
  if (const auto* load = std::get_if<LoadOperation>(&operation)) {
    return 128 + load->root.native().size() + load->model.size();
  }
  return 96;
}

std::size_t estimated_bytes(const RecognitionReply& reply) {
  std::size_t bytes = 160;
  auto strings = [](const std::vector<std::string>& texts) {
    std::size_t total = 0;
    // The 3 stands for two quotes and a comma; the extra bytes of escaped characters are not
    // counted.
    for (const std::string& text : texts) total += text.size() + 3;
    return total;
  };
  if (const auto* text = std::get_if<TextReply>(&reply)) {
    bytes += text->raw.size() + text->original_text.value_or("").size() + strings(text->warnings);
  } else if (const auto* finished = std::get_if<FinishedReply>(&reply)) {
    const RecognitionResult& result = finished->result;
    bytes += result.text.size() + result.original_text.value_or("").size() + strings(result.warnings);
    for (const Segment& segment : result.segments)
      bytes += 96 + segment.text.size() + segment.speaker.value_or("").size();
  }
  return bytes;
}

// Gives nothing when the writer reports failure, so a partly written text never reaches a caller.
// `write` must produce the same output each time it runs, since a guess that is too small can mean
// another pass.
template <class Write>
std::optional<std::string> written_json(std::size_t estimate, Write&& write) {
  std::string out;
  if (!json::append_with(out, estimate, std::forward<Write>(write))) return std::nullopt;
  return out;
}

// A request's JSON; the operation is written where it is, so a long Audio chunk is not copied.
std::optional<std::string> request_json(std::uint32_t version, std::uint64_t request, std::uint64_t session,
                                        const RecognitionOperation& operation);

// Reading.

json::DecodeError invalid(std::string reason) { return json::DecodeError{json::Pointer(), std::move(reason)}; }

// Only integer numbers: an id written 3.0 or 1e3 is refused, and a large one is never rounded.
template <class T>
json::Decoded<T> decode_exact_unsigned(const json::Value& value) {
  // The unsigned form has to be tried first: the signed pointer is not null for an unsigned number
  // either, and 2^63 read through it would come out negative. A number stored as floating point
  // matches neither branch, so nothing is converted.
  if (const auto* whole = value.get_ptr<const json::Value::number_unsigned_t*>()) {
    // A value too large for T is refused, not cut down: 4294967296 as a 32-bit rate is an error,
    // where a plain cast would give 0.
    if (std::in_range<T>(*whole)) return static_cast<T>(*whole);
  } else if (const auto* signed_whole = value.get_ptr<const json::Value::number_integer_t*>()) {
    // Negative numbers arrive here and fail the range test, as T is unsigned.
    if (std::in_range<T>(*signed_whole)) return static_cast<T>(*signed_whole);
  }
  return std::unexpected(
      invalid("expected an unsigned integer of at most " + std::to_string(std::numeric_limits<T>::max())));
}

// Accepts whatever is there, to give the reader a decoder for a member of free form.
json::Decoded<json::Value> decode_any(const json::Value& value) { return value; }

json::Decoded<RecognitionOperation> decode_operation(const json::Value& value) {
  // The tag is needed before anything else, because it decides which members the object must have.
  // An unknown name ends the decoding here.
  auto kind = json::decode_variant_tag<OperationKind>(value, "op", kOperationNames);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::ObjectReader reader(value);
  OperationKind tag{};
  // Reads the tag again so that the reader counts "op" as a known key; otherwise finish would
  // refuse the object because of it. The switch goes by `kind`.
  reader.required("op", tag, kOperationNames);
  RecognitionOperation operation;
  switch (*kind) {
    case OperationKind::Load: {
      LoadOperation load;
      reader.required("root", load.root, json::decode_path);
      reader.required("model", load.model);
      operation = std::move(load);
      break;
    }
    case OperationKind::Begin: operation = BeginOperation{}; break;
    case OperationKind::Audio: {
      AudioOperation audio;
      // The number of samples has no limit of its own at this point; for a request read from the
      // socket the frame limit bounds it.
      reader.required("samples", audio.samples, json::array_of(json::decode_float));
      reader.required("rate", audio.rate, decode_exact_unsigned<std::uint32_t>);
      operation = std::move(audio);
      break;
    }
    case OperationKind::Finish: {
      FinishOperation finish;
      reader.required("observed", finish.observed);
      operation = finish;
      break;
    }
    case OperationKind::Abort: operation = AbortOperation{}; break;
    case OperationKind::Shutdown: operation = ShutdownOperation{}; break;
  }
  // Problems met by the reads above come out here, together with keys that none of them named.
  // Until this passes the operation may be only partly filled, so it must not be returned earlier.
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return operation;
}

// A segment as the shared reader takes it (unknown keys ignored), with its id read exactly like
// every other id of the protocol: an id written 5.0 or 1e19 is refused, not rounded.
json::Decoded<Segment> decode_wire_segment(const json::Value& value) {
  if (value.is_object()) {
    // Looks only at how the id is written. A missing id, or a segment that is not an object, is
    // left for decode_segment to judge.
    if (auto id = value.find("id"); id != value.end() && !id->is_number_integer()) {
      return std::unexpected(invalid("expected a segment id written as an integer"));
    }
  }
  return decode_segment(value);
}

json::Decoded<RecognitionResult> decode_result(const json::Value& value) {
  RecognitionResult result;
  json::ObjectReader reader(value);
  reader.required("text", result.text);
  reader.optional("original_text", result.original_text, json::Null::Allowed);
  // The one list that may be missing, which leaves it empty; text, completeness and warnings have
  // to be present.
  reader.optional("segments", result.segments, json::array_of(decode_wire_segment));
  reader.required("completeness", result.completeness, kWorkerCompletenessNames);
  reader.required("warnings", result.warnings);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return result;
}

// Judges the form of a reply only. Text lengths, warning limits and the range of the committed
// time are left to validate_worker_response, so a decoded reply is not yet an accepted one.
json::Decoded<RecognitionReply> decode_reply(const json::Value& value) {
  auto kind = json::decode_variant_tag<ReplyKind>(value, "kind", kReplyNames);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::ObjectReader reader(value);
  ReplyKind tag{};
  // Read a second time for the same reason as "op" in decode_operation.
  reader.required("kind", tag, kReplyNames);
  RecognitionReply reply;
  switch (*kind) {
    case ReplyKind::Loaded: {
      LoadedReply loaded;
      reader.required("model", loaded.model);
      reply = std::move(loaded);
      break;
    }
    case ReplyKind::Ack: reply = AckReply{}; break;
    case ReplyKind::Text: {
      TextReply text;
      reader.required("raw", text.raw);
      reader.optional("original_text", text.original_text, json::Null::Allowed);
      reader.required("warnings", text.warnings);
      reader.optional("committed_seconds", text.committed_seconds, json::Null::Allowed);
      reply = std::move(text);
      break;
    }
    case ReplyKind::Finished: {
      FinishedReply finished;
      reader.required("result", finished.result, decode_result);
      // Any JSON value reads; validation accepts only null and objects.
      reader.optional("details", finished.details, decode_any);
      reply = std::move(finished);
      break;
    }
    case ReplyKind::Error: reply = ErrorReply{}; break;
  }
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return reply;
}

std::optional<json::Value> parse_object(std::string_view bytes) {
  // Duplicate keys are refused because two "request" members, say, would leave open which id
  // counts. Well-formed JSON that is not an object, such as [] or 3, fails just like broken text.
  auto document = json::parse_document(bytes, json::DuplicateKeys::Refuse);
  if (!document || !document->is_object()) return std::nullopt;
  return std::move(*document);
}

// Reads the version without judging it, so a frame of another version still decodes if its shape
// fits. The comparison comes later, in read_next_request for requests and in
// validate_worker_response for replies.
template <class Envelope, class Decode>
json::Decoded<Envelope> decode_envelope(const json::Value& value, std::string_view body_key, Decode&& decode_body) {
  Envelope envelope;
  json::ObjectReader reader(value);
  reader.required("version", envelope.version, decode_exact_unsigned<std::uint32_t>);
  reader.required("request", envelope.request, decode_exact_unsigned<std::uint64_t>);
  reader.required("session", envelope.session, decode_exact_unsigned<std::uint64_t>);
  // The two envelope types name their payload member differently, so the choice has to be made at
  // compile time: the other branch would not build.
  if constexpr (std::is_same_v<Envelope, RecognitionRequest>) {
    reader.required(body_key, envelope.op, decode_body);
  } else {
    reader.required(body_key, envelope.body, decode_body);
  }
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return envelope;
}

// Counts bytes, not characters, and a list or a warning exactly at its limit passes.
bool within_warning_limits(const std::vector<std::string>& warnings) {
  if (warnings.size() > kRecognitionWarningsMaxCount) return false;
  for (const std::string& warning : warnings) {
    if (warning.size() > kRecognitionWarningMaxBytes) return false;
  }
  return true;
}

bool within_text_limit(const std::optional<std::string>& text) {
  // Absent text is within the limit.
  return !text || text->size() <= kRecognitionTextMaxBytes;
}

}  // namespace

void write_operation_json(const RecognitionOperation& operation, json::SpanWriter& w) {
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, LoadOperation>) {
          write_key(w, "{\"op\":\"Load\",\"root\":");
          json::write_string(w, op.root.native());
          write_key(w, ",\"model\":");
          json::write_string(w, op.model);
          json::write_raw(w, "}");
        } else if constexpr (std::is_same_v<Op, BeginOperation>) {
          json::write_raw(w, "{\"op\":\"Begin\"}");
        } else if constexpr (std::is_same_v<Op, AudioOperation>) {
          write_key(w, "{\"op\":\"Audio\",\"samples\":[");
          for (std::size_t i = 0; i < op.samples.size(); ++i) {
            if (i > 0) json::write_raw(w, ",");
            // A sample takes as many bytes as its decimal form needs, so a chunk's size depends on
            // its values as well as its length. prepare_worker_request refuses a chunk whose JSON
            // is over the frame limit.
            json::write_float32(w, op.samples[i]);
          }
          write_key(w, "],\"rate\":");
          json::write_unsigned(w, op.rate);
          json::write_raw(w, "}");
        } else if constexpr (std::is_same_v<Op, FinishOperation>) {
          write_key(w, "{\"op\":\"Finish\",\"observed\":");
          json::write_bool(w, op.observed);
          json::write_raw(w, "}");
        } else if constexpr (std::is_same_v<Op, AbortOperation>) {
          json::write_raw(w, "{\"op\":\"Abort\"}");
        } else {
          // Keeps a new operation type from being sent as Shutdown: without a branch of its own it
          // does not compile.
          static_assert(std::is_same_v<Op, ShutdownOperation>);
          json::write_raw(w, "{\"op\":\"Shutdown\"}");
        }
      },
      operation);
}

std::optional<std::string> encode_operation_json(const RecognitionOperation& operation) {
  return written_json(estimated_bytes(operation), [&](json::SpanWriter& w) { write_operation_json(operation, w); });
}

// The way back from encode_operation_json. It takes an operation without its envelope, so there is
// no version, id or session to check.
Result<RecognitionOperation> read_operation_json(std::string_view bytes) {
  auto value = parse_object(bytes);
  if (!value) return fail(std::string(kInvalidFrame));
  auto operation = decode_operation(*value);
  if (!operation) return fail(std::string(kInvalidFrame));
  return std::move(*operation);
}

// Writes the version and ids as the request holds them and checks no size; prepare_worker_request
// is what numbers a request and applies the frame limit.
std::optional<std::string> encode_worker_request(const RecognitionRequest& request) {
  return request_json(request.version, request.request, request.session, request.op);
}

namespace {

std::optional<std::string> request_json(std::uint32_t version, std::uint64_t request, std::uint64_t session,
                                        const RecognitionOperation& operation) {
  return written_json(estimated_bytes(operation), [&](json::SpanWriter& w) {
    // With id 7 and session 3, a Begin ends in "request":7,"session":3,"op":{"op":"Begin"}}. The
    // envelope's key and the operation's tag share the name "op", one level apart.
    write_envelope_start(w, version, request, session, ",\"op\":");
    write_operation_json(operation, w);
    json::write_raw(w, "}");
  });
}

}  // namespace

// Has no size check of its own, so an encoded response can still be too long for a frame;
// write_response_frame tests for that.
std::optional<std::string> encode_worker_response(const RecognitionResponse& response) {
  return written_json(estimated_bytes(response.body), [&](json::SpanWriter& w) {
    write_envelope_start(w, response.version, response.request, response.session, ",\"body\":");
    write_reply(w, response.body);
    json::write_raw(w, "}");
  });
}

// Success means a well-formed request, not one that is due: version and sequence are checked by
// read_next_request.
Result<RecognitionRequest> decode_worker_request(std::string_view bytes) {
  auto value = parse_object(bytes);
  if (!value) return fail(std::string(kInvalidFrame));
  auto request = decode_envelope<RecognitionRequest>(*value, "op", decode_operation);
  if (!request) return fail(std::string(kInvalidFrame));
  return std::move(*request);
}

Result<RecognitionResponse> decode_worker_response(std::string_view bytes) {
  auto value = parse_object(bytes);
  if (!value) return fail(std::string(kInvalidFrame));
  auto response = decode_envelope<RecognitionResponse>(*value, "body", decode_reply);
  if (!response) return fail(std::string(kInvalidFrame));
  return std::move(*response);
}

// Runs at both ends: the owner applies it to a reply it received, the worker to its own reply
// before sending. Ack and Error carry nothing to measure, so for them only the envelope counts.
Result<void> validate_worker_response(const RecognitionResponse& response, std::uint64_t expected_request,
                                      std::uint64_t expected_session) {
  // All three must match: an answer to request 7 that turns up while 8 is awaited is refused here,
  // whatever it contains.
  if (response.version != kRecognitionProtocolVersion || response.request != expected_request ||
      response.session != expected_session) {
    return fail("Stale or incompatible recognition response.");
  }
  if (const auto* loaded = std::get_if<LoadedReply>(&response.body)) {
    if (loaded->model.size() > kRecognitionModelIdMaxBytes) return fail("Invalid recognition model identity.");
  } else if (const auto* text = std::get_if<TextReply>(&response.body)) {
    // Negative zero is not below zero, so it passes.
    bool committed_valid =
        !text->committed_seconds || (std::isfinite(*text->committed_seconds) && !(*text->committed_seconds < 0));
    if (text->raw.size() > kRecognitionTextMaxBytes || !committed_valid || !within_text_limit(text->original_text) ||
        !within_warning_limits(text->warnings)) {
      return fail(std::string(kInvalidResultSize));
    }
  } else if (const auto* finished = std::get_if<FinishedReply>(&response.body)) {
    const RecognitionResult& result = finished->result;
    if (result.text.size() > kRecognitionTextMaxBytes || !within_text_limit(result.original_text) ||
        !within_warning_limits(result.warnings) || !(finished->details.is_null() || finished->details.is_object())) {
      return fail(std::string(kInvalidResultSize));
    }
  }
  return ok();
}

Result<void> check_reply_answers(const RecognitionOperation& operation, const RecognitionReply& reply) {
  // An Error answers any operation, so ok() means that the reply fits the protocol, not that the
  // operation succeeded. Callers still have to look at which alternative they hold.
  if (std::holds_alternative<ErrorReply>(reply)) return ok();
  bool answers = std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, LoadOperation>) {
          return std::holds_alternative<LoadedReply>(reply);
        } else if constexpr (std::is_same_v<Op, AudioOperation>) {
          return std::holds_alternative<TextReply>(reply);
        } else if constexpr (std::is_same_v<Op, FinishOperation>) {
          return std::holds_alternative<FinishedReply>(reply);
        } else {
          // This branch has no compile-time guard: an operation type added without its own case is
          // expected to be answered by an Ack.
          return std::holds_alternative<AckReply>(reply);  // Begin, Abort, Shutdown
        }
      },
      operation);
  if (!answers) return fail("Unexpected recognition response type.");
  return ok();
}

Result<std::size_t> read_frame_length(std::string_view length_bytes) {
  // Must come first: the fixed-size span below covers kFrameLengthBytes bytes whatever the view
  // really holds, so a shorter view would be read past its end. It relies on the two length
  // constants being equal.
  if (length_bytes.size() != kRecognitionFrameLengthBytes) return fail(std::string(kRecognitionInvalidFrameSize));
  auto length = frame_body_length(std::span<const char, kFrameLengthBytes>(length_bytes.data(), kFrameLengthBytes),
                                  kRecognitionFrameLimits);
  if (!length) return fail(std::string(kRecognitionInvalidFrameSize));
  return *length;
}

Result<PreparedRequest> prepare_worker_request(std::uint64_t& request_counter, std::uint64_t session,
                                               const RecognitionOperation& operation) {
  // At the highest value the addition below would wrap to 0 and restart the sequence.
  if (request_counter == std::numeric_limits<std::uint64_t>::max()) return fail("Recognition request ID exhausted.");
  // A counter still at 0 gives id 1, which is what read_next_request accepts after a last id of 0.
  std::uint64_t id = request_counter + 1;
  auto json_text = request_json(kRecognitionProtocolVersion, id, session, operation);
  if (!json_text) return fail(std::string(kInvalidFrame));
  // Measures the JSON text alone, before it is made into a frame.
  if (json_text->size() > kRecognitionFrameMaxBytes) return fail("Recognition frame exceeds its limit.");
  // Only a request that will be written uses up its id: the worker expects every id in turn.
  request_counter = id;
  return PreparedRequest{.request = id, .frame = frame_of(*json_text)};
}

Result<RecognitionReply> accept_worker_response(std::string_view body, const PreparedRequest& request,
                                                std::uint64_t session, const RecognitionOperation& operation) {
  auto response = decode_worker_response(body);
  if (!response) return std::unexpected(std::move(response.error()));
  // Ids are compared before the reply's type, so an answer to another request is reported as stale
  // and not as an unexpected type.
  MURMLET_TRY_VOID(validate_worker_response(*response, request.request, session));
  MURMLET_TRY_VOID(check_reply_answers(operation, response->body));
  return std::move(response->body);
}

Result<RecognitionRequest> read_request_frame(const platform::UniqueFd& socket) {
  // The empty check means that no cancel flag or deadline is looked at during the read; how long
  // it may block depends on the socket's own timeouts.
  auto body = read_frame(socket, kRecognitionFrameLimits, FrameCheck());
  if (!body) {
    if (body.error().fault == FrameFault::Refused) return fail(std::string(kRecognitionInvalidFrameSize));
    return fail(std::string(kRecognitionWorkerDisconnected));
  }
  return decode_worker_request(*body);
}

Result<RecognitionRequest> read_next_request(const platform::UniqueFd& socket, std::uint64_t& last_request_id) {
  auto request = read_request_frame(socket);
  // A closed connection, a refused length and malformed JSON all end in this one text.
  if (!request) return fail("Request read failed.");
  if (request->version != kRecognitionProtocolVersion) return fail("Invalid request sequence.");
  // Without this, the addition below would wrap to 0 after the highest id and let a request
  // numbered 0 through.
  if (last_request_id == std::numeric_limits<std::uint64_t>::max()) return fail("Request overflow.");
  // Only the very next id passes: after 4 it has to be 5, so a repeated 4 and a skipped-to 6 both
  // fail.
  if (request->request != last_request_id + 1) return fail("Invalid request sequence.");
  // Moves only for an accepted request, so every failure above leaves the caller's counter as it
  // was.
  last_request_id = request->request;
  return std::move(*request);
}

Result<void> write_response_frame(const platform::UniqueFd& socket, std::uint64_t request_id, std::uint64_t session,
                                  RecognitionReply reply) {
  // The version is not set here, so the struct's default has to be kRecognitionProtocolVersion or
  // the validation below fails.
  RecognitionResponse response{.request = request_id, .session = session, .body = std::move(reply)};
  // The ids are compared with themselves and always match; what this really tests are the limits
  // on the reply's content, so that a result the owner would refuse is not sent.
  if (!validate_worker_response(response, request_id, session)) return fail("Invalid native result.");
  auto json_text = encode_worker_response(response);
  // Needed besides the validation above: texts that each keep within their limits can still add up
  // to more than one frame holds.
  if (!json_text || json_text->size() > kRecognitionFrameMaxBytes) return fail("Response encoding failed.");
  if (!write_frame(socket, *json_text, kRecognitionFrameLimits, FrameCheck())) return fail("Response write failed.");
  return ok();
}

}  // namespace murmlet
