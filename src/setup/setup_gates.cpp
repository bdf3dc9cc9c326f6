/*
 * Decides from the settings and work state passed in whether a start or a setup change may go
 * ahead, answering success or a fixed refusal text.
 */
#include "setup/setup_gates.h"

#include "base/text_utf8.h"

namespace murmlet {

bool terms_accepted(const Settings& settings) {
  // The null check must precede the dereference. A version of 1 with a time of "  " still counts
  // as not accepted.
  return settings.terms_accepted_version != 0 && settings.terms_accepted_at &&
         !trim_unicode_white_space(*settings.terms_accepted_at).empty();
}

Result<void> require_terms_accepted(const Settings& settings) {
  if (!terms_accepted(settings)) return fail(std::string(kTermsRequiredMessage));
  return ok();
}

Result<void> require_setup_complete(const Settings& settings, SetupGatePurpose purpose) {
  // Terms come first, so a user lacking both terms and profile sees TERMS_REQUIRED.
  MURMLET_TRY_VOID(require_terms_accepted(settings));
  if (purpose == SetupGatePurpose::TermsOnly || settings.setup_profile) return ok();
  return fail(std::string(purpose == SetupGatePurpose::Meeting ? kSetupIncompleteForMeetingMessage
                                                               : kSetupIncompleteForDictationMessage));
}

Result<void> refuse_setup_while_recording(ForegroundWork work) {
  if (work.meeting_recording || work.dictation_under_way) {
    return fail(std::string(kFinishRecordingBeforeLocatingMessage));
  }
  return ok();
}

}  // namespace murmlet
