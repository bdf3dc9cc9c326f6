/*
 * Lists, edits and deletes the meetings kept as JSON records in the data folder, with their audio
 * and recognition history beside them. The editing functions share one pattern: take the data
 * store lock, read the record, refuse a busy status, change the copy in memory and write it back,
 * so a refused edit leaves the file as it was. Counting and renaming speakers parse the labels out
 * of the transcript lines through labelled_line, while switching labels on or off rebuilds the
 * text from the saved recognition. Deletion takes the audio, then the history, then the record, so
 * one that stops midway can be repeated.
 */
#include "meetings/library.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/text_utf8.h"
#include "meetings/meeting_operations.h"
#include "meetings/transcript_text.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEditWhileBusy = "Finish or cancel the current meeting operation before editing.";
constexpr std::size_t kSpeakerLabelMaxBytes = 64;
// Kept below kSpeakerLabelMaxBytes, so that a line renamed to the longest allowed name is still
// recognised as labelled.
constexpr std::size_t kSpeakerNameMaxBytes = 48;

// A record file the listing could not read, with what the reader said.
struct UnreadableMeetingFile {
  UnlistedMeetingFile key;
  std::string message;
};

// Name, size and modification time together, so a file that is changed but still unreadable counts
// as a new one and is told again. What cannot be read becomes 0; the key is made in any case.
UnlistedMeetingFile unlisted_file_key(const fs::directory_entry& entry) {
  std::error_code ignored;
  std::uintmax_t size = entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0;
  // file_size answers the largest possible value on an error, which must not get into the key.
  if (ignored) size = 0;
  std::error_code time_error;
  auto modified = fs::last_write_time(entry.path(), time_error);
  std::int64_t ticks = time_error ? 0 : static_cast<std::int64_t>(modified.time_since_epoch().count());
  return {entry.path().filename().native(), size, ticks};
}

// Tells each unreadable file once per run: a line on the standard error and one message.
std::vector<std::string> report_unlisted_files(const MeetingLibraryContext& meetings,
                                               std::vector<UnreadableMeetingFile> files) {
  std::vector<std::string> messages;
  // A context without the record of told files gets no messages at all.
  if (files.empty() || !meetings.unlisted_reported) return messages;
  auto reported = lock(*meetings.unlisted_reported);
  // A broken record of what was told tells nothing rather than repeat it on every reload.
  if (!reported) return messages;
  for (UnreadableMeetingFile& file : files) {
    // insert answers false for a key that is already there: this file was told before.
    if (!(*reported)->insert(file.key).second) continue;
    std::string line = "Murmlet left the meeting file " + lossy_utf8(std::get<0>(file.key)) +
                       " out of the library: " + file.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    messages.push_back(std::string(kUnlistedMeetingPrefix) + file.message);
  }
  return messages;
}

// Larger created_at first; equal times fall back to the id, so the order does not depend on how
// the folder was read.
bool listed_before(const MeetingSummary& a, const MeetingSummary& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;
}

// ---- Labelled lines -----------------------------------------------------------------------

// A "[digits and colons] label: text" line: where its "]" stands and its label.
struct LabelledLine {
  std::size_t bracket_end = 0;  // the offset of "]"
  std::size_t colon = 0;        // the offset of the first ":" after it
  std::string_view label;
};

// For "[00:12] Speaker 1: hello" the bracket ends at offset 6, the colon is at 17 and the label is
// "Speaker 1". The label is a view into `line` and lives no longer than its text.
std::optional<LabelledLine> labelled_line(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  std::size_t end = 1;
  while (end < line.size() && (is_ascii_digit(line[end]) || line[end] == ':')) ++end;
  // Refuses "[]", a bracket that is never closed and one with other characters in it, such as
  // "[note]".
  if (end == 1 || end >= line.size() || line[end] != ']') return std::nullopt;
  // Searched after the bracket, since the time itself contains colons.
  std::size_t colon = line.find(':', end + 1);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view label = trim_unicode_white_space(line.substr(end + 1, colon - end - 1));
  // The length limit keeps a long sentence that happens to contain a colon from passing as a
  // label. It counts bytes, not characters.
  if (label.empty() || label.size() > kSpeakerLabelMaxBytes) return std::nullopt;
  return LabelledLine{end, colon, label};
}

// Keeps empty lines, including the one after a final line feed: "a\n" gives "a" and "", and an
// empty text gives one empty line. Joining the lines with line feeds therefore restores the text
// exactly.
std::vector<std::string_view> transcript_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t feed = text.find('\n', start);
    lines.push_back(text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

struct RenamedText {
  std::string text;
  // Lines whose label was replaced; 0 tells the caller that nobody had that label.
  std::size_t rewritten = 0;
};

// With `from` "Speaker 1" and `to` "Anna", "[00:12] Speaker 1: hello" becomes "[00:12] Anna:
// hello". The same words inside the spoken text are left alone.
RenamedText rename_label_lines(std::string_view text, std::string_view from, std::string_view to) {
  RenamedText renamed;
  bool first = true;
  for (std::string_view line : transcript_lines(text)) {
    if (!first) renamed.text += '\n';
    first = false;
    auto labelled = labelled_line(line);
    // An exact comparison against the trimmed label, so letter case counts and a `from` with
    // spaces around it matches nothing.
    if (labelled && labelled->label == from) {
      renamed.text += line.substr(0, labelled->bracket_end);
      // Writes one space after the bracket, whatever white space stood there before.
      renamed.text += "] ";
      renamed.text += to;
      // Starts at the colon itself, so the colon and the text after it are carried over unchanged.
      renamed.text += line.substr(labelled->colon);
      ++renamed.rewritten;
    } else {
      renamed.text += line;
    }
  }
  return renamed;
}

Result<void> validate_speaker_name(std::string_view name) {
  // A colon in a name would end the label early when the line is parsed again: "Dr: Who" would
  // come back as "Dr".
  bool valid = !name.empty() && name.size() <= kSpeakerNameMaxBytes && !has_control_character(name) &&
               name.find_first_of(":[]") == std::string_view::npos;
  if (!valid) return fail("Speaker names must be 1\u201348 bytes without colons, brackets or control characters.");
  return ok();
}

// The words of a text, split at Unicode white space.
std::vector<std::string_view> text_words(std::string_view text) {
  // The words are views into `text`, which must outlive them. Runs of white space give no empty
  // words, so " ab  c" yields "ab" and "c".
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  std::size_t word_start = std::string_view::npos;
  while (offset < text.size()) {
    Utf8Char c = decode_utf8_char(text, offset);
    if (is_unicode_white_space(c.value)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, offset - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = offset;
    }
    offset += c.length;
  }
  // A word that runs to the end of the text has no white space behind it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// The recognition a meeting's transcript was rendered from, as its history folder keeps it.
Result<RecognitionResult> read_saved_recognition(const DataStore& store, const MeetingRecord& record) {
  // Without this name there is nothing to rebuild a transcript from.
  if (!record.recognition_file) {
    return fail("This meeting has no saved speaker labels. Transcribe it again first.");
  }
  fs::path path = data_root(store) / "meetings" / (record.detail.id + ".asr") / *record.recognition_file;
  json::Value file = MURMLET_TRY(read_confined_data_file(store, path));
  const json::Value* text = nullptr;
  if (file.is_object()) {
    auto guarded = file.find("guarded");
    // "guarded" wins over "raw" whenever the key is present. If it is there but is no string, the
    // read fails below and does not fall back to "raw".
    text = guarded != file.end() ? &*guarded : (file.contains("raw") ? &file["raw"] : nullptr);
  }
  if (text == nullptr || !text->is_string()) return fail("Cannot read saved recognition text.");
  json::Value segments;  // a missing key reads as null, which is no list
  if (file.contains("segments")) segments = file["segments"];
  auto decoded = json::decode_array(segments, decode_segment);
  if (!decoded) return fail("Cannot read saved speaker labels: " + json::describe(decoded.error()));
  RecognitionResult result;
  result.text = text->get<std::string>();
  result.segments = std::move(*decoded);
  return result;
}

SpeakerLabels speaker_labels_of(bool enabled) { return enabled ? SpeakerLabels::Enabled : SpeakerLabels::Disabled; }

// A path that is already gone is no error, since fs::remove then just answers false.
std::error_code remove_one_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  return error;
}

}  // namespace

// Compares the exact status text; a status outside this list counts as not busy and so allows
// edits.
bool is_busy_meeting_status(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kBusy = {
      meeting_status::kRecording,    meeting_status::kImporting,       meeting_status::kFinalizing,
      meeting_status::kTranscribing, meeting_status::kProcessingNotes, meeting_status::kGeneratingTitle};
  return std::ranges::find(kBusy, status) != kBusy.end();
}

Result<std::vector<std::string>> list_meeting_ids(const DataStore& store, MeetingIdListing listing) {
  std::error_code error;
  fs::directory_iterator it(data_root(store) / "meetings", error);
  if (error) return fail("Cannot list meetings: " + error.message());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("Cannot inspect meeting: " + error.message());
    const fs::path& path = it->path();
    // The recognition folders and the audio lie in the same folder and are passed over here.
    if (path.extension() != ".json") continue;
    std::string stem = path.stem().native();
    if (!is_valid_utf8(stem)) {
      // The caller chooses whether one undecodable name is passed over or fails the whole listing.
      if (listing.skip_invalid_names) continue;
      return fail("A meeting filename is invalid.");
    }
    ids.push_back(std::move(stem));
    // Tested after the id is added, so a library exactly at the limit passes and the next record
    // fails.
    if (listing.capped && ids.size() > kMeetingLibraryMaxRecords) {
      return fail("The meeting library exceeds the 20,000-record limit.");
    }
  }
  // An iterator that fails while advancing becomes the end iterator, so a broken scan leaves the
  // loop like a finished one. Without this check a partial list would pass as complete.
  if (error) return fail("Cannot inspect meeting: " + error.message());
  std::ranges::sort(ids);
  return ids;
}

// A record that cannot be read costs its own row, not the listing; it is collected and told
// afterwards. Errors of the folder itself and too many records do fail the call.
Result<MeetingListing> list_meetings(const MeetingLibraryContext& meetings) {
  const DataStore& store = meetings.store;
  MeetingListing listing;
  std::vector<UnreadableMeetingFile> unreadable;
  {
    // Held for the scan alone: the block ends before the sorting and reporting, so writing to the
    // standard error does not keep others waiting for the store.
    auto held = MURMLET_TRY(lock_data_store(store));
    std::error_code error;
    fs::directory_iterator it(data_root(store) / "meetings", error);
    if (error) return fail("Cannot list meetings: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return fail("Cannot inspect meeting: " + error.message());
      const fs::path& path = it->path();
      if (path.extension() != ".json") continue;
      std::string stem = path.stem().native();
      if (!is_valid_utf8(stem)) {
        unreadable.push_back({unlisted_file_key(*it), "A meeting filename is invalid."});
        continue;
      }
      auto record = read_meeting_record(store, stem);
      if (!record) {
        unreadable.push_back({unlisted_file_key(*it), record.error().message});
        continue;
      }
      const MeetingDetail& d = record->detail;
      listing.rows.push_back(
          MeetingSummary{d.id, d.title, d.created_at, d.duration_seconds, d.status, d.has_audio, d.has_transcript});
      // Counts readable records only, as the unreadable ones never become rows.
      if (listing.rows.size() > kMeetingLibraryMaxRecords) {
        return fail("The meeting library exceeds the 20,000-record limit.");
      }
    }
    if (error) return fail("Cannot inspect meeting: " + error.message());
  }
  std::ranges::stable_sort(listing.rows, listed_before);
  listing.unlisted_messages = report_unlisted_files(meetings, std::move(unreadable));
  return listing;
}

json::Record write_meeting_summary_json(const MeetingSummary& summary) {
  json::Record value;
  value["id"] = summary.id;
  value["title"] = summary.title;
  value["createdAt"] = summary.created_at;
  value["durationSeconds"] = summary.duration_seconds;
  value["status"] = summary.status;
  value["hasAudio"] = summary.has_audio;
  value["hasTranscript"] = summary.has_transcript;
  return value;
}

json::Record write_meeting_detail_json(const MeetingDetail& detail) { return meeting_detail_to_json(detail); }

Result<MeetingDetail> save_meeting(const MeetingLibraryContext& meetings, std::string_view id,
                                   const MeetingEdit& edit) {
  // The limits are checked before the lock is taken, so an oversized edit fails without waiting
  // for the store.
  MURMLET_TRY_VOID(validate_meeting_title(edit.title));
  MURMLET_TRY_VOID(check_text_limit(edit.transcript, "Transcript"));
  MURMLET_TRY_VOID(check_text_limit(edit.notes, "Notes"));
  if (edit.cleaned_transcript) MURMLET_TRY_VOID(check_text_limit(*edit.cleaned_transcript, "Cleaned transcript"));

  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  // A running operation works on this meeting too, so an edit in between could be lost or
  // overwrite its result.
  if (is_busy_meeting_status(detail.status)) return fail(std::string(kEditWhileBusy));
  std::string_view title = trim_unicode_white_space(edit.title);
  // Compared after trimming, so spaces around an unchanged title do not mark it as edited by the
  // user.
  if (title != detail.title) {
    detail.title = std::string(title);
    record.title_user_edited = true;
  }
  detail.transcript = edit.transcript;
  detail.notes = edit.notes;
  // An edit without a cleaned transcript keeps the saved one; it does not clear it.
  if (edit.cleaned_transcript) detail.cleaned_transcript = edit.cleaned_transcript;
  detail.has_transcript = !is_unicode_blank(detail.transcript);
  // Worked out from the record as edited, so it has to follow the changes above.
  detail.status = std::string(meeting_status_name(record));
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return std::move(record.detail);
}

Result<void> delete_meeting(const MeetingLibraryContext& meetings, std::string_view id) {
  return library_detail::delete_meeting(meetings, id, remove_one_file);
}

namespace library_detail {

// Takes the removal call as a parameter, so a caller can put in one that fails at a chosen file.
// `operations` and `counter` of the context are dereferenced unchecked and must be set.
Result<void> delete_meeting(const MeetingLibraryContext& meetings, std::string_view id, const RemoveFile& remove) {
  // Asked for before the store lock is taken, so an operation that needs the store to wind down is
  // not blocked by this call.
  MURMLET_TRY_VOID(cancel_meeting_operation(meetings, id));
  const DataStore& store = meetings.store;
  auto held = MURMLET_TRY(lock_data_store(store));
  // The content is not used: a meeting whose record is missing or unreadable fails here, before a
  // file is touched.
  MURMLET_TRY_VOID(read_meeting_record(store, id));
  {
    // Taken while the store lock is held; code that needs both must keep this order to avoid a
    // deadlock.
    auto table = lock(*meetings.operations);
    if (!table) return fail("Meeting operation lock failed.");
    // An operation still in the table may have the audio open or write the record again, so
    // nothing is removed until it has left.
    if ((*table)->contains(std::string(id))) {
      return fail("The meeting is still stopping. Delete it again after the operation finishes.");
    }
  }

  const fs::path folder = data_root(store) / "meetings";
  const std::string name(id);
  for (const char* suffix : {".wav", ".mic.wav", ".system.wav", ".import.wav"}) {
    fs::path path = folder / (name + suffix);
    MURMLET_TRY_VOID(confine_data_path(store, path));
    std::error_code status_error;
    // symlink_status does not follow links, so a link under one of these names is left alone. A
    // missing file is passed over as well, which is usual because few meetings have all four.
    if (!fs::is_regular_file(fs::symlink_status(path, status_error))) continue;
    if (std::error_code error = remove(path)) return fail("Cannot remove owned meeting audio: " + error.message());
  }

  const fs::path history = folder / (name + ".asr");
  std::error_code history_error;
  // A link in place of the history folder is not followed, so the files of another folder are not
  // deleted through it.
  if (fs::is_directory(fs::symlink_status(history, history_error))) {
    // Collected first and removed afterwards, because it is unspecified whether a directory
    // iterator notices changes made during the scan.
    std::vector<fs::path> recognition_files;
    std::error_code error;
    fs::directory_iterator it(history, error);
    if (error) return fail("Cannot inspect transcript history: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return fail("Cannot inspect transcript history: " + error.message());
      std::error_code entry_error;
      fs::file_status status = it->symlink_status(entry_error);
      if (entry_error) return fail("Cannot inspect transcript history: " + entry_error.message());
      // Other entries are not removed. They keep the folder from being empty, so removing it fails
      // below and the record stays.
      if (it->path().extension() == ".json" && fs::is_regular_file(status)) recognition_files.push_back(it->path());
    }
    if (error) return fail("Cannot inspect transcript history: " + error.message());
    // A fixed order, so that a repeated delete goes through the files in the same way.
    std::ranges::sort(recognition_files);
    for (const fs::path& file : recognition_files) {
      if (std::error_code removed = remove(file)) return fail("Cannot remove transcript history: " + removed.message());
    }
    if (std::error_code removed = remove(history)) {
      return fail("Cannot remove transcript history directory: " + removed.message());
    }
  }

  // The record goes last: after any earlier failure the meeting is still listed and can be deleted
  // again.
  if (std::error_code removed = remove(folder / (name + ".json"))) {
    return fail("Cannot remove the meeting record: " + removed.message());
  }
  // Reached only when the record's removal reported no error, so a failed delete does not count.
  meetings.counter->fetch_add(1);
  return ok();
}

}  // namespace library_detail

// Speakers come in the order of their first line. Lines labelled A, B, A give A with 2 passages
// and B with 1; lines without a label are not counted.
std::vector<SpeakerPassages> count_speaker_passages(std::string_view transcript) {
  std::vector<SpeakerPassages> speakers;
  for (std::string_view line : transcript_lines(transcript)) {
    auto labelled = labelled_line(line);
    if (!labelled) continue;
    auto known = std::ranges::find(speakers, labelled->label, &SpeakerPassages::label);
    if (known == speakers.end()) {
      speakers.push_back(SpeakerPassages{std::string(labelled->label), 1});
    } else {
      ++known->passages;
    }
  }
  return speakers;
}

Result<std::vector<SpeakerPassages>> meeting_speakers(const MeetingLibraryContext& meetings, std::string_view id) {
  MeetingRecord record = MURMLET_TRY(load_meeting_record(meetings, id));
  return count_speaker_passages(record.detail.transcript);
}

json::Record write_speaker_passages_json(const std::vector<SpeakerPassages>& speakers) {
  json::Record list = json::Record::array();
  for (const SpeakerPassages& speaker : speakers) {
    json::Record row;
    row["label"] = speaker.label;
    row["passages"] = speaker.passages;
    list.push_back(std::move(row));
  }
  return list;
}

Result<MeetingDetail> rename_meeting_speaker(const MeetingLibraryContext& meetings, std::string_view id,
                                             std::string_view from, std::string_view to) {
  // The trimmed name is what gets checked and written, so spaces around it do not count toward the
  // 48 bytes.
  std::string_view name = trim_unicode_white_space(to);
  MURMLET_TRY_VOID(validate_speaker_name(name));

  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  if (is_busy_meeting_status(detail.status)) return fail(std::string(kEditWhileBusy));

  // A name that another speaker already has merges the two: their lines can no longer be told
  // apart by label.
  RenamedText renamed = rename_label_lines(detail.transcript, from, name);
  // Decided by the main transcript alone; a cleaned transcript without this label is no failure.
  if (renamed.rewritten == 0) {
    std::vector<SpeakerPassages> labels = count_speaker_passages(detail.transcript);
    if (labels.empty()) return fail("This transcript has no speaker labels.");
    std::string listed;
    for (const SpeakerPassages& label : labels) {
      if (!listed.empty()) listed += ", ";
      listed += label.label;
    }
    return fail("No passages are labeled \u201c" + std::string(from) + "\u201d. Labels: " + listed + ".");
  }
  // A longer name makes each renamed line longer, so a text that was within the limit may now
  // exceed it.
  MURMLET_TRY_VOID(check_text_limit(renamed.text, "Transcript"));
  detail.transcript = std::move(renamed.text);
  if (detail.cleaned_transcript) {
    detail.cleaned_transcript = rename_label_lines(*detail.cleaned_transcript, from, name).text;
  }
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return std::move(record.detail);
}

// Rebuilding discards edits made by hand, so without `confirmed` the call refuses when it finds
// any. Errors leave the saved record unchanged.
Result<MeetingDetail> set_meeting_speaker_labels(const MeetingLibraryContext& meetings, std::string_view id,
                                                 bool enabled, bool confirmed) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  if (is_busy_meeting_status(detail.status)) return fail("Finish or cancel the current meeting operation first.");
  // Nothing to change, so this succeeds without a write and even without a saved recognition.
  if (enabled == detail.speaker_labels) return std::move(record.detail);

  RecognitionResult saved = MURMLET_TRY(read_saved_recognition(meetings.store, record));
  // Applies to switching off as well as on.
  if (count_numbered_speakers(saved.segments) < 2) return fail("Speaker labels need at least two detected voices.");
  if (!confirmed) {
    // Rendered with the setting in force now: this is how the transcript would read if nobody had
    // edited it.
    const std::string current = speaker_labeled_text(saved, speaker_labels_of(detail.speaker_labels));
    // Compared word by word, so different line breaks or spacing do not count as edits. A cleaned
    // transcript counts as one by itself, because it is dropped below.
    if (detail.cleaned_transcript || text_words(detail.transcript) != text_words(current)) {
      return fail("Changing speaker labels rebuilds the transcript and replaces your edits.");
    }
  }
  detail.transcript = speaker_labeled_text(saved, speaker_labels_of(enabled));
  // It was made from the text that has just been replaced.
  detail.cleaned_transcript.reset();
  detail.speaker_labels = enabled;
  // The rebuilt text can be blank even where the old one was not.
  detail.has_transcript = !is_unicode_blank(detail.transcript);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return std::move(record.detail);
}

// Only an absent source becomes "both"; a value that is present comes back unchanged.
std::string meeting_source_or_both(const std::optional<std::string>& source) { return source.value_or("both"); }

}  // namespace murmlet
