#pragma once
// Learned memory: what dictation learns from the user's corrections (a corrected phrase, a
// canonical spelling, context or style) and what the user saves by hand, kept in learning.json in
// the data folder; the rules every entry meets, the test of whether an entry applies to a new
// dictation, and the operations that list, replace and erase it.

#include <array>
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

inline constexpr std::size_t kLearnedMaxEntries = 256;
inline constexpr std::size_t kLearnedTextMaxBytes = 4'096;
inline constexpr std::size_t kLearnedTextMaxChars = 120;
inline constexpr std::size_t kLearnedScopeMaxBytes = 1'024;
inline constexpr std::size_t kLearnedSourceTypeMaxBytes = 64;
inline constexpr std::size_t kLearnedMaxSources = 32;
inline constexpr std::uint32_t kLearningSchemaVersion = 1;

// The two source types: entries learned from corrected dictations, and entries the user saved.
inline constexpr std::string_view kDictationCorrectionSource = "dictationCorrection";
inline constexpr std::string_view kManualSource = "manual";

enum class LearnedEntryKind : std::uint8_t { Correction = 0, Canonical = 1, Context = 2, Style = 3 };

inline constexpr std::array<json::EnumName<LearnedEntryKind>, 4> kLearnedEntryKindNames = {{
    {"correction", LearnedEntryKind::Correction},
    {"canonical", LearnedEntryKind::Canonical},
    {"context", LearnedEntryKind::Context},
    {"style", LearnedEntryKind::Style},
}};

// Fields in declaration order, which is also the key order in JSON.
struct LearnedEntry {
  std::string id;
  LearnedEntryKind kind = LearnedEntryKind::Correction;
  std::string text;                     // the written form
  std::optional<std::string> heard;     // the phrase as recognized; required for corrections
  std::optional<std::string> scope;     // the context words in which the entry applies
  std::vector<std::string> source_ids;  // the dictation records it was learned from
  std::string source_type{kDictationCorrectionSource};
  bool enabled = true;
  bool user_pinned = false;  // exactly on manual entries
  bool operator==(const LearnedEntry&) const = default;
};

// The contents of learning.json.
struct LearningFile {
  std::uint32_t schema_version = kLearningSchemaVersion;
  std::vector<LearnedEntry> entries;
};

// The source type of an entry that names none, for every reader of entries.
std::string default_learned_source_type();

std::filesystem::path learning_file_path(const DataStore& store);

// Every field in record order; an absent heard text or scope is null.
json::Record learned_entry_to_json(const LearnedEntry& entry);
// `kind` as the word or as {"word": null}.
json::Decoded<LearnedEntryKind> decode_learned_entry_kind(const json::Value& value);
// Every key may be missing and takes the field's default; `heard` and `scope` may be null.
json::Decoded<LearnedEntry> decode_learned_entry(const json::Value& value);

// The entries of learning.json; none when the file does not exist. A file that breaks a rule is
// refused, never repaired. The caller holds the store lock.
Result<std::vector<LearnedEntry>> read_learning_file(const DataStore& store);

// Validates `entries`, then saves them, or removes the file when the list is empty, so that a
// missing file always means empty learned memory. The caller holds the store lock.
Result<void> write_learning_file(const DataStore& store, const std::vector<LearnedEntry>& entries);

// The whole list: its length, unique identifiers, each entry, and no two enabled corrections of
// the same heard phrase in the same scope. The first failure is returned.
Result<void> validate_learned_entries(const std::vector<LearnedEntry>& entries);

// The rules one entry meets on its own, its provenance included.
Result<void> validate_learned_entry(const LearnedEntry& entry);

// Whether heard -> written is a small change of spelling of at most three plain words, rather
// than a change of quantity, instruction or direction that must never be made silently.
bool is_short_spelling_correction(std::string_view heard, std::string_view written);

// Whether `heard` differs from `text` in more than letter case and white space; false without a
// heard form.
bool canonical_spelling_differs(const std::optional<std::string>& heard, std::string_view text);

// Whether `entry` should be applied to the dictation `text`: an enabled, valid correction or
// canonical entry whose phrase occurs in the text, every occurrence with the entry's scope words
// near it in the same sentence.
bool learned_entry_applies(std::string_view text, const LearnedEntry& entry);

// The stored list without the sources whose dictations can no longer be read, and without the
// learned entries left with no source; the file is rewritten with the result. The caller holds the
// store lock.
Result<std::vector<LearnedEntry>> prune_learned_entries(const DataStore& store);

// Learned memory as it stands, pruned. Takes the store lock.
Result<std::vector<LearnedEntry>> get_learning(const DataStore& store);

// Replaces learned memory with `entries` (texts trimmed, new manual entries given identifiers,
// existing entries unchanged in provenance) and returns the list as saved. Takes the store lock;
// nothing is written when a step fails.
Result<std::vector<LearnedEntry>> save_learning(const DataStore& store, std::vector<LearnedEntry> entries);

// Erases learned memory; refused unless `confirmed`. Takes the store lock.
Result<void> reset_learning(const DataStore& store, bool confirmed);

// The control socket's answer to get_learning and save_learning: the list as an array of entry
// objects in the file's key order; an error passes through.
Result<json::Record> learned_entries_to_json(const Result<std::vector<LearnedEntry>>& entries);

}  // namespace murmlet
