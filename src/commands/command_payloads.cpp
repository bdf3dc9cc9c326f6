/*
 * Turns vocabulary entries, dictation records, learned entries and correction outcomes into
 * compact JSON text. Each writer builds the whole value in memory in the order given, then
 * serializes it once.
 */
#include "commands/command_payloads.h"

#include "commands/command_arms.h"

namespace murmlet {

Result<std::string> write_vocabulary_list(std::span<const VocabularyEntry> entries) {
  // Starting from an explicit array makes an empty span come out as `[]`.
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
  // Records keep insertion order, so `record` is written before `learnedCount`.
  result["record"] = serialize_dictation_record(record);
  result["learnedCount"] = learned_count;
  return ipc::compact(result);
}


}  // namespace murmlet
