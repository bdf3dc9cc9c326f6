#pragma once
// The gates that keep setup changes and downloads away from a user who has not accepted the
// Terms of Use, and setup changes away from a running recording. They read only what the caller
// passes and answer with one text whose first word the front end may recognise.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "resources/resource_state.h"
#include "store/settings.h"

namespace murmlet {

inline constexpr std::string_view kTermsRequiredMessage =
    "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.";
inline constexpr std::string_view kSetupIncompleteForDictationMessage =
    "SETUP_INCOMPLETE: Finish setup to start dictating.";
inline constexpr std::string_view kSetupIncompleteForMeetingMessage =
    "SETUP_INCOMPLETE: Finish setup to record meetings.";
inline constexpr std::string_view kFinishRecordingBeforeLocatingMessage =
    "Finish recording before locating models or the converter.";

// A non-zero accepted version and an acceptance time that is not blank (Unicode white space).
bool terms_accepted(const Settings& settings);

Result<void> require_terms_accepted(const Settings& settings);

// What a start wants to begin; the values are those the dictation engine is called with. The
// microphone test needs the terms only.
enum class SetupGatePurpose : std::uint8_t { Dictation = 0, Meeting = 1, TermsOnly = 2 };

// The terms first, then (unless only the terms are asked for) a chosen setup profile, refused
// with the purpose's SETUP_INCOMPLETE text. Every profile, custom included, completes setup.
Result<void> require_setup_complete(const Settings& settings, SetupGatePurpose purpose);

// Refuses while a meeting records or a dictation is under way; idle and error pass.
Result<void> refuse_setup_while_recording(ForegroundWork work);

}  // namespace murmlet
