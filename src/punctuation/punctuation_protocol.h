#pragma once
// The replies of the punctuation worker: the records its owner reads and the JSON body the worker
// writes for each. Compact JSON, members in the order version, request, result; the result holds
// exactly one of "Ok" (a PunctuationReply with "kind" first) and "Err" (the error kind's name).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/written_form_class.h"

namespace murmlet {

inline constexpr std::uint32_t kPunctuationProtocolVersion = 1;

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

// "none", "period", "comma", "question", "semicolon".
std::string_view punctuation_label_name(PunctuationLabel label);
// "Cancelled" to "Unsupported".
std::string_view punctuation_error_kind_name(PunctuationErrorKind kind);

// Appends the JSON body of `response` to `out`; "spans" appears only when the reply has spans.
// False, with `out` as it was, when a library path is not UTF-8.
bool write_punctuation_response_json(const PunctuationResponse& response, std::string& out);

}  // namespace murmlet
