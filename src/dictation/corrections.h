#pragma once
// Learning from the user's edits of saved dictations: the short spelling correction an edit
// shows (if any), the whole-word test against what the recognizer heard, and turning a phrase of
// a saved dictation into a vocabulary entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dictation/dictation_history.h"
#include "dictation/vocabulary.h"
#include "json/json.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kHeardPhraseNotInDictationMessage =
    "The heard phrase must occur in the original dictation.";
inline constexpr std::string_view kHeardPhraseSpelledOtherwiseMessage =
    "This heard phrase already has a different spelling. Edit it in Vocabulary to change it.";

struct DerivedCorrection {
  std::string heard;
  std::string written;
  bool operator==(const DerivedCorrection&) const = default;
};

// The record as saved after an edit, and 1 when the edit created a learned correction.
struct SavedCorrection {
  DictationRecord record;
  std::uint64_t learned_count = 0;
};

// The one changed run of words between `published` and `corrected`, when at least two unchanged
// words surround it and it is a short spelling correction; none otherwise.
std::optional<DerivedCorrection> derive_learned_corrections(std::string_view published, std::string_view corrected);

// Whether `phrase` occurs in `text` as whole words (no letter or number right before or after
// it), ignoring case.
bool contains_whole_phrase(std::string_view text, std::string_view phrase);

// Adds heard -> written to the vocabulary, or re-enables the entry that already spells it so,
// for a phrase the recognizer heard in dictation `id`; the whole vocabulary as saved. Takes the
// store lock; nothing is written when a step fails.
Result<std::vector<VocabularyEntry>> learn_correction(const DataStore& store, std::string_view id,
                                                      std::string_view heard, std::string_view written);

// {"record": the record's keys, "learnedCount": n}; an error passes through.
Result<json::Record> write_learn_correction_reply(const Result<SavedCorrection>& result);

}  // namespace murmlet
