/*
 * Decodes the reminder's texts from embedded JSON and builds the dialog from them. The parsed copy
 * is handed to the functions for the message, the buttons and the pressed button's meaning, which
 * keep no state of their own. Because an answer is recognised by its label, the same copy and
 * source must be used to make the buttons and to interpret the answer.
 */
#include "meetings/consent_copy.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

namespace {

// The reminder's own wording, where a person reads of system audio this computer cannot record
// in this platform's words; the ten texts the core does not read are the front end's.
constexpr std::string_view kConsentDocument = R"json({
  "reminder": "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law requires it.",
  "microphone": "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording.",
  "system": "Only sound from this computer will be recorded. Your own voice won't be in the recording.",
  "systemPermission": "Murmlet needs your permission to record system audio. If you allow it after the meeting starts, the other side is recorded from then on.",
  "systemUnsupported": "Recording system audio is not supported on this computer.",
  "systemOnlyBlocked": "Nothing from this computer can be recorded until you allow system audio.",
  "title": "Before you record",
  "microphoneTitle": "Record only your microphone?",
  "systemTitle": "Record only this computer's sound?",
  "systemOffTitle": "System audio is off",
  "fix": "Fix system audio",
  "recordBoth": "Record both sides",
  "recordMicrophone": "Record microphone only",
  "recordSystem": "Record system audio only",
  "recordingPermission": "System audio is off. Other people on the call aren't being recorded.",
  "recordingUnsupported": "Only your microphone is being recorded. System audio is not supported on this computer.",
  "allow": "Allow system audio",
  "gotIt": "Got it",
  "gotItRecordBoth": "Got it, record both sides",
  "gotItStartAnyway": "Got it, start anyway",
  "cancel": "Cancel"
}
)json";

// Gives syntax errors and missing or mistyped members the same prefix, so callers see one form of
// message.
Error unreadable(std::string_view reason) {
  return Error{std::string(kConsentCopyUnreadablePrefix) + std::string(reason)};
}

}  // namespace

std::string_view meeting_consent_document() { return kConsentDocument; }

Result<MeetingConsentCopy> parse_meeting_consent_copy() {
  return parse_meeting_consent_copy_document(kConsentDocument);
}

Result<MeetingConsentCopy> parse_meeting_consent_copy_document(std::string_view document) {
  // Repeated keys are refused here, while the text is parsed, so the failure carries a line and
  // column.
  auto parsed = json::parse_document(document, json::DuplicateKeys::Refuse);
  if (!parsed) {
    return std::unexpected(unreadable(
        fmt::format("{} at line {} column {}", parsed.error().reason, parsed.error().line, parsed.error().column)));
  }
  MeetingConsentCopy copy;
  // The results of the single reads are not looked at; `copy` may be used only after finish()
  // below has reported no error.
  json::ObjectReader reader(*parsed);
  reader.required("reminder", copy.reminder);
  reader.required("microphone", copy.microphone);
  reader.required("system", copy.system);
  reader.required("systemPermission", copy.system_permission);
  reader.required("systemUnsupported", copy.system_unsupported);
  reader.required("systemOnlyBlocked", copy.system_only_blocked);
  reader.required("title", copy.title);
  reader.required("gotIt", copy.got_it);
  reader.required("gotItRecordBoth", copy.got_it_record_both);
  reader.required("gotItStartAnyway", copy.got_it_start_anyway);
  reader.required("cancel", copy.cancel);
  // Unknown members must be skipped, since the embedded document also holds keys such as "fix" and
  // "allow" that are not read here.
  if (auto error = reader.finish(json::UnknownMembers::Skip))
    return std::unexpected(unreadable(json::describe(*error)));
  return copy;
}

std::optional<std::string> consent_permission_note(const MeetingConsentCopy& copy, std::string_view source,
                                                   PermissionState permission) {
  // The order of these tests matters. A microphone-only source needs no system audio, so it leaves
  // before the permission counts, and an unsupported computer is reported before any text that
  // asks for permission.
  if (source == "microphone" || permission == PermissionState::Ready) return std::nullopt;
  if (permission == PermissionState::Unsupported) return copy.system_unsupported;
  if (source == "system") return copy.system_only_blocked;
  // Reached for "both" and for any source other than the two named above.
  return copy.system_permission;
}

std::string consent_message(const MeetingConsentCopy& copy, std::string_view source, PermissionState permission) {
  // For "system" on an unsupported computer the message has three paragraphs: the reminder, the
  // system text and the unsupported note. For "both" with permission ready it is the reminder
  // alone.
  std::string message = copy.reminder;
  if (source == "microphone") message += "\n\n" + copy.microphone;
  if (source == "system") message += "\n\n" + copy.system;
  if (std::optional<std::string> note = consent_permission_note(copy, source, permission)) message += "\n\n" + *note;
  return message;
}

std::vector<std::string> consent_buttons(const MeetingConsentCopy& copy, std::string_view source) {
  if (source == "both") return {copy.got_it, copy.cancel};
  // Any source other than "both" gets these three, with recording both sides offered first.
  return {copy.got_it_record_both, copy.got_it_start_anyway, copy.cancel};
}

// Compares the answer with the labels that consent_buttons offers for the same source. A label
// belonging to the other set picks nothing: "Got it" counts only when the source is "both".
std::optional<std::string> consent_choice_source(const MeetingConsentCopy& copy, std::string_view source,
                                                 const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  if (source == "both") {
    if (*answer == copy.got_it) return std::string("both");
    return std::nullopt;
  }
  // Switches a one-sided source to "both" for this answer; starting anyway hands back the source
  // exactly as it was passed in.
  if (*answer == copy.got_it_record_both) return std::string("both");
  if (*answer == copy.got_it_start_anyway) return std::string(source);
  return std::nullopt;
}

}  // namespace murmlet
