#pragma once
// Where the dictation is in its life: the state word every snapshot carries and the guards read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmlet {

enum class DictationState : std::uint8_t { Idle, Loading, Listening, Finishing, Cleaning, Error };

// Loading, listening, finishing and cleaning: a dictation is under way.
bool is_busy_dictation_state(DictationState state);
std::string_view dictation_state_name(DictationState state);
std::optional<DictationState> parse_dictation_state(std::string_view name);

}  // namespace murmlet
