/*
 * Loads, checks and saves the list of spelling corrections as one JSON document. Saving runs
 * normalisation, then validation, then the store lock and the write, so a refused list never
 * reaches the disk. Loading runs the other way: decode the shape, compare the schema version, then
 * apply the same validation as saving. Reading and writing the file leave the lock to their
 * callers, which lets get_vocabulary and save_vocabulary each take it once.
 */
#include "dictation/vocabulary.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unordered_set>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Checks only the shape of the document. The version number and the rules on the entries are left
// to read_vocabulary_file, so a decoded file is not yet a valid one.
json::Decoded<VocabularyFile> decode_vocabulary_file(const json::Value& value) {
  VocabularyFile file;
  json::ObjectReader reader(value);
  reader.required("schemaVersion", file.schema_version);
  reader.required("entries", file.entries, json::array_of(decode_vocabulary_entry));
  if (auto error = reader.finish()) return std::unexpected(*error);
  return file;
}

// `text` without Unicode white space at either end. Bytes that are not UTF-8 count as text.

bool is_valid_phrase(std::string_view phrase) {
  // The size limit counts the bytes as given, outer white space included; trimming serves only to
  // refuse a blank phrase.
  return phrase.size() <= kVocabularyPhraseMaxBytes && !trim_unicode_white_space(phrase).empty() &&
         !has_control_character(phrase);
}

}  // namespace

fs::path vocabulary_file_path(const DataStore& store) { return data_root(store) / "vocabulary.json"; }

json::Record vocabulary_entry_to_json(const VocabularyEntry& entry) {
  json::Record value;
  value["id"] = entry.id;
  value["heard"] = entry.heard;
  value["written"] = entry.written;
  value["enabled"] = entry.enabled;
  value["scope"] = entry.scope ? json::Record(*entry.scope) : json::Record();
  return value;
}

json::Decoded<VocabularyEntry> decode_vocabulary_entry(const json::Value& value) {
  VocabularyEntry entry;
  json::ObjectReader reader(value);
  reader.required("id", entry.id);
  reader.required("heard", entry.heard);
  reader.required("written", entry.written);
  reader.required("enabled", entry.enabled);
  // Null has to be accepted because vocabulary_entry_to_json writes an absent scope as null.
  reader.optional("scope", entry.scope, json::Null::Allowed);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return entry;
}

Result<std::vector<VocabularyEntry>> read_vocabulary_file(const DataStore& store) {
  fs::path path = vocabulary_file_path(store);
  // Without this test, a data folder where no vocabulary was ever saved would give an error in
  // place of an empty list.
  if (!platform::file_status(path, platform::FollowLinks::Yes)) return std::vector<VocabularyEntry>{};
  VocabularyFile file = MURMLET_TRY(read_confined_data_file<VocabularyFile>(store, path, &decode_vocabulary_file));
  if (file.schema_version != kVocabularySchemaVersion) {
    return fail("This vocabulary file uses an unsupported schema version.");
  }
  MURMLET_TRY_VOID(validate_vocabulary(file.entries));
  return std::move(file.entries);
}

Result<void> validate_vocabulary_entry(const VocabularyEntry& entry) {
  MURMLET_TRY_VOID(validate_record_id(entry.id));
  if (!is_valid_phrase(entry.heard) || !is_valid_phrase(entry.written)) {
    return fail("Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.");
  }
  if (entry.scope && (entry.scope->size() > kVocabularyScopeMaxBytes || has_control_character(*entry.scope))) {
    return fail("Vocabulary scopes must be 1,024 bytes or fewer without control characters.");
  }
  return ok();
}

// "Grok" and "grok" share one key, so they cannot both be enabled.
std::string vocabulary_heard_key(std::string_view heard) { return unicode_lowercase(heard); }

Result<void> validate_vocabulary(const std::vector<VocabularyEntry>& entries) {
  if (entries.size() > kVocabularyMaxEntries) return fail("Vocabulary is limited to 2,000 entries.");
  // These views point into `entries`, which outlives the set. The heard keys are newly built
  // strings, so the second set must own them.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> enabled_heard;
  for (const VocabularyEntry& entry : entries) {
    MURMLET_TRY_VOID(validate_record_id(entry.id));
    if (!ids.insert(entry.id).second) return fail("Vocabulary identifiers must be unique.");
    MURMLET_TRY_VOID(validate_vocabulary_entry(entry));
    // A disabled entry is never added to the set, so any number of them may repeat a phrase that
    // one enabled entry uses.
    if (entry.enabled && !enabled_heard.insert(vocabulary_heard_key(entry.heard)).second) {
      return fail("Only one enabled correction is allowed for each heard phrase.");
    }
  }
  return ok();
}

Result<void> write_vocabulary_json(const DataStore& store, const fs::path& path, const VocabularyFile& file) {
  json::Record entries = json::Record::array();
  for (const VocabularyEntry& entry : file.entries) entries.push_back(vocabulary_entry_to_json(entry));
  json::Record value;
  value["schemaVersion"] = file.schema_version;
  value["entries"] = std::move(entries);
  return write_json_record_file(store, path, value);
}

VocabularyEntry normalize_vocabulary_entry(VocabularyEntry entry) {
  if (entry.id.empty()) entry.id = new_random_id();
  entry.heard = std::string(trim_unicode_white_space(entry.heard));
  entry.written = std::string(trim_unicode_white_space(entry.written));
  if (entry.scope) {
    // `scope` points into the string held by entry.scope, so the next line builds a new string
    // from it before the assignment replaces the old one.
    std::string_view scope = trim_unicode_white_space(*entry.scope);
    entry.scope = scope.empty() ? std::nullopt : std::optional<std::string>(scope);
  }
  return entry;
}

Result<std::vector<VocabularyEntry>> get_vocabulary(const DataStore& store) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  return read_vocabulary_file(store);
}

Result<std::vector<VocabularyEntry>> save_vocabulary(const DataStore& store, std::vector<VocabularyEntry> entries) {
  for (VocabularyEntry& entry : entries) entry = normalize_vocabulary_entry(std::move(entry));
  // Validation must follow normalisation: " Grok" and "Grok" have different keys until they are
  // trimmed, and an empty id has no value to check until one is generated.
  MURMLET_TRY_VOID(validate_vocabulary(entries));
  auto guard = MURMLET_TRY(lock_data_store(store));
  VocabularyFile file{kVocabularySchemaVersion, std::move(entries)};
  MURMLET_TRY_VOID(write_vocabulary_json(store, vocabulary_file_path(store), file));
  // `entries` was moved into `file`, so the stored list is handed back from there.
  return std::move(file.entries);
}

}  // namespace murmlet
