/*
 * Pins the rules that gate recording and setup changes: terms first, then a chosen profile, and no
 * setup change while a recording is under way. Two of the tests are tables whose rows start from
 * default_settings(), pass through a gate and are compared with the expected outcome and the exact
 * refusal text; the third walks through the dictation states. A gate answers with a value-or-error
 * result, so has_value() means "go ahead".
 */
#include "setup/setup_gates.h"

#include <gtest/gtest.h>

#include "dictation/dictation_state.h"

namespace murmlet {
namespace {

TEST(SetupGates, TermsNeedAVersionAndANonBlankTime) {
  struct Case {
    std::uint32_t version;
    std::optional<std::string> at;
    bool accepted;
  };
  // Acceptance needs both parts: version 3 fails with a blank or absent time, and version 0 fails
  // even with a good time.
  const Case cases[] = {
      {3, "2026-01-05T09:03:07Z", true}, {3, "   ", false},
      {3, "\u00a0\u2003\n", false},  // Unicode white space only
      {3, std::nullopt, false},          {0, "2026-01-05T09:03:07Z", false},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.terms_accepted_version = c.version;
    settings.terms_accepted_at = c.at;
    SCOPED_TRACE(c.at.value_or("(none)"));
    EXPECT_EQ(terms_accepted(settings), c.accepted);
    auto required = require_terms_accepted(settings);
    EXPECT_EQ(required.has_value(), c.accepted);
    if (!required) {
      EXPECT_EQ(required.error().message, "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
    }
  }
}

TEST(SetupGates, SetupCompleteChecksTheTermsFirstThenTheProfileUnlessOnlyTheTermsCount) {
  using enum SetupGatePurpose;
  const std::string terms = "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.";
  const std::string dictating = "SETUP_INCOMPLETE: Finish setup to start dictating.";
  const std::string meetings = "SETUP_INCOMPLETE: Finish setup to record meetings.";
  struct Case {
    const char* name;
    bool terms;
    std::optional<SetupProfile> profile;
    SetupGatePurpose purpose;
    std::optional<std::string> refusal;
  };
  // With terms and profile both missing, the terms message wins for each purpose. Once the terms
  // are accepted, the purpose picks the message, and TermsOnly passes without a profile.
  const Case cases[] = {
      {"no terms, no profile, dictation", false, std::nullopt, Dictation, terms},
      {"no terms, no profile, meeting", false, std::nullopt, Meeting, terms},
      {"no terms, no profile, terms only", false, std::nullopt, TermsOnly, terms},
      {"no terms, a profile, dictation", false, SetupProfile::Balanced, Dictation, terms},
      {"terms, no profile, dictation", true, std::nullopt, Dictation, dictating},
      {"terms, no profile, meeting", true, std::nullopt, Meeting, meetings},
      {"terms, no profile, terms only", true, std::nullopt, TermsOnly, std::nullopt},
      {"terms, custom profile, dictation", true, SetupProfile::Custom, Dictation, std::nullopt},
      {"terms, light profile, meeting", true, SetupProfile::Light, Meeting, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = default_settings();
    // Rows without terms leave both fields alone, so they rely on the defaults counting as not
    // accepted.
    if (c.terms) {
      settings.terms_accepted_version = 1;
      settings.terms_accepted_at = "2026-01-05T09:03:07Z";
    }
    settings.setup_profile = c.profile;
    auto gate = require_setup_complete(settings, c.purpose);
    // Must be an ASSERT: if a gate refused where the row expects no refusal, the code below would
    // dereference an empty optional.
    ASSERT_EQ(gate.has_value(), !c.refusal.has_value());
    if (!gate) {
      EXPECT_EQ(gate.error().message, *c.refusal);
    }
  }
}

TEST(SetupGates, RecordingRefusesSetupChangesInEveryBusyState) {
  for (DictationState state : {DictationState::Idle, DictationState::Loading, DictationState::Listening,
                               DictationState::Finishing, DictationState::Cleaning, DictationState::Error}) {
    SCOPED_TRACE(dictation_state_name(state));
    // Worked out here from the state itself, so a wrong is_busy_dictation_state() fails the test
    // too. Error counts as free, like Idle.
    const bool busy = state != DictationState::Idle && state != DictationState::Error;
    auto refused = refuse_setup_while_recording({.dictation_under_way = is_busy_dictation_state(state)});
    EXPECT_EQ(refused.has_value(), !busy);
    if (!refused) {
      EXPECT_EQ(refused.error().message, "Finish recording before locating models or the converter.");
    }
    // A meeting refuses on its own, even in Idle and Error, where the dictation flag is false.
    EXPECT_FALSE(
        refuse_setup_while_recording({.meeting_recording = true, .dictation_under_way = is_busy_dictation_state(state)})
            .has_value());
  }
}

}  // namespace
}  // namespace murmlet
