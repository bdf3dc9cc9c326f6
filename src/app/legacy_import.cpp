/*
 * Converts one legacy folder in a fixed order: settings, vocabulary, meetings, training sessions
 * and finally the marker. The steps share one LegacyImport run, which carries the store, the
 * folder, its key and the growing summary. An element that cannot be converted becomes a warning
 * and the run goes on, while a failing lock or write travels up through the MURMLET_TRY macros and
 * ends the run before the marker exists. A repeated run finds its earlier work again because
 * record ids are hashes of legacy data, and a record whose file exists is passed over.
 */
#include "app/legacy_import.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <unicode/utf8.h>
#include <unordered_set>

#include "base/path_components.h"
#include "base/text_utf8.h"
#include "dictation/dictation_history.h"
#include "dictation/vocabulary.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"
#include "platform/files.h"
#include "store/settings.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterruptedMeetingError =
    "Legacy operation was interrupted. Retry using the original audio.";

// The member of a legacy object whose key equals `key` ignoring ASCII case. Members are visited
// in byte order of their keys, so of several matches the first in that order wins.
const json::Value* legacy_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [name, value] : object.items()) {
    if (equals_ignoring_ascii_case(name, key)) return &value;
  }
  return nullptr;
}

// A missing member, or one of another type, counts as absent; an absent text as empty.
std::string legacy_text(const json::Value& object, std::string_view key) {
  const json::Value* member = legacy_member(object, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<bool> legacy_bool(const json::Value& object, std::string_view key) {
  const json::Value* member = legacy_member(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// A JSON number written as an integer; fractions and other types give none.
std::optional<std::int64_t> legacy_integer(const json::Value& object, std::string_view key) {
  const json::Value* member = legacy_member(object, key);
  if (!member) return std::nullopt;
  // Unsigned values above the signed range are capped, not dropped: 18446744073709551615 becomes
  // 9223372036854775807, so an enormous silence time still ends up at the 30-second limit in
  // import_settings.
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    return std::in_range<std::int64_t>(value) ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                                              : std::optional<std::int64_t>(INT64_MAX);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

// `text` without Unicode white space at either end.

bool is_regular_file_at(const fs::path& path) {
  // Links are followed, so a link to a regular file counts. A status that cannot be read counts as
  // no file.
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

bool is_folder_at(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Directory;
}

// One import run: the store, the canonical legacy folder and its key, and the summary so far.
struct LegacyImport {
  // Held by reference, so the store must outlive the run.
  const DataStore& store;
  fs::path legacy;
  std::string folder_key;
  LegacyImportSummary summary;

  // Warnings end up in the marker file, which must stay valid UTF-8 whatever a path holds.
  void warn(std::string_view text) { summary.warnings.push_back(lossy_utf8(text)); }
};

// The legacy file as generic JSON, or the reason it cannot be read; never fails the import.
std::optional<json::Value> read_legacy_file(LegacyImport& run, const fs::path& path, std::string_view what) {
  // The reader's error becomes a warning and an empty result, so callers simply carry on without
  // this source.
  auto value = read_data_file_limited(path);
  if (!value) {
    run.warn(fmt::format("{} were not imported: {}", what, value.error().message));
    return std::nullopt;
  }
  return std::move(*value);
}

// Applies legacy values one at a time; a value that the settings checks refuse is left out and
// the default stays.
Result<void> import_settings(LegacyImport& run, const json::Value& config) {
  // Starts from the defaults, not from stored settings; import_legacy_data calls this only when no
  // settings.json exists.
  Settings settings = default_settings();
  // Each change works on a copy that replaces `settings` only after validation, so one refused
  // value cannot spoil those accepted before it. A change that returns false leaves no warning.
  auto apply = [&](std::string_view key, auto change) {
    Settings candidate = settings;
    if (!change(candidate)) return;  // nothing to apply
    if (auto valid = validate_settings(candidate); !valid) {
      run.warn(fmt::format("The legacy setting {} was not imported: {}", key, valid.error().message));
      return;
    }
    settings = std::move(candidate);
  };

  apply("Hotkey", [&](Settings& s) {
    const json::Value* hotkey = legacy_member(config, "Hotkey");
    if (!hotkey || !hotkey->is_string()) return false;
    // "Ctrl + Space" becomes "Ctrl+Space".
    s.hotkey = hotkey->get<std::string>();
    // Removes ASCII spaces only; whatever else the text holds is left to validate_settings.
    std::erase(s.hotkey, ' ');
    return true;
  });
  apply("HotkeyMode", [&](Settings& s) {
    const json::Value* mode = legacy_member(config, "HotkeyMode");
    // The mode may be stored as a word or as a number. Any value other than these two keeps the
    // default without a warning.
    bool hold = mode && ((mode->is_string() && mode->get<std::string>() == "HoldToTalk") ||
                         legacy_integer(config, "HotkeyMode") == 1);
    if (hold) s.hotkey_mode = HotkeyMode::Hold;
    return hold;
  });
  apply("LaunchAtLogin", [&](Settings& s) {
    auto value = legacy_bool(config, "LaunchAtLogin");
    if (value) s.launch_at_login = *value;
    return value.has_value();
  });
  apply("PlayAudioCues", [&](Settings& s) {
    auto value = legacy_bool(config, "PlayAudioCues");
    if (value) s.audio_cues = *value;
    return value.has_value();
  });
  apply("EnableTextCleanup", [&](Settings& s) {
    // An absent or non-boolean value is an empty optional, which is unequal to false. So only an
    // explicit false selects Original, and true leaves the default mode.
    bool original = legacy_bool(config, "EnableTextCleanup") == false;
    if (original) s.cleanup_mode = CleanupMode::Original;
    return original;
  });
  apply("AutoStopSilenceSeconds", [&](Settings& s) {
    // Without an explicit true the seconds are ignored, even if they are present.
    if (legacy_bool(config, "AutoStopAfterSilence") != true) return false;
    auto seconds = legacy_integer(config, "AutoStopSilenceSeconds");
    // Clamps to 1 … 30: 0 gives 1 and 45 gives 30. A missing, negative or fractional number such
    // as 2.5 gives 2.
    s.auto_stop_seconds =
        seconds && *seconds >= 0 ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(*seconds, 1, 30)) : 2;
    return true;
  });

  // Runs even if no legacy value applied; the defaults are then stored and still count as imported
  // settings.
  MURMLET_TRY_VOID(store_settings(run.store, settings));
  run.summary.settings_imported = true;
  return ok();
}

struct VocabularyCandidate {
  VocabularyEntry entry;
  std::string origin;  // names the legacy element in warnings
};

// Splits text of the form "heard=written;heard=written". Pieces are numbered from 1 with the
// unusable ones included, so in "a=b;;c=d" the pair "c=d" is reported as pair 3.
void collect_custom_vocabulary(const json::Value& config, std::vector<VocabularyCandidate>& candidates) {
  std::string text = legacy_text(config, "CustomVocabulary");
  std::size_t piece_number = 0;
  for (std::size_t start = 0; start <= text.size();) {
    // With no further semicolon, npos is cut to the text's size. `start` then becomes size + 1,
    // which ends the loop.
    std::size_t end = std::min(text.find(';', start), text.size());
    std::string_view piece = std::string_view(text).substr(start, end - start);
    start = end + 1;
    ++piece_number;
    // The first equals sign divides the pair, so "a=b=c" is heard as "a" and written as "b=c".
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    // Both views point into `text`, which must stay unchanged until the strings are copied into
    // the candidate.
    std::string_view heard = trim_unicode_white_space(piece.substr(0, equals));
    std::string_view written = trim_unicode_white_space(piece.substr(equals + 1));
    if (heard.empty() || written.empty()) continue;
    candidates.push_back({{new_random_id(), std::string(heard), std::string(written), true, std::nullopt},
                          fmt::format("Legacy custom vocabulary pair {}", piece_number)});
  }
}

void collect_glossary(const json::Value& glossary, std::vector<VocabularyCandidate>& candidates) {
  const json::Value* entries = legacy_member(glossary, "entries");
  if (!entries || !entries->is_array()) return;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const json::Value& element = (*entries)[index];
    std::string heard = legacy_text(element, "heard");
    std::string meant = legacy_text(element, "meant");
    if (trim_unicode_white_space(heard).empty() || trim_unicode_white_space(meant).empty()) continue;
    // `candidates` already holds the custom vocabulary, so this drops a glossary entry that
    // repeats a custom pair as well as one that repeats an earlier glossary entry. The first one
    // wins, even if it is disabled, and no warning is given.
    bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const VocabularyCandidate& candidate) {
      return equals_ignoring_ascii_case(candidate.entry.heard, heard);
    });
    if (seen) continue;
    // A missing status reads as empty text, which matches none of the three words, so the entry
    // comes in disabled.
    std::string status = legacy_text(element, "status");
    status = ascii_lowercase(status);
    // A scoped correction would apply everywhere without its scope, so it comes in disabled.
    bool enabled =
        legacy_text(element, "scope").empty() && (status == "active" || status == "approved" || status == "confirmed");
    candidates.push_back({{new_random_id(), std::move(heard), std::move(meant), enabled, std::nullopt},
                          fmt::format("Legacy glossary entry {}", index + 1)});
  }
}

// Keeps the candidates the vocabulary can hold, in order, and stores them.
Result<void> import_vocabulary(LegacyImport& run, std::vector<VocabularyCandidate> candidates) {
  std::vector<VocabularyEntry> accepted;
  std::unordered_set<std::string> enabled_heard;
  std::size_t over_limit = 0;
  for (VocabularyCandidate& candidate : candidates) {
    // Normalizing comes first so that the checks and the duplicate key below see the entry in the
    // form in which it is passed on for storing.
    VocabularyEntry entry = normalize_vocabulary_entry(std::move(candidate.entry));
    if (auto valid = validate_vocabulary_entry(entry); !valid) {
      run.warn(fmt::format("{} was skipped: {}", candidate.origin, valid.error().message));
      continue;
    }
    // Tested after validation, so refused entries do not add to the count, but before the
    // duplicate check, so once the list is full a duplicate counts as over the limit.
    if (accepted.size() == kVocabularyMaxEntries) {
      ++over_limit;
      continue;
    }
    // The insert runs only for enabled entries: a disabled one neither claims a heard phrase nor
    // is refused because of one.
    if (entry.enabled && !enabled_heard.insert(vocabulary_heard_key(entry.heard)).second) {
      run.warn(fmt::format("{} was skipped: Only one enabled correction is allowed for each heard phrase.",
                           candidate.origin));
      continue;
    }
    accepted.push_back(std::move(entry));
  }
  if (over_limit > 0) {
    run.warn(fmt::format("{} more legacy vocabulary entries were left out: Vocabulary is limited to 2,000 entries.",
                         over_limit));
  }
  // With nothing accepted, nothing is saved and the imported count stays 0.
  if (accepted.empty()) return ok();
  std::vector<VocabularyEntry> stored = MURMLET_TRY(save_vocabulary(run.store, std::move(accepted)));
  // Counts what the save returned, not what was handed to it.
  run.summary.vocabulary_imported = stored.size();
  return ok();
}

// The meeting index, read with the data-file reader's steps and texts.
Result<json::Value> read_meeting_index(const fs::path& path) {
  std::string bytes = MURMLET_TRY(store_detail::read_capped_bytes(path));
  std::string_view text = store_detail::strip_byte_order_mark(bytes);
  json::Value index = MURMLET_TRY(store_detail::parse_data_text(path, text, json::DuplicateKeys::KeepLast));
  if (!index.is_array()) {
    auto at = json::locate_value(text, json::Pointer());
    return std::unexpected(store_detail::invalid_data_error(path, at ? at->line : 1, at ? at->column : 1));
  }
  // An index over the limit is refused as a whole, unlike the vocabulary and the training
  // sessions, where the first part is still taken.
  if (index.size() > kLegacyMeetingIndexMaxEntries) return fail("The legacy meeting index exceeds 20,000 entries.");
  return index;
}

// Empty: none; absolute: as it is; otherwise inside the legacy folder's "meetings" folder.
std::optional<fs::path> resolve_legacy_path(const fs::path& legacy, const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (value.starts_with('/')) return fs::path(value);
  return legacy / "meetings" / value;
}

bool is_interrupted_legacy_status(const json::Value& meeting) {
  // An integer status decides alone; the words below are looked at only when there is none.
  if (auto code = legacy_integer(meeting, "Status")) return *code == 0 || *code == 1 || *code == 3;
  const json::Value* status = legacy_member(meeting, "Status");
  if (!status || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  return word == "Recording" || word == "ProcessingNotes" || word == "Transcribing";
}

double legacy_duration_seconds(const std::string& started, const std::string& ended) {
  auto start = parse_rfc3339_instant(started);
  auto end = parse_rfc3339_instant(ended);
  if (!start || !end) return 0;
  // The nanoseconds are converted before subtracting because their difference may be negative.
  // From 10:00:00.75 to 10:00:02.25 gives 2 + (0.25 - 0.75) = 1.5 seconds.
  double seconds = static_cast<double>(end->seconds - start->seconds) +
                   (static_cast<double>(end->nanoseconds) - static_cast<double>(start->nanoseconds)) / 1e9;
  // An end before the start gives 0, the same as an unreadable time.
  return std::max(seconds, 0.0);
}

MeetingRecord legacy_meeting_record(const fs::path& legacy, const json::Value& meeting, std::string id) {
  std::string title = legacy_text(meeting, "Title");
  std::string transcript = legacy_text(meeting, "RawTranscript");
  std::string notes = legacy_text(meeting, "ProcessedNotes");
  std::string started = legacy_text(meeting, "StartedAtUtc");

  MeetingRecord record;
  record.schema_version = kMeetingRecordSchemaVersion;
  MeetingDetail& detail = record.detail;
  detail.id = std::move(id);
  // The trimmed title only decides whether there is one; a title with real text keeps its outer
  // white space.
  detail.title = trim_unicode_white_space(title).empty() ? "Imported meeting" : title;
  // Has to come before the next statement, which moves `started` away.
  detail.duration_seconds = legacy_duration_seconds(started, legacy_text(meeting, "EndedAtUtc"));
  detail.created_at = std::move(started);
  // Interruption is tested first, so it outranks existing notes or a transcript. Those texts are
  // still copied into the record below.
  if (is_interrupted_legacy_status(meeting)) {
    detail.status = meeting_status::kInterrupted;
    detail.error = std::string(kInterruptedMeetingError);
  } else if (!notes.empty()) {
    detail.status = meeting_status::kProcessed;
  } else if (!transcript.empty()) {
    detail.status = meeting_status::kTranscribed;
  } else {
    detail.status = meeting_status::kReady;
  }
  detail.has_transcript = !transcript.empty();
  // Copies the transcript before the move on the next line. An empty transcript leaves this field
  // unset.
  if (!transcript.empty()) record.raw_transcript = transcript;
  detail.transcript = std::move(transcript);
  detail.notes = std::move(notes);

  record.legacy_audio = resolve_legacy_path(legacy, legacy_text(meeting, "AudioPath"));
  record.legacy_microphone_audio = resolve_legacy_path(legacy, legacy_text(meeting, "MicrophoneAudioPath"));
  record.legacy_system_audio = resolve_legacy_path(legacy, legacy_text(meeting, "DesktopAudioPath"));
  record.source_media = resolve_legacy_path(legacy, legacy_text(meeting, "SourceMediaPath"));
  // The stored text may differ from the real path if that is not valid UTF-8, so the file check
  // below uses the path itself.
  if (record.legacy_audio) detail.audio_path = lossy_utf8(record.legacy_audio->native());
  detail.has_audio = record.legacy_audio && is_regular_file_at(*record.legacy_audio);

  detail.source = "legacy";
  // Applies to the "Imported meeting" fallback as well as to a title taken from the index.
  record.title_user_edited = true;
  record.automatic_title_pending = false;
  record.outages_recorded = false;
  detail.speaker_count = 0;
  detail.speaker_labels = true;
  detail.recognition_completeness = RecognitionCompleteness::Complete;
  return record;
}

Result<void> import_meeting(LegacyImport& run, const MeetingLibraryContext& meetings, const json::Value& meeting,
                            std::size_t number) {
  std::string legacy_id = legacy_text(meeting, "Id");
  if (legacy_id.empty()) {
    run.warn(
        fmt::format("Legacy meeting {} was skipped: A legacy meeting is missing its identifier. "
                    "Original data was preserved.",
                    number));
    return ok();
  }
  // Hashing the legacy identifier gives the same record path on each run. If two index entries
  // share an Id, the first one written stands and the later one is passed over without a warning.
  std::string id = "legacy-" + fnv1a_hex(legacy_id);
  fs::path path = MURMLET_TRY(meeting_record_path(run.store, id));
  // The guard lives to the end of the function, so the existence check and the write happen under
  // one lock. It is released between meetings.
  auto guard = MURMLET_TRY(lock_data_store(run.store));
  if (platform::exists_as_entry(path)) return ok();  // converted by an earlier run
  MeetingRecord record = legacy_meeting_record(run.legacy, meeting, std::move(id));
  // Checked before writing, so a refused record costs a warning and the remaining meetings are
  // still imported.
  if (auto valid = validate_meeting_record(record); !valid) {
    run.warn(fmt::format("Legacy meeting {} was skipped: {}", number, valid.error().message));
    return ok();
  }
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  ++run.summary.meetings_imported;
  return ok();
}

Result<void> import_meetings(LegacyImport& run) {
  fs::path index_path = run.legacy / "meetings" / "sessions.json";
  // A folder without an index is normal and leaves no warning.
  if (!is_regular_file_at(index_path)) return ok();
  auto index = read_meeting_index(index_path);
  if (!index) {
    run.warn("Legacy meetings were not imported: " + index.error().message);
    return ok();
  }
  MeetingLibraryContext meetings{.store = run.store};
  // Positions are passed from 1, because they appear in the warnings.
  for (std::size_t i = 0; i < index->size(); ++i) MURMLET_TRY_VOID(import_meeting(run, meetings, (*index)[i], i + 1));
  return ok();
}

bool is_json_file_entry(const fs::directory_entry& entry) {
  std::error_code ignored;
  // The extension must match exactly, so "a.JSON" is left out. An entry whose type cannot be read
  // counts as not a file, because the error code keeps the check from throwing.
  return entry.path().extension().native() == ".json" && entry.is_regular_file(ignored);
}

Result<void> import_training_session(LegacyImport& run, const fs::path& path) {
  std::string name = lossy_utf8(path.filename().native());
  // Returns success after recording the warning, so the caller's loop moves on to the next file.
  auto skip = [&](std::string_view reason) {
    run.warn(fmt::format("Legacy training session {} was skipped: {}", name, reason));
    return ok();
  };
  auto session = read_data_file_limited(path);
  if (!session) return skip(session.error().message);
  std::string raw = legacy_text(*session, "Raw");
  std::string refined = legacy_text(*session, "Refined");
  // Both texts are checked before the store lock is taken, so an oversized file never holds it.
  if (auto valid = check_text_limit(raw, "Legacy raw dictation"); !valid) return skip(valid.error().message);
  if (auto valid = check_text_limit(refined, "Legacy published dictation"); !valid) return skip(valid.error().message);

  // The path comes from iterating the canonical folder, so an unmoved file gets the same id on
  // each run. A renamed file gets a new id and would be imported as a new record.
  std::string id = "legacy-" + run.folder_key + "-" + fnv1a_hex(lossy_utf8(path.native()));
  fs::path record_path = dictation_record_path(run.store, id);
  auto guard = MURMLET_TRY(lock_data_store(run.store));
  if (platform::exists_as_entry(record_path)) return ok();  // converted by an earlier run
  std::string created_at = legacy_text(*session, "TimestampUtc");
  // The history lists only records with a readable time; one without would fail every listing.
  if (!parse_rfc3339_instant(created_at)) return skip("A dictation record has an invalid creation date.");

  DictationRecord record;
  record.id = std::move(id);
  record.created_at = std::move(created_at);
  record.raw = std::move(raw);
  record.published = std::move(refined);
  record.recognition_completeness = RecognitionCompleteness::Complete;
  MURMLET_TRY_VOID(write_dictation_record(run.store, record_path, record));
  ++run.summary.training_sessions_imported;
  return ok();
}

Result<void> import_training_sessions(LegacyImport& run) {
  fs::path folder = run.legacy / "training" / "sessions";
  if (!is_folder_at(folder)) return ok();
  std::error_code error;
  // The error-code forms of the constructor and of increment report failures through `error`
  // instead of throwing.
  fs::directory_iterator it(folder, error);
  if (error) {
    run.warn("Legacy dictations were not imported: Cannot read legacy training sessions: " + error.message());
    return ok();
  }
  std::size_t looked_at = 0;
  // Entries of every kind use up the limit, not just JSON files, and the iterator's order is
  // unspecified, so which ones come first is up to the system. A failed increment turns the
  // iterator into the end iterator, which stops the loop and leaves the reason in `error`.
  for (; it != fs::directory_iterator() && looked_at < kLegacyTrainingSessionsMaxEntries; it.increment(error)) {
    ++looked_at;
    if (is_json_file_entry(*it)) MURMLET_TRY_VOID(import_training_session(run, it->path()));
  }
  if (error) {
    run.warn("Later legacy dictations were not imported: Cannot read a legacy training session: " + error.message());
    return ok();
  }
  // Only the first entries are looked at; say how many dictation files that leaves out.
  std::size_t left_out = 0;
  // Continues from where the first loop stopped and only counts. With 2,500 entries, all of them
  // JSON files, it reports 500. A failed increment ends the count early, so the number is then a
  // minimum.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (is_json_file_entry(*it)) ++left_out;
  }
  if (left_out > 0) {
    run.warn(fmt::format("{} legacy training sessions after the first 2,000 entries were left out.", left_out));
  }
  return ok();
}

}  // namespace

// The results become part of record ids and the marker's name, so any change here would make
// earlier imports unrecognizable and bring their data in again.
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and would
    // flip the upper bits of the hash.
    hash ^= static_cast<std::uint8_t>(c);
    // Unsigned multiplication wraps modulo 2^64, which the algorithm relies on.
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

json::Value legacy_import_summary_to_json(const LegacyImportSummary& summary) {
  json::Value value;
  value["settingsImported"] = summary.settings_imported;
  value["vocabularyImported"] = summary.vocabulary_imported;
  value["meetingsImported"] = summary.meetings_imported;
  value["trainingSessionsImported"] = summary.training_sessions_imported;
  value["warnings"] = summary.warnings;
  return value;
}

Result<LegacyImportSummary> import_legacy_data(const DataStore& store, const fs::path& legacy_folder) {
  // Resolving the path first lets different spellings of one folder, such as a link to it, share
  // one key and therefore one marker.
  auto canonical = platform::canonical_path(legacy_folder);
  if (!canonical) return fail("Cannot read the legacy data directory: " + platform::error_text(canonical.error()));
  const fs::path& root = data_root(store);
  // Tested both ways, so neither folder may contain the other; equal paths are refused as well.
  if (path_starts_with(*canonical, root) || path_starts_with(root, *canonical)) {
    return fail("Legacy and new app data directories must be separate.");
  }
  std::string source_root = lossy_utf8(canonical->native());
  LegacyImport run{store, *canonical, fnv1a_hex(source_root), {}};
  fs::path marker = root / "migrations" / ("legacy-v1-" + run.folder_key + ".json");
  if (platform::exists_as_entry(marker)) return LegacyImportSummary{};

  std::optional<json::Value> config;
  // A missing config.json is passed over silently; only a file that exists but cannot be read
  // gives a warning.
  if (fs::path config_path = run.legacy / "config.json"; is_regular_file_at(config_path)) {
    config = read_legacy_file(run, config_path, "Legacy settings and custom vocabulary");
  }
  bool config_is_object = config && config->is_object();
  // Settings that already exist are never replaced, whether they come from the user or from an
  // import that stopped later on.
  if (config_is_object && !platform::exists_as_entry(root / "settings.json"))
    MURMLET_TRY_VOID(import_settings(run, *config));

  if (!platform::exists_as_entry(vocabulary_file_path(store))) {
    std::vector<VocabularyCandidate> candidates;
    // Collected before the glossary, which gives custom pairs precedence when both name the same
    // heard phrase.
    if (config_is_object) collect_custom_vocabulary(*config, candidates);
    if (fs::path glossary_path = run.legacy / "glossary.json"; is_regular_file_at(glossary_path)) {
      if (auto glossary = read_legacy_file(run, glossary_path, "Legacy glossary entries")) {
        collect_glossary(*glossary, candidates);
      }
    }
    MURMLET_TRY_VOID(import_vocabulary(run, std::move(candidates)));
  }

  MURMLET_TRY_VOID(import_meetings(run));
  MURMLET_TRY_VOID(import_training_sessions(run));

  json::Value marker_value;
  marker_value["schemaVersion"] = 1;
  marker_value["sourceRoot"] = source_root;
  marker_value["report"] = legacy_import_summary_to_json(run.summary);
  // Written last, since its presence makes later runs stop at once. An error in an earlier step
  // returns before this point, so the next run tries again.
  MURMLET_TRY_VOID(write_json_value_file(store, marker, marker_value));
  return std::move(run.summary);
}

}  // namespace murmlet
