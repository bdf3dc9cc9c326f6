#pragma once
// The one-time import of the earlier desktop application's data folder: its settings, custom
// vocabulary and glossary, meeting index and dictation training sessions become current
// settings, vocabulary, meeting records and dictation records. The legacy folder is never
// written; a marker in the data folder's "migrations" folder makes a finished import happen once
// per legacy folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::size_t kLegacyMeetingIndexMaxEntries = 20'000;
inline constexpr std::size_t kLegacyTrainingSessionsMaxEntries = 2'000;

struct LegacyImportSummary {
  bool settings_imported = false;
  std::uint64_t vocabulary_imported = 0;
  std::uint64_t meetings_imported = 0;
  std::uint64_t training_sessions_imported = 0;
  // One sentence for each legacy element that was left out, and why.
  std::vector<std::string> warnings;

  bool operator==(const LegacyImportSummary&) const = default;
};

// The 64-bit FNV-1a hash of the text's bytes as 16 lowercase hexadecimal digits.
std::string fnv1a_hex(std::string_view text);

// The summary under the names the marker file's `report` uses.
json::Value legacy_import_summary_to_json(const LegacyImportSummary& summary);

// Imports `legacy_folder` once. A legacy element that cannot be converted (unreadable, malformed,
// refused by a check) is left out and named in `warnings`; only a failure of the data folder
// itself (a lock, a write) ends the import with its error, and the next start repeats it, skipping
// what was already converted. An import that finds its marker returns an empty summary.
Result<LegacyImportSummary> import_legacy_data(const DataStore& store, const std::filesystem::path& legacy_folder);

}  // namespace murmlet
