#include "commands/cli_arguments.h"

#include <array>
#include <fmt/format.h>

#include "json/json_decode.h"

namespace murmlet {

namespace {

constexpr std::uint64_t kDefaultListLimit = 50;

const json::Value& argument(const json::Value& args, std::string_view name) {
  static const json::Value null_value;
  if (!args.is_object()) return null_value;
  auto found = args.find(name);
  return found == args.end() ? null_value : *found;
}

Error argument_error(std::string_view name, const json::DecodeError& error) {
  std::string reason = error.at.empty() ? error.reason : json::describe(error);
  return Error{fmt::format("Argument `{}`: {}", name, reason)};
}

template <class T>
Result<T> decoded_or_error(std::string_view name, json::Decoded<T> decoded) {
  if (!decoded) return std::unexpected(argument_error(name, decoded.error()));
  return std::move(*decoded);
}

template <class T, class Decode>
Result<std::optional<T>> read_optional(const json::Value& args, std::string_view name, Decode decode) {
  const json::Value& value = argument(args, name);
  if (value.is_null()) return std::optional<T>();
  auto decoded = decode(value);
  if (!decoded) return std::unexpected(argument_error(name, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

constexpr std::array<json::EnumName<SetupProfile>, 4> kSetupProfileNames = {{
    {"accurate", SetupProfile::Accurate},
    {"balanced", SetupProfile::Balanced},
    {"light", SetupProfile::Light},
    {"custom", SetupProfile::Custom},
}};

// A unit variant given as its name, or as an object whose single key is the name and whose
// value is null.
template <class E>
json::Decoded<E> decode_unit_variant(const json::Value& value, std::type_identity_t<json::EnumNames<E>> names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(json::DecodeError{json::Pointer(), "invalid value: map, expected map with a single key"});
    }
    if (!value.begin().value().is_null()) {
      return std::unexpected(json::DecodeError{json::Pointer(), "invalid type: a value, expected unit variant"});
    }
    name = &value.begin().key();
  } else {
    return std::unexpected(json::DecodeError{json::Pointer(), "invalid type, expected string or map"});
  }
  std::string accepted;
  for (const json::EnumName<E>& entry : names) {
    if (*name == entry.text) return entry.value;
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", entry.text);
  }
  return std::unexpected(json::DecodeError{
      json::Pointer(), fmt::format("unknown variant `{}`, expected one of {}",
                                   json::Value(*name).dump(-1, ' ', false, json::Value::error_handler_t::replace),
                                   accepted)});
}

}  // namespace

Result<std::string> read_string_argument(const json::Value& args, std::string_view name) {
  return decoded_or_error(name, json::decode_string(argument(args, name)));
}

Result<std::optional<std::string>> read_optional_string_argument(const json::Value& args, std::string_view name) {
  return read_optional<std::string>(args, name, json::decode_string);
}

Result<bool> read_flag_argument(const json::Value& args, std::string_view name) {
  return decoded_or_error(name, json::decode_bool(argument(args, name)));
}

Result<std::optional<bool>> read_optional_flag_argument(const json::Value& args, std::string_view name) {
  return read_optional<bool>(args, name, json::decode_bool);
}

Result<std::vector<std::string>> read_ids_argument(const json::Value& args) {
  return decoded_or_error("ids", json::decode_strings(argument(args, "ids")));
}

Result<std::vector<Acknowledgment>> read_acknowledgments_argument(const json::Value& args) {
  return decoded_or_error("acknowledgments",
                          json::decode_array(argument(args, "acknowledgments"), decode_acknowledgment));
}

Result<std::uint64_t> read_limit_argument(const json::Value& args) {
  auto limit = MURMLET_TRY(read_optional<std::uint64_t>(args, "limit", json::decode_integer<std::uint64_t>));
  return limit.value_or(kDefaultListLimit);
}

Result<std::optional<std::uint64_t>> read_result_session_id_argument(const json::Value& args) {
  return read_optional<std::uint64_t>(args, "resultSessionId", json::decode_integer<std::uint64_t>);
}

Result<std::uint64_t> read_required_result_session_id_argument(const json::Value& args) {
  return decoded_or_error("resultSessionId", json::decode_integer<std::uint64_t>(argument(args, "resultSessionId")));
}

Result<SetupProfile> read_setup_profile_argument(const json::Value& args) {
  return decoded_or_error("profile", decode_unit_variant<SetupProfile>(argument(args, "profile"), kSetupProfileNames));
}

Result<Settings> read_settings_argument(const json::Value& args) {
  return decoded_or_error("settings", deserialize_settings(argument(args, "settings")));
}

Result<std::vector<VocabularyEntry>> read_vocabulary_entries_argument(const json::Value& args) {
  return decoded_or_error("entries", json::array_of(decode_vocabulary_entry)(argument(args, "entries")));
}

Result<std::vector<LearnedEntry>> parse_learned_entries_arg(const json::Value& args) {
  return decoded_or_error("entries", json::array_of(decode_learned_entry)(argument(args, "entries")));
}

Result<NotesPreset> read_notes_preset_argument(const json::Value& args) {
  return decoded_or_error("preset", decode_unit_variant<NotesPreset>(argument(args, "preset"), kNotesPresetNames));
}

Result<AiSettings> read_ai_settings_argument(const json::Value& args) {
  return decoded_or_error("settings", decode_ai_settings(argument(args, "settings")));
}

}  // namespace murmlet
