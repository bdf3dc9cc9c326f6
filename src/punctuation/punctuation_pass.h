#pragma once
// The one entry through which a recognized text gets punctuation, sentence casing and written
// forms: model labels from the resident worker when it answers, the rule repairs otherwise, the
// reason recorded in the recognition log. It never fails and always keeps the input's words.

#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "punctuation/punctuation_call.h"
#include "punctuation/punctuation_protocol.h"
#include "punctuation/source_tokens.h"

namespace murmlet {

inline constexpr std::string_view kPunctuationModelTag = "punctuation_model";
inline constexpr std::string_view kPunctuationRulesTag = "punctuation_rules";
// The model id of every event of the pass, whichever package generation answered.
inline constexpr std::string_view kPunctuationEventModel = "murmlet-punct-v1";

struct PunctuationPassResult {
  std::string text;
  std::string_view tag;  // kPunctuationModelTag or kPunctuationRulesTag
  double elapsed_ms = 0;
};

// The cancel check the pass hands to the worker calls: whether `stop` is set.
PunctuationCancelCheck punctuation_stop_check(const std::atomic<bool>& stop);

// "punctuation-fallback-" and the kind's name in lower case.
std::string punctuation_fallback_event(PunctuationErrorKind kind);

PunctuationPassResult run_punctuation_pass(const std::filesystem::path& models_folder, std::string_view text,
                                           std::span<const PunctuationTerm> terms, const std::atomic<bool>& stop,
                                           WrittenFormMode mode);

}  // namespace murmlet
