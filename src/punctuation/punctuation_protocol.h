#pragma once
// The messages between the application and its punctuation worker. Each is one frame: a 4-byte
// little-endian length from 1 to 8,388,608, then that many bytes of compact UTF-8 JSON.
//
// Requests: version, request, operation ("op" first: Load with a selection, Predict with a text).
// Responses: version, request, result; the result holds exactly one of "Ok" (a PunctuationReply
// with "kind" first) and "Err" (the error kind's name). Writers keep that key order. Readers
// refuse repeated keys everywhere, and unknown keys in the envelopes, in Load, in Ready, in the
// evidence and in Labels; a selection, a stamp and Predict ignore keys they do not know.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/written_form_class.h"
#include "models/punctuation_package.h"
#include "workers/worker_channel.h"

namespace murmlet {

inline constexpr std::uint32_t kPunctuationProtocolVersion = 1;
inline constexpr std::size_t kPunctuationFrameLengthBytes = kFrameLengthBytes;
inline constexpr std::size_t kPunctuationFrameMaxBytes = 8'388'608;
inline constexpr FrameLimits kPunctuationFrameLimits{.max_body_bytes = kPunctuationFrameMaxBytes};
// The longest text the worker labels in one Predict.
inline constexpr std::size_t kPunctuationTextMaxBytes = 1'048'576;

// What follows a word; the codes are the model's label indices.
enum class PunctuationLabel : std::uint8_t { None = 0, Period = 1, Comma = 2, Question = 3, Semicolon = 4 };

// Why the worker could not answer, by code.
enum class PunctuationErrorKind : std::uint8_t {
  Cancelled = 0,
  Missing = 1,
  Config = 2,
  Tokenizer = 3,
  Runtime = 4,
  Load = 5,
  Inference = 6,
  Output = 7,
  Invariant = 8,
  Busy = 9,
  Unsupported = 10,
};

// A word's place in a written-form span: outside every span ("O"), at the start of one ("B-"
// and the class name) or inside one ("I-" and the class name).
struct WrittenFormOutside {
  bool operator==(const WrittenFormOutside&) const = default;
};
struct WrittenFormBegin {
  WrittenFormClass span_class = WrittenFormClass::Cardinal;
  bool operator==(const WrittenFormBegin&) const = default;
};
struct WrittenFormInside {
  WrittenFormClass span_class = WrittenFormClass::Cardinal;
  bool operator==(const WrittenFormInside&) const = default;
};
using WrittenFormTag = std::variant<WrittenFormOutside, WrittenFormBegin, WrittenFormInside>;

// How far the punctuation pass goes beyond punctuation and casing: no written forms, written
// forms from the rules alone, or written forms guided by the model's span tags as well. Carried
// as one byte; a value outside these three behaves like `rules`.
enum class WrittenFormMode : std::uint8_t { off = 0, rules = 1, model = 2 };

// Which worker process answered, and the native libraries it has loaded.
struct RuntimeEvidence {
  std::uint32_t pid = 0;
  std::vector<std::filesystem::path> libraries;
  bool operator==(const RuntimeEvidence&) const = default;
};

// The model is loaded.
struct PunctuationReady {
  RuntimeEvidence evidence;
  bool operator==(const PunctuationReady&) const = default;
};
// One label per word and, when the model marks written-form spans, one tag per word.
struct PunctuationLabels {
  std::vector<PunctuationLabel> labels;
  std::optional<std::vector<WrittenFormTag>> spans;
  bool operator==(const PunctuationLabels&) const = default;
};

using PunctuationReply = std::variant<PunctuationReady, PunctuationLabels>;

struct PunctuationResponse {
  std::uint32_t version = kPunctuationProtocolVersion;
  std::uint64_t request = 0;  // the id of the request answered
  std::expected<PunctuationReply, PunctuationErrorKind> result;
  bool operator==(const PunctuationResponse&) const = default;
};

// Load the package the selection describes (once per connection).
struct PunctuationLoad {
  PunctuationSelection selection;
  bool operator==(const PunctuationLoad&) const = default;
};
// Label every word of the text.
struct PunctuationPredict {
  std::string text;
  bool operator==(const PunctuationPredict&) const = default;
};
using PunctuationOperation = std::variant<PunctuationLoad, PunctuationPredict>;

struct PunctuationRequest {
  std::uint32_t version = kPunctuationProtocolVersion;
  std::uint64_t request = 0;  // 1 for the first request on a connection, then one more each
  PunctuationOperation operation;
  bool operator==(const PunctuationRequest&) const = default;
};

// "none", "period", "comma", "question", "semicolon".
std::string_view punctuation_label_name(PunctuationLabel label);
// "Cancelled" to "Unsupported".
std::string_view punctuation_error_kind_name(PunctuationErrorKind kind);

// The class of an exact upper-case name; otherwise "unknown written-form class: " and the text.
std::expected<WrittenFormClass, std::string> parse_written_form_class(std::string_view text);

// "O", or "B-"/"I-" and a class name, case-sensitive. A known prefix with another name gives
// parse_written_form_class's text; anything else "invalid written-form BIO label: " and the text.
std::expected<WrittenFormTag, std::string> parse_written_form_bio_label(std::string_view text);

// Appends the JSON body of `response` to `out`; "spans" appears only when the reply has spans.
// False, with `out` as it was, when a library path is not UTF-8.
bool write_punctuation_response_json(const PunctuationResponse& response, std::string& out);

// The JSON body of `request`; nothing when a path is not UTF-8 or a file time lies before 1970.
std::optional<std::string> write_punctuation_request_json(const PunctuationRequest& request);

// The readers. A failure carries the reason and where it was found, for logs and tests.
std::expected<PunctuationRequest, std::string> parse_punctuation_request(std::string_view bytes);
std::expected<PunctuationResponse, std::string> parse_punctuation_response(std::string_view bytes);

}  // namespace murmlet
