// The recording reminder: its compiled-in document, the message and buttons for each stored
// source and permission, and the source each button picks.
#include "meetings/consent_copy.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "json/json.h"

namespace murmlet {
namespace {

// Parsed once, on the first call, and then shared by reference between the tests, which only read
// it.
const MeetingConsentCopy& copy() {
  static const MeetingConsentCopy parsed = parse_meeting_consent_copy().value();
  return parsed;
}

// The expected wording is written out here rather than taken from the parsed document, so a
// changed text fails the tests instead of being compared with itself.
constexpr std::string_view kReminder =
    "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law "
    "requires it.";
constexpr std::string_view kMicrophoneOnly =
    "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording.";
constexpr std::string_view kSystemOnly =
    "Only sound from this computer will be recorded. Your own voice won't be in the recording.";
constexpr std::string_view kPermissionNote =
    "Murmlet needs your permission to record system audio. If you allow it after the meeting starts, the other side "
    "is recorded from then on.";
constexpr std::string_view kUnsupportedNote = "Recording system audio is not supported on this computer.";
constexpr std::string_view kBlockedNote = "Nothing from this computer can be recorded until you allow system audio.";

// Checks the document on three levels: its exact bytes, its keys and their order, and the texts
// that reach the parsed fields.
TEST(ConsentCopy, TheDocumentHoldsItsTwentyOneKeysInOrderWithTheCoreTexts) {
  const std::string_view document = meeting_consent_document();
  // Two-space indentation and a final line break, exactly as the JSON writer lays it out.
  auto ordered = json::Record::parse(document, nullptr, false);
  ASSERT_FALSE(ordered.is_discarded());
  // Writing the parsed document again must give back the same bytes, which also requires the key
  // order to survive the parse. A failed write leaves only a line break, which cannot match.
  EXPECT_EQ(json::write_pretty(ordered).value_or("") + "\n", document);
  // Two-space indentation, one key a line, in the front end's order.
  const std::vector<std::string> keys = {"reminder",
                                         "microphone",
                                         "system",
                                         "systemPermission",
                                         "systemUnsupported",
                                         "systemOnlyBlocked",
                                         "title",
                                         "microphoneTitle",
                                         "systemTitle",
                                         "systemOffTitle",
                                         "fix",
                                         "recordBoth",
                                         "recordMicrophone",
                                         "recordSystem",
                                         "recordingPermission",
                                         "recordingUnsupported",
                                         "allow",
                                         "gotIt",
                                         "gotItRecordBoth",
                                         "gotItStartAnyway",
                                         "cancel"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // The pattern includes the line break, the indentation and the opening quote of the value, so
    // it matches only a key at the start of its line with a string value, not the same word inside
    // a text. Searching from the last match enforces the order.
    const std::size_t found = document.find("\n  \"" + key + "\": \"", at);
    ASSERT_NE(found, std::string_view::npos) << key << " after byte " << at;
    // Moves past the line break just matched, so the next search cannot find the same line again.
    at = found + 1;
  }
  // Duplicates are refused here because an object holds a key once, so a repeated one could
  // otherwise go unnoticed in the size. Together with the search above, the equal size shows there
  // are no further keys.
  auto whole = json::parse_document(document, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), keys.size());
  EXPECT_EQ((*whole)["recordingUnsupported"],
            "Only your microphone is being recorded. System audio is not supported on this computer.");

  EXPECT_EQ(copy().reminder, kReminder);
  EXPECT_EQ(copy().microphone, kMicrophoneOnly);
  EXPECT_EQ(copy().system, kSystemOnly);
  EXPECT_EQ(copy().system_permission, kPermissionNote);
  EXPECT_EQ(copy().system_unsupported, kUnsupportedNote);
  EXPECT_EQ(copy().system_only_blocked, kBlockedNote);
  EXPECT_EQ(copy().title, "Before you record");
  EXPECT_EQ(copy().got_it, "Got it");
  EXPECT_EQ(copy().got_it_record_both, "Got it, record both sides");
  EXPECT_EQ(copy().got_it_start_anyway, "Got it, start anyway");
  EXPECT_EQ(copy().cancel, "Cancel");
}

// Each variant is made by editing the real document while keeping it well-formed JSON, so a
// refusal comes from the key and not from broken syntax.
TEST(ConsentCopy, AMissingOrRepeatedKeyIsRefusedAndAnUnknownOneSkipped) {
  const std::string document(meeting_consent_document());
  // Starts with the comma that ends the line before. Since "cancel" is the last key, erasing this
  // piece leaves no trailing comma, and a new line inserted in front of it needs only its own
  // leading comma.
  const std::string cancel_line = ",\n  \"cancel\": \"Cancel\"";
  ASSERT_NE(document.find(cancel_line), std::string::npos);

  std::string without_cancel = document;
  without_cancel.erase(without_cancel.find(cancel_line), cancel_line.size());
  auto missing = parse_meeting_consent_copy_document(without_cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with(kConsentCopyUnreadablePrefix)) << missing.error().message;
  EXPECT_NE(missing.error().message.find("cancel"), std::string::npos) << missing.error().message;

  std::string repeated = document;
  repeated.insert(repeated.find(cancel_line), ",\n  \"gotIt\": \"OK\"");
  auto twice = parse_meeting_consent_copy_document(repeated);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().message.starts_with(kConsentCopyUnreadablePrefix)) << twice.error().message;
  // The reader says where: the repeated key's line.
  EXPECT_NE(twice.error().message.find("line 22"), std::string::npos) << twice.error().message;

  std::string with_extra = document;
  // The value is a number although the known keys hold strings, so an unknown key is skipped
  // whatever its type, and "cancel" after it is still read.
  with_extra.insert(with_extra.find(cancel_line), ",\n  \"later\": 3");
  auto extra = parse_meeting_consent_copy_document(with_extra);
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  EXPECT_EQ(extra->cancel, "Cancel");
}

// The message is built from up to three paragraphs separated by blank lines: the reminder, what a
// single source leaves out, and a note on the permission. The buttons depend on the source alone.
TEST(ConsentCopy, TheMessageAndButtonsFollowTheSourceAndThePermission) {
  const std::string reminder(kReminder);
  const std::string both_sides_buttons = "Got it, record both sides|Got it, start anyway|Cancel";
  struct Case {
    std::string source;
    PermissionState permission;
    std::string message;
    // The labels in display order, joined with "|" so that one comparison covers text, order and
    // count.
    std::string buttons;
  };
  const std::string microphone = reminder + "\n\n" + std::string(kMicrophoneOnly);
  const std::string system = reminder + "\n\n" + std::string(kSystemOnly);
  // A permission not yet granted gets a different note for each source: with "both" the microphone
  // still records, so the note says the other side can join later, while with "system" nothing can
  // be recorded until access is allowed. An unsupported computer gets the same note in either
  // case.
  const Case cases[] = {
      {"both", PermissionState::Ready, reminder, "Got it|Cancel"},
      {"both", PermissionState::NotDetermined, reminder + "\n\n" + std::string(kPermissionNote), "Got it|Cancel"},
      {"both", PermissionState::Denied, reminder + "\n\n" + std::string(kPermissionNote), "Got it|Cancel"},
      {"both", PermissionState::Unsupported, reminder + "\n\n" + std::string(kUnsupportedNote), "Got it|Cancel"},
      // The microphone alone never needs system audio, whatever its permission.
      {"microphone", PermissionState::Ready, microphone, both_sides_buttons},
      {"microphone", PermissionState::NotDetermined, microphone, both_sides_buttons},
      {"microphone", PermissionState::Denied, microphone, both_sides_buttons},
      {"microphone", PermissionState::Unsupported, microphone, both_sides_buttons},
      {"system", PermissionState::Ready, system, both_sides_buttons},
      {"system", PermissionState::NotDetermined, system + "\n\n" + std::string(kBlockedNote), both_sides_buttons},
      {"system", PermissionState::Denied, system + "\n\n" + std::string(kBlockedNote), both_sides_buttons},
      {"system", PermissionState::Unsupported, system + "\n\n" + std::string(kUnsupportedNote), both_sides_buttons},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + std::string(permission_state_name(c.permission)));
    EXPECT_EQ(consent_message(copy(), c.source, c.permission), c.message);
    std::string buttons;
    for (const std::string& button : consent_buttons(copy(), c.source)) {
      buttons += (buttons.empty() ? "" : "|") + button;
    }
    EXPECT_EQ(buttons, c.buttons);
    if (c.source == "microphone") {
      // Checked on its own as well, so that it is the note itself that is absent for the
      // microphone, under each of the four permissions.
      EXPECT_EQ(consent_permission_note(copy(), c.source, c.permission), std::nullopt);
    }
  }
}

// An answer counts only if it is a label offered for that source, and Cancel or no answer at all
// chooses nothing.
TEST(ConsentCopy, EachButtonPicksItsSourceAndAnythingElseIsNoAnswer) {
  struct Case {
    std::string source;
    // Empty when no button was pressed.
    std::optional<std::string> answer;
    std::optional<std::string> chosen;
  };
  // "Got it, start anyway" keeps the stored source, so it gives "microphone" in one group and
  // "system" in the other, while "Got it, record both sides" switches either to "both". With
  // "both" stored, neither label is offered and both are refused. Labels must match exactly: a
  // lower-case first letter or a trailing space makes them unknown.
  const Case cases[] = {
      {"both", "Got it", "both"},
      {"both", "Cancel", std::nullopt},
      {"both", "Got it, record both sides", std::nullopt},
      {"both", "Got it, start anyway", std::nullopt},
      {"both", std::nullopt, std::nullopt},
      {"microphone", "Got it, record both sides", "both"},
      {"microphone", "Got it, start anyway", "microphone"},
      {"microphone", "Got it", std::nullopt},
      {"microphone", "Cancel", std::nullopt},
      {"microphone", "got it, start anyway", std::nullopt},
      {"microphone", std::nullopt, std::nullopt},
      {"system", "Got it, record both sides", "both"},
      {"system", "Got it, start anyway", "system"},
      {"system", "Got it", std::nullopt},
      {"system", "Got it, start anyway ", std::nullopt},
      {"system", "Cancel", std::nullopt},
      {"system", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " pressed " + c.answer.value_or("(nothing)"));
    EXPECT_EQ(consent_choice_source(copy(), c.source, c.answer), c.chosen);
  }
}

}  // namespace
}  // namespace murmlet
