#pragma once
// Export of a meeting as a document outside the library: plain text, Markdown, one
// self-contained HTML page or an A4 PDF, each with the title, the creation time, the notes and the recognized
// or cleaned transcript with its audio gaps marked; "wav" and "audio" hand the export to the
// audio copy. Nothing is written back to the meeting, and no meeting operation is taken, so an
// export runs beside whatever else works on the meeting.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"

namespace murmlet {

// Writes meeting `id` to `path`, unchanged, as `format`; `transcript_version` is "recognized"
// (also when absent) or "cleaned".
Result<void> run_meeting_export(const MeetingLibraryContext& meetings, std::string_view id, std::string_view path,
                                std::string_view format, std::optional<std::string_view> transcript_version);

// The meeting as every document shows it: the transcript with a marker line for each audio gap,
// put before the first passage whose time code reaches it.
MeetingDetail build_export_view(const MeetingDetail& detail);

// "[Audio missing 1:02–1:40] " or "[Transcription missing around 1:15] ", then the reason.
std::string format_outage_marker(const AudioOutage& outage);

// The bytes of a "text", "markdown" or "html" document of the view.
Result<std::string> render_meeting_document(const MeetingDetail& view, std::string_view format);

// The transcript section of the plain-text (`markdown` false) or Markdown document.
std::string render_transcript_for_export(std::string_view text, bool markdown);

}  // namespace murmlet
