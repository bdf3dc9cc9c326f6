#pragma once
// The recording reminder that the screen tab shows before the first meeting recording: its texts,
// read from a document compiled into the program, and the choices made from them (the message for
// the stored source and the system-audio permission, the buttons, and the source a pressed
// button picks).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/permission_state.h"
#include "base/result.h"

namespace murmlet {

// The end of a screen-tab start that records nothing and is no fault: the person cancelled,
// another reminder was open, or a dictation or recording overtook the start. A marker the front
// end recognises, not a sentence.
inline constexpr std::string_view kMeetingStartCancelled = "MEETING_START_CANCELLED";

inline constexpr std::string_view kConsentCopyUnreadablePrefix = "The recording reminder could not be read: ";

// The texts the core reads; the document holds more, which the front end shows.
struct MeetingConsentCopy {
  std::string reminder;
  std::string microphone;
  std::string system;
  std::string system_permission;
  std::string system_unsupported;
  std::string system_only_blocked;
  std::string title;
  std::string got_it;
  std::string got_it_record_both;
  std::string got_it_start_anyway;
  std::string cancel;
};

// The compiled-in document, byte for byte.
std::string_view meeting_consent_document();

// The compiled-in document's texts.
Result<MeetingConsentCopy> parse_meeting_consent_copy();
// The texts of `document`: keys it does not know are skipped; a missing or repeated key is
// refused with kConsentCopyUnreadablePrefix and the reader's text.
Result<MeetingConsentCopy> parse_meeting_consent_copy_document(std::string_view document);

// The note about system audio that ends the message, if one is due: none for the microphone
// alone or a granted permission; else the unsupported text, the system-only text, or the request
// for the permission.
std::optional<std::string> consent_permission_note(const MeetingConsentCopy& copy, std::string_view source,
                                                   PermissionState permission);

// The reminder's message for the stored source: the reminder, the source's own text for the
// microphone or the system alone, and the permission note, a blank line between each.
std::string consent_message(const MeetingConsentCopy& copy, std::string_view source, PermissionState permission);

// The buttons, in order: for both sources "Got it" and "Cancel"; for one source the choice of
// recording both sides, of starting anyway, and "Cancel".
std::vector<std::string> consent_buttons(const MeetingConsentCopy& copy, std::string_view source);

// The source the pressed button (its exact text) picks, or none for "Cancel", any other text and
// a dialog that ended without a button.
std::optional<std::string> consent_choice_source(const MeetingConsentCopy& copy, std::string_view source,
                                                 const std::optional<std::string>& answer);

}  // namespace murmlet
