#pragma once
// The gates that keep setup changes and downloads away from a user who has not accepted the
// Terms of Use, and setup changes away from a running recording. They read only what the caller
// passes and answer with one text whose first word the front end may recognise.

#include <string_view>

#include "base/result.h"
#include "models/resource_state.h"
#include "store/settings.h"

namespace murmlet {

inline constexpr std::string_view kTermsRequiredMessage =
    "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.";
inline constexpr std::string_view kFinishRecordingBeforeLocatingMessage =
    "Finish recording before locating models or the converter.";

// A non-zero accepted version and an acceptance time that is not blank (Unicode white space).
bool terms_accepted(const Settings& settings);

Result<void> require_terms_accepted(const Settings& settings);

// Refuses while a meeting records or a dictation is under way; idle and error pass.
Result<void> refuse_setup_while_recording(ForegroundWork work);

}  // namespace murmlet
