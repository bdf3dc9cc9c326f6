#include "commands/command_payloads.h"

#include "commands/command_arms.h"

namespace murmlet {

Result<std::string> write_vocabulary_list(std::span<const VocabularyEntry> entries) {
  json::Record list = json::Record::array();
  for (const VocabularyEntry& entry : entries) list.push_back(vocabulary_entry_to_json(entry));
  return ipc::compact(list);
}

Result<std::string> write_dictation_list(std::span<const DictationRecord> records) {
  json::Record list = json::Record::array();
  for (const DictationRecord& record : records) list.push_back(serialize_dictation_record(record));
  return ipc::compact(list);
}

Result<std::string> write_learned_list(std::span<const LearnedEntry> entries) {
  json::Record list = json::Record::array();
  for (const LearnedEntry& entry : entries) list.push_back(learned_entry_to_json(entry));
  return ipc::compact(list);
}

Result<std::string> write_correction_result(const DictationRecord& record, std::int64_t learned_count) {
  json::Record result = json::Record::object();
  result["record"] = serialize_dictation_record(record);
  result["learnedCount"] = learned_count;
  return ipc::compact(result);
}

namespace payload_detail {

json::DecodeError single_key_map_error(const json::Value& found) {
  return json::DecodeError{json::Pointer(), fmt::format("invalid value: {}, expected a map with a single key whose value is null",
                                           json::write_compact(found).value_or("?"))};
}

json::DecodeError string_or_map_error(const json::Value& found) {
  return json::DecodeError{json::Pointer(), fmt::format("invalid type: {}, expected a string or a map",
                                           json::write_compact(found).value_or("?"))};
}

}  // namespace payload_detail

}  // namespace murmlet
