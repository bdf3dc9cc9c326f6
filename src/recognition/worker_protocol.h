#pragma once
// The wire protocol between the application and a recognition worker, after the token handshake.
//
// Both directions carry frames: a 4-byte little-endian length N, 1 to 2,097,152, then N bytes of
// compact UTF-8 JSON holding one object. The exchange is strictly one request, then its one
// response. Requests carry ids 1, 2, 3, ... per connection; a response echoes the id and the
// session of the request it answers.
//
// JSON rules: keys in the order of the records below; unsigned 64-bit ids read exactly (only
// integer numbers); 32-bit floats in their shortest form, null when not finite, and null refused
// where the field is required (samples, start_seconds); absent optional members left out, except
// end_seconds and details, which are written as null. Readers refuse unknown and repeated keys,
// missing required keys, wrong types and anything but white space after the object; a segment
// ignores keys it does not know.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_append.h"
#include "platform/files.h"
#include "recognition/shared/recognition_result.h"
#include "workers/worker_channel.h"

namespace murmlet {

inline constexpr std::uint32_t kRecognitionProtocolVersion = 1;
inline constexpr std::string_view kRecognitionWorkerDisconnected = "Recognition worker disconnected.";
inline constexpr std::string_view kRecognitionInvalidFrameSize = "Invalid recognition frame size.";
inline constexpr std::size_t kRecognitionFrameLengthBytes = kFrameLengthBytes;
inline constexpr std::size_t kRecognitionFrameMaxBytes = 2'097'152;
inline constexpr FrameLimits kRecognitionFrameLimits{.max_body_bytes = kRecognitionFrameMaxBytes};
inline constexpr std::size_t kRecognitionModelIdMaxBytes = 80;
inline constexpr std::size_t kRecognitionTextMaxBytes = 1'048'576;
inline constexpr std::size_t kRecognitionWarningsMaxCount = 64;
inline constexpr std::size_t kRecognitionWarningMaxBytes = 2'048;

// The operations; "op" names them in the JSON object.

// Build the recognizer for model id `model` under the models folder `root` (which must be UTF-8
// to be sent).
struct LoadOperation {
  std::filesystem::path root;
  std::string model;
  bool operator==(const LoadOperation&) const = default;
};
// Open the request's stream session.
struct BeginOperation {
  bool operator==(const BeginOperation&) const = default;
};
// One chunk of mono audio, samples normalized to [-1, 1].
struct AudioOperation {
  std::vector<float> samples;
  std::uint32_t rate = 16'000;
  bool operator==(const AudioOperation&) const = default;
};
// Finish the session and return its result. The client sends false; the worker ignores it.
struct FinishOperation {
  bool observed = false;
  bool operator==(const FinishOperation&) const = default;
};
// Drop the session without a result.
struct AbortOperation {
  bool operator==(const AbortOperation&) const = default;
};
// Release the recognizer and end the worker.
struct ShutdownOperation {
  bool operator==(const ShutdownOperation&) const = default;
};

using RecognitionOperation =
    std::variant<LoadOperation, BeginOperation, AudioOperation, FinishOperation, AbortOperation, ShutdownOperation>;

// Client to worker; keys version, request, session, op.
struct RecognitionRequest {
  std::uint32_t version = kRecognitionProtocolVersion;
  std::uint64_t request = 0;
  std::uint64_t session = 0;  // 0 for Load and Shutdown
  RecognitionOperation op;
  bool operator==(const RecognitionRequest&) const = default;
};

// The replies; "kind" names them in the JSON object.

// Answers Load: the model id now loaded.
struct LoadedReply {
  std::string model;
  bool operator==(const LoadedReply&) const = default;
};
// Answers Begin, Abort and Shutdown.
struct AckReply {
  bool operator==(const AckReply&) const = default;
};
// Answers Audio with the interim text so far.
struct TextReply {
  std::string raw;
  std::optional<std::string> original_text;  // the text before an engine's output guard changed it
  std::vector<std::string> warnings;
  std::optional<float> committed_seconds;  // seconds of audio the stream has committed
  bool operator==(const TextReply&) const = default;
};
// Answers Finish. The worker sends null details and the client does not use them.
struct FinishedReply {
  RecognitionResult result;
  json::Value details;
  bool operator==(const FinishedReply&) const = default;
};
// Answers a Load whose model the worker failed to build; accepted as the answer to any request.
struct ErrorReply {
  bool operator==(const ErrorReply&) const = default;
};

using RecognitionReply = std::variant<LoadedReply, AckReply, TextReply, FinishedReply, ErrorReply>;

// Worker to client; keys version, request, session, body.
struct RecognitionResponse {
  std::uint32_t version = kRecognitionProtocolVersion;
  std::uint64_t request = 0;
  std::uint64_t session = 0;
  RecognitionReply body;
  bool operator==(const RecognitionResponse&) const = default;
};

// JSON of the records. The writers mark w.invalid_text when a text or path is not UTF-8.

// Appends the object of one operation; also the form in which the replay spool keeps Audio.
void write_operation_json(const RecognitionOperation& operation, json::SpanWriter& w);
// That object as text; nothing when a text or path is not UTF-8.
std::optional<std::string> encode_operation_json(const RecognitionOperation& operation);
// One operation object and nothing after it; "Invalid recognition frame." otherwise.
Result<RecognitionOperation> read_operation_json(std::string_view bytes);

// The JSON text, or nothing when a text or path is not UTF-8.
std::optional<std::string> encode_worker_request(const RecognitionRequest& request);
std::optional<std::string> encode_worker_response(const RecognitionResponse& response);

// One request or response object; "Invalid recognition frame." when it breaks a rule above.
Result<RecognitionRequest> decode_worker_request(std::string_view bytes);
Result<RecognitionResponse> decode_worker_response(std::string_view bytes);

// The checks both sides run on every response, in this order: version, request id and session
// ("Stale or incompatible recognition response."); a Loaded model id of at most 80 bytes
// ("Invalid recognition model identity."); the Text and Finished limits on texts, warnings,
// committed_seconds and details ("Invalid recognition result size."). Ack and Error pass.
Result<void> validate_worker_response(const RecognitionResponse& response, std::uint64_t expected_request,
                                      std::uint64_t expected_session);

// Whether `reply` answers `operation`: Loaded for Load, Ack for Begin, Abort and Shutdown, Text
// for Audio, Finished for Finish; Error answers anything and is the caller's failure to handle.
// Otherwise "Unexpected recognition response type.".
Result<void> check_reply_answers(const RecognitionOperation& operation, const RecognitionReply& reply);

// The length that a frame's first four bytes give: "Invalid recognition frame size." unless it is
// 1 to 2,097,152.
Result<std::size_t> read_frame_length(std::string_view length_bytes);

// Client side.

// One request ready to write: its id and the whole frame.
struct PreparedRequest {
  std::uint64_t request = 0;
  std::string frame;
};

// Takes the next request id from the connection's counter and builds the frame. Fails before
// anything is written, leaving the counter as it was: "Recognition request ID exhausted." when
// the counter is at 2^64 - 1, "Invalid recognition frame." when a path or text is not UTF-8,
// "Recognition frame exceeds its limit." when the JSON passes 2,097,152 bytes.
Result<PreparedRequest> prepare_worker_request(std::uint64_t& request_counter, std::uint64_t session,
                                               const RecognitionOperation& operation);

// The body of the response frame read for `request`: decoded ("Invalid recognition frame."),
// validated and checked against the operation it answers.
Result<RecognitionReply> accept_worker_response(std::string_view body, const PreparedRequest& request,
                                                std::uint64_t session, const RecognitionOperation& operation);

// Worker side. The socket is blocking; its read timeout, if any, counts as a disconnection.

// One frame: "Recognition worker disconnected." when the length or the body does not arrive in
// full, "Invalid recognition frame size." for a refused length (no body byte is read), "Invalid
// recognition frame." when the body is not a request.
Result<RecognitionRequest> read_request_frame(const platform::UniqueFd& socket);

// The next request after `last_request_id`, which becomes its id on success. Any failure of
// read_request_frame is "Request read failed."; a version other than 1 or an id other than
// the last + 1 is "Invalid request sequence."; a last id of 2^64 - 1 is "Request overflow.".
Result<RecognitionRequest> read_next_request(const platform::UniqueFd& socket, std::uint64_t& last_request_id);

// Answers one request: validates the response ("Invalid native result."), encodes it ("Response
// encoding failed." for a text that is not UTF-8 or JSON over 2,097,152 bytes) and writes the
// length and the JSON in one blocking write ("Response write failed."). Nothing is written
// after a failed check.
Result<void> write_response_frame(const platform::UniqueFd& socket, std::uint64_t request_id, std::uint64_t session,
                                  RecognitionReply reply);

}  // namespace murmlet
