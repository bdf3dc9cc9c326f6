#include "dictation/learning.h"

#include "json/json_decode.h"

namespace murmlet {

json::Record learned_entry_to_json(const LearnedEntry& entry) {
  json::Record value = json::Record::object();
  value["id"] = entry.id;
  value["kind"] = json::enum_text(entry.kind, kLearnedEntryKindNames);
  value["text"] = entry.text;
  value["heard"] = entry.heard ? json::Record(*entry.heard) : json::Record(nullptr);
  value["scope"] = entry.scope ? json::Record(*entry.scope) : json::Record(nullptr);
  value["sourceIds"] = entry.source_ids;
  value["sourceType"] = entry.source_type;
  value["enabled"] = entry.enabled;
  value["userPinned"] = entry.user_pinned;
  return value;
}

json::Decoded<LearnedEntryKind> decode_learned_entry_kind(const json::Value& value) {
  return json::decode_word_variant<LearnedEntryKind>(value, kLearnedEntryKindNames);
}

json::Decoded<LearnedEntry> decode_learned_entry(const json::Value& value) {
  LearnedEntry entry;
  json::ObjectReader reader(value);
  reader.required("id", entry.id);
  reader.required("kind", entry.kind, decode_learned_entry_kind);
  reader.required("text", entry.text);
  reader.optional("heard", entry.heard, json::Null::Allowed);
  reader.optional("scope", entry.scope, json::Null::Allowed);
  reader.required("sourceIds", entry.source_ids);
  reader.required("sourceType", entry.source_type);
  reader.required("enabled", entry.enabled);
  reader.required("userPinned", entry.user_pinned);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return entry;
}

}  // namespace murmlet
