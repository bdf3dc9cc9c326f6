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
  const Case cases[] = {
      {3, "2026-01-05T09:03:07Z", true},
      {3, "   ", false},
      {3, "\u00a0\u2003\n", false},  // Unicode white space only
      {3, std::nullopt, false},
      {0, "2026-01-05T09:03:07Z", false},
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

TEST(SetupGates, RecordingRefusesSetupChangesInEveryBusyState) {
  for (DictationState state : {DictationState::Idle, DictationState::Loading, DictationState::Listening,
                               DictationState::Finishing, DictationState::Cleaning, DictationState::Error}) {
    SCOPED_TRACE(dictation_state_name(state));
    const bool busy = state != DictationState::Idle && state != DictationState::Error;
    auto refused = refuse_setup_while_recording({.dictation_under_way = is_busy_dictation_state(state)});
    EXPECT_EQ(refused.has_value(), !busy);
    if (!refused) {
      EXPECT_EQ(refused.error().message, "Finish recording before locating models or the converter.");
    }
    EXPECT_FALSE(refuse_setup_while_recording(
        {.meeting_recording = true, .dictation_under_way = is_busy_dictation_state(state)}).has_value());
  }
}

}  // namespace
}  // namespace murmlet
