#pragma once
// The JSON forms in which the front-end commands answer with vocabulary entries and dictation
// records (compact, every field written, absent values as null, fields in record order), and the
// reader of word-valued fields that the front end may send either as the word or as an object
// whose only key is the word with a null value.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dictation/dictation_history.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "dictation/learning.h"
#include "base/result.h"
#include "dictation/vocabulary.h"

namespace murmlet {

Result<std::string> write_vocabulary_list(std::span<const VocabularyEntry> entries);
Result<std::string> write_dictation_list(std::span<const DictationRecord> records);
Result<std::string> write_learned_list(std::span<const LearnedEntry> entries);
// {"record": …, "learnedCount": …}.
Result<std::string> write_correction_result(const DictationRecord& record, std::int64_t learned_count);

namespace payload_detail {
json::DecodeError single_key_map_error(const json::Value& found);
json::DecodeError string_or_map_error(const json::Value& found);
}  // namespace payload_detail

// A word of `names` given as a string, or as {"word": null}. An unknown word is the reader's
// unknown-variant error; an object with other than one entry, or whose value is not null, is an
// invalid value; anything else an invalid type.
template <class E>
json::Decoded<E> decode_word_variant(const json::Value& value, std::type_identity_t<json::EnumNames<E>> names) {
  if (value.is_string()) return json::decode_enum<E>(value, names);
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(payload_detail::single_key_map_error(value));
    auto entry = value.begin();
    if (!entry.value().is_null()) return std::unexpected(payload_detail::single_key_map_error(value));
    auto word = json::decode_enum<E>(json::Value(entry.key()), names);
    if (!word) return std::unexpected(json::DecodeError{json::Pointer() / entry.key(), std::move(word.error().reason)});
    return word;
  }
  return std::unexpected(payload_detail::string_or_map_error(value));
}

}  // namespace murmlet
