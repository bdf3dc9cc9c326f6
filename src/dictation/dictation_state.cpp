/*
 * Turns dictation states into the words that stand for them and back, and tells which states mean
 * a dictation is under way. Both conversions share one table indexed by the enum's value.
 */
#include "dictation/dictation_state.h"

#include <array>
#include <cstddef>

namespace murmlet {

namespace {

// The order must match the enum: Cleaning is value 4, so the fifth word is "cleaning".
constexpr std::array<std::string_view, 6> kDictationStateNames = {"idle",      "loading",  "listening",
                                                                  "finishing", "cleaning", "error"};

}  // namespace

bool is_busy_dictation_state(DictationState state) {
  switch (state) {
    case DictationState::Loading:
    case DictationState::Listening:
    case DictationState::Finishing:
    case DictationState::Cleaning: return true;
    case DictationState::Idle:
    case DictationState::Error: return false;
  }
  return false;
}

std::string_view dictation_state_name(DictationState state) {
  return kDictationStateNames[static_cast<std::size_t>(state)];
}

std::optional<DictationState> parse_dictation_state(std::string_view name) {
  for (std::size_t i = 0; i < kDictationStateNames.size(); ++i) {
    if (kDictationStateNames[i] == name) return static_cast<DictationState>(i);
  }
  return std::nullopt;
}

}  // namespace murmlet
