/*
 * Runs tables of inputs through two functions that deal with the meeting audio source. One
 * compares the word a caller asks for with the word saved in Settings; the other turns a source
 * word and a PermissionState into the word to record with. Both give back either a word or an
 * error, so one answer column holds whichever is expected.
 */
#include "recording/recording_source.h"

#include <gtest/gtest.h>

namespace murmlet {
namespace {

TEST(RecordingSource, ConfirmsOnlyTheExactSavedWord) {
  struct Case {
    std::string saved;
    std::string requested;
    std::string answer;  // the confirmed word, or the refusal
  };
  const std::string changed = "Meeting audio source changed. Review Record from before starting.";
  // The compare is exact: a capital letter or the trailing space in "microphone " is enough for a
  // refusal.
  std::vector<Case> cases = {
      {"both", "both", "both"},
      {"system", "system", "system"},
      {"microphone", "microphone", "microphone"},
      {"both", "Both", changed},  // never lower-cased
      {"both", "microphone", changed},
      {"microphone", "microphone ", changed},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.meeting_source = c.saved;
    auto confirmed = confirm_meeting_source_unchanged(settings, c.requested);
    EXPECT_EQ(confirmed ? *confirmed : confirmed.error().message, c.answer) << c.saved << " / " << c.requested;
  }

  // Settings that fail their own checks are refused with the settings' text, before the compare.
  Settings broken;
  broken.meeting_source = "everything";
  auto expected = validate_settings(broken);
  ASSERT_FALSE(expected) << "the broken settings must fail their checks";
  // The saved and the requested word are equal here, so the compare alone would let them through.
  // Only the settings check can refuse them.
  auto confirmed = confirm_meeting_source_unchanged(broken, "everything");
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message, expected.error().message);
}

TEST(RecordingSource, ResolvesWhatThisMachineCanRecord) {
  struct Case {
    std::string source;
    PermissionState permission;
    std::string answer;
  };
  // In these rows only Unsupported changes a result: "both" falls back to "microphone", while
  // "system" has nothing to fall back to and is refused.
  std::vector<Case> cases = {
      {"both", PermissionState::Unsupported, "microphone"},
      {"both", PermissionState::Ready, "both"},
      {"both", PermissionState::Denied, "both"},  // the recorder reports a missing permission itself
      {"system", PermissionState::Unsupported, std::string(kSystemAudioSourceUnsupportedText)},
      {"system", PermissionState::NotDetermined, "system"},
      {"microphone", PermissionState::Unsupported, "microphone"},
      {"microphone", PermissionState::Ready, "microphone"},
      {"mic", PermissionState::Ready, "Choose a meeting audio source."},
      {"", PermissionState::Unsupported, "Choose a meeting audio source."},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_recording_source(c.source, c.permission);
    EXPECT_EQ(resolved ? *resolved : resolved.error().message, c.answer)
        << c.source << " / " << static_cast<int>(c.permission);
  }
}

}  // namespace
}  // namespace murmlet
