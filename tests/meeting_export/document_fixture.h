#pragma once
// The meeting of the document export's golden files: notes that hold every construct the
// writers treat apart (nested and numbered lists, a table, raw HTML, a task, unsafe and safe
// links, an image, character references), a block transcript with a passage of each side and an
// untimed one, and one microphone gap between two passages.
#include <string>

#include "meetings/meeting_record.h"

namespace murmlet::testing {

inline constexpr std::string_view kGoldenNotes =
    "## Decisions\n"
    "\n"
    "- Ship the **beta** on Friday\n"
    "  - after the review\n"
    "- Keep the old importer\n"
    "\n"
    "3. Draft the notes\n"
    "4. Send them\n"
    "\n"
    "| Owner | Task |\n"
    "|---|:---:|\n"
    "| Ana | Docs |\n"
    "\n"
    "Markup <b>x</b> stays text.\n"
    "\n"
    "<script>alert(1)</script>\n"
    "\n"
    "- [x] Book the room\n"
    "\n"
    "Links: [run](javascript:run), [site](https://example.com/a?b=1&c=2) and ![chart](https://example.com/c.png).\n"
    "\n"
    "Q&amp;A with Ren&eacute;e.";

inline constexpr std::string_view kGoldenTranscript =
    "[0:30] Me: Hello <everyone>, thanks for joining.\n"
    "\n"
    "[1:45] Other speakers: Thanks & welcome.\n"
    "\n"
    "[1:50] Dana: I joined from the hall.\n"
    "\n"
    "Any closing words?";

inline MeetingRecord golden_meeting() {
  MeetingRecord record;
  record.detail.id = "golden";
  record.detail.title = "Q&A #3";
  record.detail.created_at = "2026-01-05T09:30:00Z";
  record.detail.duration_seconds = 90;
  record.detail.status = "ready";
  record.detail.source = "both";
  record.detail.has_transcript = true;
  record.detail.notes = std::string(kGoldenNotes);
  record.detail.transcript = std::string(kGoldenTranscript);
  record.detail.audio_outages = {AudioOutage{
      .source = "microphone", .start_seconds = 62, .end_seconds = 100, .reason = "The microphone was unplugged."}};
  record.outages_recorded = true;
  return record;
}

}  // namespace murmlet::testing
