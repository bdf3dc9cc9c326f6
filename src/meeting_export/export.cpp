/*
 * Turns one meeting into a document and saves it under the path the caller gives, or hands the
 * whole job to the audio copy when the format is wav or audio. A document export loads the record,
 * picks the transcript, checks the destination, renders in memory and only then writes, so a
 * refusal or a failed rendering leaves the destination untouched. The text, Markdown and HTML
 * writers expect a view from build_export_view, where the gap markers are already part of the
 * transcript; the PDF writer takes the plain detail instead.
 */
#include "meeting_export/export.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "meeting_export/audio_export.h"
#include "meeting_export/html_page.h"
#include "meeting_export/notes_markdown.h"
#include "meeting_export/pdf.h"
#include "meetings/transcript_passages.h"
#include "meetings/transcript_text.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChooseVersion = "Choose the cleaned or recognized transcript.";
constexpr std::string_view kCleanFirst = "Clean this meeting before exporting its cleaned transcript.";
constexpr std::string_view kChooseFormat = "Choose text, markdown, html, or pdf export.";
constexpr std::string_view kOriginalMedia =
    "The export destination is original meeting media. Choose a different filename.";

// Blank lines go between parts only, and an empty list gives an empty string. An empty part still
// gets its separators.
std::string join_blocks(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Flattens the parsed notes: a paragraph becomes its pieces run together, so bold is lost, and a
// table becomes one line per row. Rows of a, b and 1, 2 give "a | b" and below it "1 | 2".
std::string notes_as_text(std::string_view notes) {
  auto concatenated = [](const std::vector<NotesPiece>& pieces) {
    std::string out;
    for (const NotesPiece& piece : pieces) out += piece.text;
    return out;
  };
  std::vector<std::string> blocks;
  for (const NotesBlock& block : notes_to_blocks(notes)) {
    if (const auto* paragraph = std::get_if<NotesParagraph>(&block)) {
      blocks.push_back(concatenated(paragraph->pieces));
      continue;
    }
    std::string table;
    for (const auto& row : std::get<NotesTable>(block).rows) {
      if (!table.empty()) table += "\n";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) table += " | ";
        table += concatenated(row[i]);
      }
    }
    blocks.push_back(std::move(table));
  }
  return join_blocks(blocks);
}

std::string render_text_document(const MeetingDetail& view) {
  return view.title + "\n" + view.created_at + "\n\nNOTES\n" + std::string(kExportNotesNotice) + "\n\n" +
         notes_as_text(view.notes) + "\n\nTRANSCRIPT\n" + render_transcript_for_export(view.transcript, false) + "\n";
}

// Title and time are escaped as plain text, while the notes keep their Markdown apart from the
// ranges that notes_markdown_for_export replaces.
std::string render_markdown_document(const MeetingDetail& view) {
  return "# " + escape_markdown(view.title) + "\n\n" + escape_markdown(view.created_at) + "\n\n## Notes\n\n" +
         std::string(kExportNotesNotice) + "\n\n" + notes_markdown_for_export(view.notes) + "\n\n## Transcript\n\n" +
         render_transcript_for_export(view.transcript, true) + "\n";
}

// Step 6: an existing destination may not be one of the media the meeting was made from. Both
// sides are compared in canonical form; a recorded path that no longer resolves cannot be it.
Result<void> refuse_original_media(const MeetingRecord& record, const fs::path& destination) {
  if (!platform::exists_following_links(destination)) return ok();
  fs::path resolved = MURMLET_TRY(resolve_export_destination(destination));
  for (const auto* media :
       {&record.legacy_audio, &record.legacy_microphone_audio, &record.legacy_system_audio, &record.source_media}) {
    if (!*media) continue;
    auto canonical = platform::canonical_path(**media);
    if (canonical && *canonical == resolved) return fail(std::string(kOriginalMedia));
  }
  return ok();
}

}  // namespace

Result<void> run_meeting_export(const MeetingLibraryContext& meetings, std::string_view id, std::string_view path,
                                std::string_view format, std::optional<std::string_view> transcript_version) {
  fs::path destination{std::string(path)};
  // The audio copy has its own checks and ignores the transcript version. It takes no media
  // busy token here, as the copy reads a finished track through a verified temporary file.
  if (format == "wav" || format == "audio") {
    MURMLET_TRY(export_meeting_audio_file(meetings, id, destination));
    return ok();
  }
  MeetingRecord loaded = MURMLET_TRY(load_meeting_record(meetings, id));
  MeetingDetail detail = std::move(loaded.detail);
  // The choice ends up in detail.transcript, so the code below reads one field for either version.
  // A meeting without a cleaned transcript is refused, not exported with the recognized one.
  std::string_view version = transcript_version.value_or("recognized");
  if (version == "cleaned") {
    if (!detail.cleaned_transcript) return fail(std::string(kCleanFirst));
    detail.transcript = *detail.cleaned_transcript;
  } else if (version != "recognized") {
    return fail(std::string(kChooseVersion));
  }
  MURMLET_TRY(check_export_destination(meetings.store, destination));
  MeetingRecord current;
  {
    // Read again under the store lock for current media paths; the exported text still comes from
    // the first load. The inner scope ends the guard before rendering and saving.
    auto guard = MURMLET_TRY(lock_data_store(meetings.store));
    current = MURMLET_TRY(read_meeting_record(meetings.store, id));
  }
  MURMLET_TRY(refuse_original_media(current, destination));
  // Both renderings start from the export view; the PDF builds it itself.
  std::string bytes = format == "pdf" ? MURMLET_TRY(render_meeting_pdf(detail))
                                      : MURMLET_TRY(render_meeting_document(build_export_view(detail), format));
  // An unknown format has already failed in render_meeting_document, so no file is written for it.
  return save_file_atomically(destination, bytes);
}

// Merges the outages, sorted by start, into the passages in one pass; next is the first outage not
// yet placed. With gaps at 62 and 200 seconds and passages at 0:30 and 1:10, the first marker goes
// before the passage at 1:10, as 62 <= 70, and the second goes to the end.
MeetingDetail build_export_view(const MeetingDetail& detail) {
  if (detail.audio_outages.empty()) return detail;
  std::vector<AudioOutage> outages = detail.audio_outages;
  std::stable_sort(outages.begin(), outages.end(),
                   [](const AudioOutage& a, const AudioOutage& b) { return a.start_seconds < b.start_seconds; });
  std::vector<std::string> pieces;
  std::size_t next = 0;
  if (auto passages = read_transcript_passages(detail.transcript)) {
    for (const TranscriptPassage& passage : *passages) {
      // A passage without a usable time code leaves this empty and draws no marker; waiting
      // outages move on to a later passage or to the end.
      std::optional<std::uint64_t> seconds;
      if (passage.timecode) seconds = parse_timecode(*passage.timecode);
      while (seconds && next < outages.size() && outages[next].start_seconds <= static_cast<double>(*seconds)) {
        pieces.push_back(format_outage_marker(outages[next++]));
      }
      pieces.push_back(render_passage_line(passage));
    }
  } else if (!detail.transcript.empty()) {
    // Text that does not split into passages stays whole, and the markers follow it.
    pieces.push_back(detail.transcript);
  }
  while (next < outages.size()) pieces.push_back(format_outage_marker(outages[next++]));
  MeetingDetail view = detail;
  view.transcript = join_blocks(pieces);
  return view;
}

std::string format_outage_marker(const AudioOutage& outage) {
  std::string label = outage.source == outage_source::kRecognition ? "Transcription missing" : "Audio missing";
  std::string start = format_timecode(outage.start_seconds);
  // A gap whose ends are equal has no length to show, so it reads "around" a single time code. The
  // bytes E2 80 93 are an en dash in UTF-8.
  if (outage.end_seconds != outage.start_seconds) {
    return "[" + label + " " + start + "\xE2\x80\x93" + format_timecode(outage.end_seconds) + "] " + outage.reason;
  }
  return "[" + label + " around " + start + "] " + outage.reason;
}

Result<std::string> render_meeting_document(const MeetingDetail& view, std::string_view format) {
  if (format == "text") return render_text_document(view);
  if (format == "markdown") return render_markdown_document(view);
  if (format == "html") return render_html_page(view);
  return fail(std::string(kChooseFormat));
}

std::string render_transcript_for_export(std::string_view text, bool markdown) {
  auto passages = read_transcript_passages(text);
  if (!passages) return markdown ? escape_markdown(text) : std::string(text);
  std::vector<std::string> blocks;
  blocks.reserve(passages->size());
  for (const TranscriptPassage& passage : *passages) {
    if (!markdown) {
      blocks.push_back(render_passage_line(passage));
    } else if (passage.label == "Transcript") {
      // The label "Transcript" is not printed as a speaker; only the time code, if there is one,
      // stands above the text.
      blocks.push_back((passage.timecode ? *passage.timecode + "\n" : std::string()) + escape_markdown(passage.text));
    } else {
      std::string block = "**" + escape_markdown(passage.label) + "**";
      if (passage.timecode) block += " \xC2\xB7 " + *passage.timecode;
      blocks.push_back(block + "\n" + escape_markdown(passage.text));
    }
  }
  return join_blocks(blocks);
}

}  // namespace murmlet
