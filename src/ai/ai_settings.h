#pragma once
// The AI settings record the front end and the control socket send to save_ai_settings: which
// backend runs notes and titles, its model, an optional speech model and the quick models, the
// decoders of those arguments, and the reader of the record's file "ai-settings.json".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

struct DataStore;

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

// The first rule the record breaks, as its sentence: at most 32 quick models with valid,
// distinct (id, role) pairs, valid speech and text model ids, and a text model for OpenRouter.
Result<void> validate_ai_settings(const AiSettings& settings);

// Reads "ai-settings.json" of the data folder; the caller holds the data-store lock. A file that
// does not exist gives the defaults (local, no models); a file that cannot be read, that holds a
// member not named here or a member twice, or that breaks the rules is an error, not repaired.
Result<AiSettings> read_ai_settings_file(const DataStore& store);

// The same read under the data-store lock, which it takes and releases.
Result<AiSettings> load_ai_settings(const DataStore& store);

// The file's pretty form: backend, model, speechModel, quickModels (each id, role), an empty
// list as [], no newline at the end; written atomically at `path`, which must lie in the folder.
Result<void> write_ai_settings_file(const DataStore& store, const std::filesystem::path& path,
                                    const AiSettings& settings);

inline constexpr std::string_view kAiSettingsHelp =
    "Local processing stays on this computer. OpenRouter sends the requested audio or text to your selected model "
    "and bills your OpenRouter account. Murmlet excludes providers that collect data, so some models may be "
    "unavailable. ChatGPT subscriptions do not include OpenRouter usage.";

// The answer of the AI settings commands and of the sign-in.
struct AiSettingsView {
  AiSettings settings;
  bool connected = false;  // a connection key is stored and its keychain item exists
  bool supported = true;
  std::string help = std::string(kAiSettingsHelp);
};

// Validates, then under the data-store lock requires a loadable key for OpenRouter and writes
// the file; answers with get_ai_settings once the lock is released.
Result<AiSettingsView> store_ai_settings(const DataStore& store, const AiSettings& settings);

// The settings with `connected` decided by the pointer file and a keychain query for the item's
// attributes only (the key is not read); a failure of either only makes it false.
Result<AiSettingsView> get_ai_settings(const DataStore& store);

// The command: cancels a running vocabulary review, refuses Local while the meeting notes use
// OpenRouter, then stores.
Result<AiSettingsView> save_ai_settings(const DataStore& store, const AiSettings& settings);

// The view in its member order: backend, model, speechModel, quickModels, connected, supported,
// help.
json::Record ai_settings_view_record(const AiSettingsView& view);
// Its compact JSON text; none when a text is not valid UTF-8.
std::optional<std::string> write_ai_settings_view_json(const AiSettingsView& view);

}  // namespace murmlet
