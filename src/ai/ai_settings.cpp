/*
 * Turns AI settings between JSON and records, checks them, and reads and saves their file. Command
 * arguments pass through lenient decoders that also take arrays in field order, while the file has
 * its own stricter decoder for named objects. Saving runs validation, a key check and the write,
 * then reads the stored state back for the answer. File access happens under the data-store lock:
 * the reader and writer of the file expect their caller to hold it, whereas the load, store and
 * get functions take it themselves.
 */
#include "ai/ai_settings.h"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "ai/ai_operations.h"
#include "ai/openrouter_key.h"
#include "json/json_decode.h"
#include "store/model_ids.h"
#include "store/openrouter_model_id.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet {

namespace {

// One element for AiSettings gives "invalid length 1, expected struct AiSettings with at least 2
// elements"; five give "invalid length 5, expected at most 4 elements". The error points at the
// array itself, hence the empty pointer.
json::DecodeError length_error(std::string_view record, std::size_t found, std::size_t least, std::size_t most) {
  if (found < least) {
    return json::DecodeError{
        json::Pointer(), fmt::format("invalid length {}, expected {} with at least {} elements", found, record, least)};
  }
  return json::DecodeError{json::Pointer(),
                           fmt::format("invalid length {}, expected at most {} elements", found, most)};
}

template <class T>
json::Decoded<T> at_element(json::Decoded<T> decoded, std::size_t index) {
  // The index goes in front of the path found so far, because errors travel outwards: a fault at
  // /role inside element 3 becomes /3/role. A successful value passes through untouched.
  if (!decoded) decoded.error().at = json::Pointer() / index / decoded.error().at;
  return decoded;
}

json::Decoded<AiQuickModel> decode_ai_quick_model(const json::Value& value) {
  AiQuickModel model;
  if (value.is_array()) {
    // The length is settled before value[0] and value[1] are touched, so both indexes exist below.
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

// The refusal sentence in validate_ai_settings spells out 32 by hand, so the two must change
// together.
constexpr std::size_t kQuickModelsMax = 32;

// The file's own form: objects only, every member known and given once.
json::Decoded<AiQuickModel> decode_quick_model_member(const json::Value& value) {
  AiQuickModel model;
  json::ObjectReader reader(value);
  reader.required("id", model.id);
  reader.required("role", model.role, kAiModelRoleNames);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return model;
}

json::Decoded<AiSettings> decode_ai_settings_file(const json::Value& value) {
  AiSettings settings;
  json::ObjectReader reader(value);
  reader.required("backend", settings.backend, kAiBackendNames);
  reader.required("model", settings.model);
  // No Null::Allowed is passed for the two optional members here, unlike in decode_ai_settings for
  // command arguments.
  reader.optional("speechModel", settings.speech_model);
  reader.optional("quickModels", settings.quick_models, json::array_of(decode_quick_model_member));
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return settings;
}

template <class E, std::size_t N>
std::string_view enum_text(const std::array<json::EnumName<E>, N>& names, E value) {
  for (const auto& name : names) {
    if (name.value == value) return name.text;
  }
  // Reached only by a value absent from the table, so a new enumerator needs its table entry or it
  // would be written as an empty word.
  return {};
}

json::Record ai_settings_record(const AiSettings& settings) {
  json::Record record = json::Record::object();
  record["backend"] = enum_text(kAiBackendNames, settings.backend);
  record["model"] = settings.model;
  // The member is written even when no speech model is set, so absent and empty look the same in
  // the file. validate_ai_settings treats both as no choice.
  record["speechModel"] = settings.speech_model.value_or("");
  json::Record quick = json::Record::array();
  for (const AiQuickModel& model : settings.quick_models) {
    json::Record entry = json::Record::object();
    entry["id"] = model.id;
    entry["role"] = enum_text(kAiModelRoleNames, model.role);
    quick.push_back(std::move(entry));
  }
  record["quickModels"] = std::move(quick);
  return record;
}

// Whether the pointer file names an item the keychain holds; any failure is no connection.
bool openrouter_connected(const DataStore& store) {
  auto account = read_keychain_key_file(store);
  // The first test catches a pointer file that could not be read, the second one that yields no
  // account; both must pass before the double dereference below.
  if (!account || !*account) return false;
  return platform::keychain_copy_attributes(build_openrouter_keychain_query(**account)) == platform::kKeychainSuccess;
}

}  // namespace

json::Decoded<AiBackend> decode_ai_backend(const json::Value& value) {
  return json::decode_word_variant<AiBackend>(value, kAiBackendNames);
}

json::Decoded<AiModelRole> decode_ai_model_role(const json::Value& value) {
  return json::decode_word_variant<AiModelRole>(value, kAiModelRoleNames);
}

json::Decoded<std::vector<AiQuickModel>> decode_ai_quick_models(const json::Value& value) {
  return json::decode_array(value, decode_ai_quick_model);
}

json::Decoded<AiSettings> decode_ai_settings(const json::Value& value) {
  AiSettings settings;
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4)
      return std::unexpected(length_error("struct AiSettings", value.size(), 2, 4));
    settings.backend = MURMLET_TRY(at_element(decode_ai_backend(value[0]), 0));
    settings.model = MURMLET_TRY(at_element(json::decode_string(value[1]), 1));
    // A null holds the place of an omitted speech model, so ["local", "", null, []] can still give
    // the quick models in fourth position.
    if (value.size() > 2 && !value[2].is_null())
      settings.speech_model = MURMLET_TRY(at_element(json::decode_string(value[2]), 2));
    if (value.size() > 3 && !value[3].is_null())
      settings.quick_models = MURMLET_TRY(at_element(decode_ai_quick_models(value[3]), 3));
    return settings;
  }
  json::ObjectReader reader(value);
  reader.required("backend", settings.backend, decode_ai_backend);
  reader.required("model", settings.model);
  reader.optional("speechModel", settings.speech_model, json::Null::Allowed);
  reader.optional("quickModels", settings.quick_models, decode_ai_quick_models, json::Null::Allowed);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return settings;
}

// Runs both before a save and after each read of the file, so a rule made stricter here also turns
// existing files that break it into read errors.
Result<void> validate_ai_settings(const AiSettings& settings) {
  if (settings.quick_models.size() > kQuickModelsMax) return fail("Keep up to 32 models in your OpenRouter list.");
  for (std::size_t i = 0; i < settings.quick_models.size(); ++i) {
    const AiQuickModel& model = settings.quick_models[i];
    if (!is_openrouter_model_id(model.id)) return fail("Choose models from the OpenRouter model list.");
    // Compares with the earlier entries only, at most 496 comparisons for 32 models since the size
    // was checked first. Equality covers id and role, so one id may appear once as text and once
    // as speech.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (settings.quick_models[earlier] == model) {
        return fail("Your OpenRouter list contains a duplicate model and role.");
      }
    }
  }
  const std::string speech = settings.speech_model.value_or("");
  if (!speech.empty() && !is_openrouter_model_id(speech)) {
    return fail("Choose a speech model from the OpenRouter model list.");
  }
  // A model that is given must be well formed even under Local; only its absence depends on the
  // backend, which the next check handles.
  if (!settings.model.empty() && !is_openrouter_model_id(settings.model)) {
    return fail("Choose a text model from the OpenRouter model list.");
  }
  if (settings.model.empty() && settings.backend == AiBackend::OpenRouter) {
    return fail("Choose an OpenRouter model before using it.");
  }
  return ok();
}

Result<AiSettings> read_ai_settings_file(const DataStore& store) {
  const std::filesystem::path path = data_root(store) / "ai-settings.json";
  // As for a missing file, a file whose metadata cannot be read leaves the defaults in force.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) return AiSettings{};
  AiSettings settings = MURMLET_TRY(read_confined_data_file(store, path, &decode_ai_settings_file));
  MURMLET_TRY_VOID(validate_ai_settings(settings));
  return settings;
}

Result<AiSettings> load_ai_settings(const DataStore& store) {
  // Held until the return, since read_ai_settings_file takes no lock of its own.
  auto held = MURMLET_TRY(lock_data_store(store));
  return read_ai_settings_file(store);
}

Result<void> write_ai_settings_file(const DataStore& store, const std::filesystem::path& path,
                                    const AiSettings& settings) {
  return write_json_record_file(store, path, ai_settings_record(settings));
}

Result<AiSettingsView> store_ai_settings(const DataStore& store, const AiSettings& settings) {
  MURMLET_TRY_VOID(validate_ai_settings(settings));
  {
    // One hold covers the key check and the write, so code that respects the lock cannot remove
    // the key between them. The block ends the hold before get_ai_settings, which takes the same
    // lock.
    auto held = MURMLET_TRY(lock_data_store(store));
    // Only that a key can be loaded matters here; the key itself goes at once.
    if (settings.backend == AiBackend::OpenRouter) (void)MURMLET_TRY(load_openrouter_key(store));
    MURMLET_TRY_VOID(write_ai_settings_file(store, data_root(store) / "ai-settings.json", settings));
  }
  return get_ai_settings(store);
}

Result<AiSettingsView> get_ai_settings(const DataStore& store) {
  auto held = MURMLET_TRY(lock_data_store(store));
  AiSettingsView view;
  // A settings file that fails to read or validate fails the whole view, whereas trouble with the
  // key just shows as not connected.
  view.settings = MURMLET_TRY(read_ai_settings_file(store));
  view.connected = openrouter_connected(store);
  return view;
}

Result<AiSettingsView> save_ai_settings(const DataStore& store, const AiSettings& settings) {
  // The flag is set before any check, so a save that is refused afterwards has still cancelled the
  // review.
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  if (settings.backend == AiBackend::Local) {
    // This check exists only here, not in store_ai_settings, so a caller that goes straight there
    // skips it. Without it, Notes would keep pointing at OpenRouter while the backend says Local.
    Settings general = MURMLET_TRY(load_settings(store));
    if (general.notes_model == kOpenRouterModelId) {
      return fail("Choose a local Notes model before switching AI processing back to Local.");
    }
  }
  return store_ai_settings(store, settings);
}

json::Record ai_settings_view_record(const AiSettingsView& view) {
  // Starts from the file's record, so a member added there shows up in the view too.
  json::Record record = ai_settings_record(view.settings);
  record["connected"] = view.connected;
  record["supported"] = view.supported;
  record["help"] = view.help;
  return record;
}

std::optional<std::string> write_ai_settings_view_json(const AiSettingsView& view) {
  return json::write_compact(ai_settings_view_record(view));
}

}  // namespace murmlet
