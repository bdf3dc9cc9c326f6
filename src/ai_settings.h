#pragma once
// The AI settings record the front end and the control socket send to save_ai_settings: which
// backend runs notes and titles, its model, an optional speech model and the quick models, and
// the decoders of those arguments.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_decode.h"

namespace murmlet {

enum class AiBackend : std::uint8_t { OpenRouter, Local };
enum class AiModelRole : std::uint8_t { Text, Speech };

inline constexpr std::array<json::EnumName<AiBackend>, 2> kAiBackendNames = {{
    {"openrouter", AiBackend::OpenRouter},
    {"local", AiBackend::Local},
}};
inline constexpr std::array<json::EnumName<AiModelRole>, 2> kAiModelRoleNames = {{
    {"text", AiModelRole::Text},
    {"speech", AiModelRole::Speech},
}};

struct AiQuickModel {
  std::string id;
  AiModelRole role = AiModelRole::Text;
  bool operator==(const AiQuickModel&) const = default;
};

struct AiSettings {
  AiBackend backend = AiBackend::Local;
  std::string model;
  std::optional<std::string> speech_model;
  std::vector<AiQuickModel> quick_models;
  bool operator==(const AiSettings&) const = default;
};

// A word given as a string or as an object whose only key is the word, with a null value.
json::Decoded<AiBackend> decode_ai_backend(const json::Value& value);
json::Decoded<AiModelRole> decode_ai_model_role(const json::Value& value);
// Each element an object with `id` and `role`, or the array [id, role].
json::Decoded<std::vector<AiQuickModel>> decode_ai_quick_models(const json::Value& value);
// An object (unknown keys ignored) or an array in field order: backend, model, speechModel,
// quickModels; the last two may be left out.
json::Decoded<AiSettings> decode_ai_settings(const json::Value& value);

}  // namespace murmlet
