#pragma once
// The custom vocabulary: the user's spelling corrections (heard phrase -> written form), kept
// in vocabulary.json in the data folder and replaced as a whole when saved.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::size_t kVocabularyMaxEntries = 2'000;
inline constexpr std::size_t kVocabularyPhraseMaxBytes = 4'096;
inline constexpr std::size_t kVocabularyScopeMaxBytes = 1'024;
inline constexpr std::uint32_t kVocabularySchemaVersion = 1;

// Fields in declaration order, which is also the key order in JSON.
struct VocabularyEntry {
  std::string id;
  std::string heard;    // the phrase as recognized
  std::string written;  // the replacement spelling
  bool enabled = true;  // only enabled entries take part in dictation
  std::optional<std::string> scope;

  bool operator==(const VocabularyEntry&) const = default;
};

// The contents of vocabulary.json.
struct VocabularyFile {
  std::uint32_t schema_version = kVocabularySchemaVersion;
  std::vector<VocabularyEntry> entries;
};

std::filesystem::path vocabulary_file_path(const DataStore& store);

// One entry in the file's form: every key, `scope` null when absent.
json::Record vocabulary_entry_to_json(const VocabularyEntry& entry);
json::Decoded<VocabularyEntry> decode_vocabulary_entry(const json::Value& value);

// The entries of vocabulary.json; none when the file does not exist. A file that breaks a rule
// is refused, never repaired. The caller holds the store lock.
Result<std::vector<VocabularyEntry>> read_vocabulary_file(const DataStore& store);

// The rules one entry must meet on its own: its identifier, its two phrases and its scope.
Result<void> validate_vocabulary_entry(const VocabularyEntry& entry);

// The form under which enabled heard phrases collide: the Unicode lower-case form.
std::string vocabulary_heard_key(std::string_view heard);

// The whole list: its length, unique identifiers, each entry, one enabled entry per heard phrase.
Result<void> validate_vocabulary(const std::vector<VocabularyEntry>& entries);

// Serialises and saves `file` atomically; does not validate. The caller holds the store lock.
Result<void> write_vocabulary_json(const DataStore& store, const std::filesystem::path& path,
                                   const VocabularyFile& file);

// The form an entry is saved in: an empty id replaced by a new one, phrases and scope trimmed, a
// blank scope absent.
VocabularyEntry normalize_vocabulary_entry(VocabularyEntry entry);

// Every entry, enabled or not, in file order. Takes the store lock.
Result<std::vector<VocabularyEntry>> get_vocabulary(const DataStore& store);

// Replaces the whole vocabulary with `entries`, normalised and validated before the store lock is
// taken; returns the stored list. Nothing is written when a step fails.
Result<std::vector<VocabularyEntry>> save_vocabulary(const DataStore& store, std::vector<VocabularyEntry> entries);

}  // namespace murmlet
