#pragma once
// The JSON forms in which the front-end commands answer with vocabulary entries and dictation
// records (compact, every field written, absent values as null, fields in record order).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dictation/dictation_history.h"
#include "json/json.h"
#include "dictation/learning.h"
#include "base/result.h"
#include "dictation/vocabulary.h"

namespace murmlet {

Result<std::string> write_vocabulary_list(std::span<const VocabularyEntry> entries);
Result<std::string> write_dictation_list(std::span<const DictationRecord> records);
Result<std::string> write_learned_list(std::span<const LearnedEntry> entries);
// {"record": …, "learnedCount": …}.
Result<std::string> write_correction_result(const DictationRecord& record, std::int64_t learned_count);

}  // namespace murmlet
