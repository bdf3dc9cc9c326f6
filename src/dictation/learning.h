#pragma once
// Learned entries: what dictation learns from the user's corrections (a corrected phrase, a
// canonical spelling, context or style), as the learning commands read and save them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

enum class LearnedEntryKind : std::uint8_t { Correction = 0, Canonical = 1, Context = 2, Style = 3 };

inline constexpr std::array<json::EnumName<LearnedEntryKind>, 4> kLearnedEntryKindNames = {{
    {"correction", LearnedEntryKind::Correction},
    {"canonical", LearnedEntryKind::Canonical},
    {"context", LearnedEntryKind::Context},
    {"style", LearnedEntryKind::Style},
}};

struct LearnedEntry {
  std::string id;
  LearnedEntryKind kind = LearnedEntryKind::Correction;
  std::string text;
  std::optional<std::string> heard;
  std::optional<std::string> scope;
  std::vector<std::string> source_ids;
  std::string source_type;
  bool enabled = true;
  bool user_pinned = false;
  bool operator==(const LearnedEntry&) const = default;
};

// Every field in record order; an absent heard text or scope is null.
json::Record learned_entry_to_json(const LearnedEntry& entry);
// `kind` as the word or as {"word": null}; `heard` and `scope` may be null or left out.
json::Decoded<LearnedEntryKind> decode_learned_entry_kind(const json::Value& value);
json::Decoded<LearnedEntry> decode_learned_entry(const json::Value& value);

}  // namespace murmlet
