/*
 * Decodes the AI settings from JSON, either as an object read by key or as an array read by
 * position. Each decoder returns the finished record or one error that carries the path to the
 * offending value. The settings decoder hands its parts to the smaller decoders, and at_element
 * puts the array index in front of their error paths.
 */
#include "ai_settings.h"

#include <fmt/format.h>

#include "command_payloads.h"

namespace murmlet {

namespace {

// Callers come here only with a length out of range. One element for AiSettings gives "invalid
// length 1, expected struct AiSettings with at least 2 elements"; five give "invalid length 5,
// expected at most 4 elements".
json::DecodeError length_error(std::string_view record, std::size_t found, std::size_t least, std::size_t most) {
  if (found < least) {
    return json::DecodeError{json::Pointer(),
                             fmt::format("invalid length {}, expected {} with at least {} elements", found, record, least)};
  }
  return json::DecodeError{json::Pointer(), fmt::format("invalid length {}, expected at most {} elements", found, most)};
}

template <class T>
json::Decoded<T> at_element(json::Decoded<T> decoded, std::size_t index) {
  // An error at the element itself has an empty path, so index 1 turns it into /1; a deeper path
  // keeps its tail.
  if (!decoded) decoded.error().at = json::Pointer() / index / decoded.error().at;
  return decoded;
}

json::Decoded<AiQuickModel> decode_ai_quick_model(const json::Value& value) {
  AiQuickModel model;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(length_error("struct AiQuickModel", value.size(), 2, 2));
    model.id = MURMLET_TRY(at_element(json::decode_string(value[0]), 0));
    model.role = MURMLET_TRY(at_element(decode_ai_model_role(value[1]), 1));
    return model;
  }
  json::ObjectReader reader(value);
  reader.required("id", model.id);
  reader.required("role", model.role, decode_ai_model_role);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return model;
}

}  // namespace

json::Decoded<AiBackend> decode_ai_backend(const json::Value& value) {
  return decode_word_variant<AiBackend>(value, kAiBackendNames);
}

json::Decoded<AiModelRole> decode_ai_model_role(const json::Value& value) {
  return decode_word_variant<AiModelRole>(value, kAiModelRoleNames);
}

json::Decoded<std::vector<AiQuickModel>> decode_ai_quick_models(const json::Value& value) {
  return json::decode_array(value, decode_ai_quick_model);
}

json::Decoded<AiSettings> decode_ai_settings(const json::Value& value) {
  AiSettings settings;
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4) return std::unexpected(length_error("struct AiSettings", value.size(), 2, 4));
    settings.backend = MURMLET_TRY(at_element(decode_ai_backend(value[0]), 0));
    settings.model = MURMLET_TRY(at_element(json::decode_string(value[1]), 1));
    // A missing or null third element leaves speech_model without a value.
    if (value.size() > 2 && !value[2].is_null()) settings.speech_model = MURMLET_TRY(at_element(json::decode_string(value[2]), 2));
    if (value.size() > 3 && !value[3].is_null()) settings.quick_models = MURMLET_TRY(at_element(decode_ai_quick_models(value[3]), 3));
    return settings;
  }
  json::ObjectReader reader(value);
  reader.required("backend", settings.backend, decode_ai_backend);
  reader.required("model", settings.model);
  reader.optional("speechModel", settings.speech_model, json::Null::Allowed);
  reader.optional("quickModels", settings.quick_models, decode_ai_quick_models, json::Null::Allowed);
  // The reader calls above do not return early, so an error shows only here.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return settings;
}

}  // namespace murmlet
