#pragma once
// What one proofreading of a dictation ends with, and the checks a cloud model's answer must pass
// before its text may replace the dictation's.
//
//   ProofreadOutcome outcome = check_proofreading_answer(model, cleaned_text, answer_json);
//   if (outcome.status == "accepted") use(*outcome.text);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace murmlet::proofreader {

// The status and reason words are the ones the Dictation page labels; "accepted" and "unchanged"
// repeat the status as the reason and are the only outcomes with a text.
struct ProofreadOutcome {
  std::string status;
  std::string reason;
  std::string model;  // the configured model when it is an OpenRouter model identifier, else empty
  std::optional<std::string> text;
  friend bool operator==(const ProofreadOutcome&, const ProofreadOutcome&) = default;
};

inline constexpr std::size_t kMaxProofreadBytes = 32'768;
inline constexpr std::size_t kMaxProofreadWords = 2'048;
inline constexpr std::size_t kMaxAnswerBytes = 32'768;

// An outcome without a text.
ProofreadOutcome proofread_outcome(std::string_view status, std::string_view reason, std::string_view model);

// The answer JSON of the chat request against the text that was sent, checked in a fixed order;
// the first failing check decides ("rejected" with its reason). Answers that match the input byte
// for byte are "unchanged"; the rest that pass every check are "accepted" with the content as it
// came, untrimmed. A guard pattern that gives up on its match limit rejects the answer.
ProofreadOutcome check_proofreading_answer(std::string_view model, std::string_view input, const json::Value& answer);

}  // namespace murmlet::proofreader
