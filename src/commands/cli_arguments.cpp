/*
 * Turns the JSON arguments of a control-socket request into typed values, or into an error the
 * caller can pass on. Each reader wraps `args` for the socket door and hands it, with a key and a
 * decoder, to `required_argument` or `optional_argument`, so the choice between those two decides
 * whether absence is an error or an empty optional. The readers share no mutable state and can be
 * called in any order. Setup profiles and notes presets go through a local decoder that accepts
 * two spellings of an enum name.
 */
#include "commands/cli_arguments.h"

#include <array>
#include <fmt/format.h>

#include "commands/command_table.h"
#include "json/json_decode.h"

namespace murmlet {

namespace {

constexpr std::uint64_t kDefaultListLimit = 50;

// The socket's readers are the command table's, worded for the socket.
CommandArguments socket_arguments(const json::Value& args) {
  return CommandArguments{.door = CommandDoor::ControlSocket, .command = {}, .payload = args};
}

// The order here is also the order in which a refused profile's error lists the accepted names.
constexpr std::array<json::EnumName<SetupProfile>, 4> kCliSetupProfileNames = {{
    {"accurate", SetupProfile::Accurate},
    {"balanced", SetupProfile::Balanced},
    {"light", SetupProfile::Light},
    {"custom", SetupProfile::Custom},
}};

// A unit variant given as its name, or as an object whose single key is the name and whose
// value is null.
template <class E>
json::Decoded<E> decode_unit_variant(const json::Value& value, std::type_identity_t<json::EnumNames<E>> names) {
  // Points into `value` rather than copying the name, so it must not outlive `value`.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // This check has to come before `begin()` is dereferenced: an empty object has no first entry
    // and is refused here, as is one with two keys.
    if (value.size() != 1) {
      return std::unexpected(json::DecodeError{json::Pointer(), "invalid value: map, expected map with a single key"});
    }
    // `{"light": null}` passes and means the same as `"light"`, while `{"light": {}}` or
    // `{"light": 1}` is refused.
    if (!value.begin().value().is_null()) {
      return std::unexpected(json::DecodeError{json::Pointer(), "invalid type: a value, expected unit variant"});
    }
    name = &value.begin().key();
  } else {
    return std::unexpected(json::DecodeError{json::Pointer(), "invalid type, expected string or map"});
  }
  // Collected while searching but used only when no entry matches; for the setup profiles it ends
  // as `accurate`, `balanced`, `light`, `custom`, each in backticks. The comparison is exact, so
  // `Light` does not match.
  std::string accepted;
  for (const json::EnumName<E>& entry : names) {
    if (*name == entry.text) return entry.value;
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", entry.text);
  }
  // Dumping the name as JSON escapes control characters and adds double quotes, so `fast` is
  // reported as `"fast"`. The `replace` handler substitutes invalid UTF-8, where the default
  // strict handler would throw while the error is being built.
  return std::unexpected(json::DecodeError{
      json::Pointer(), fmt::format("unknown variant `{}`, expected one of {}",
                                   json::Value(*name).dump(-1, ' ', false, json::Value::error_handler_t::replace),
                                   accepted)});
}

}  // namespace

Result<std::string> read_string_argument(const json::Value& args, std::string_view name) {
  return required_argument(socket_arguments(args), name, json::decode_string);
}

Result<std::optional<std::string>> read_optional_string_argument(const json::Value& args, std::string_view name) {
  return optional_argument(socket_arguments(args), name, json::decode_string);
}

Result<bool> read_flag_argument(const json::Value& args, std::string_view name) {
  return required_argument(socket_arguments(args), name, json::decode_bool);
}

Result<std::optional<bool>> read_optional_flag_argument(const json::Value& args, std::string_view name) {
  return optional_argument(socket_arguments(args), name, json::decode_bool);
}

Result<std::vector<std::string>> read_ids_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "ids", json::decode_strings);
}

Result<std::vector<Acknowledgment>> read_acknowledgments_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "acknowledgments", json::array_of(decode_acknowledgment));
}

Result<std::uint64_t> read_limit_argument(const json::Value& args) {
  // A limit that fails to decode returns its error here, so the default stands in only for an
  // absent or null one. An explicit 0 is kept as 0.
  auto limit = MURMLET_TRY(optional_argument(socket_arguments(args), "limit", json::decode_integer<std::uint64_t>));
  return limit.value_or(kDefaultListLimit);
}

Result<std::optional<std::uint64_t>> read_result_session_id_argument(const json::Value& args) {
  return optional_argument(socket_arguments(args), "resultSessionId", json::decode_integer<std::uint64_t>);
}

Result<std::uint64_t> read_required_result_session_id_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "resultSessionId", json::decode_integer<std::uint64_t>);
}

Result<SetupProfile> read_setup_profile_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "profile", [](const json::Value& value) {
    // The enum type must be spelled out because the names parameter is a non-deduced context,
    // which also lets the array convert to the table type.
    return decode_unit_variant<SetupProfile>(value, kCliSetupProfileNames);
  });
}

Result<Settings> read_settings_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "settings", deserialize_settings);
}

Result<std::vector<VocabularyEntry>> read_vocabulary_entries_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "entries", json::array_of(decode_vocabulary_entry));
}

Result<std::vector<LearnedEntry>> parse_learned_entries_arg(const json::Value& args) {
  return required_argument(socket_arguments(args), "entries", json::array_of(decode_learned_entry));
}

Result<NotesPreset> read_notes_preset_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "preset", [](const json::Value& value) {
    // Presets accept the same two forms as setup profiles: the bare name, or a single-key object
    // holding null.
    return decode_unit_variant<NotesPreset>(value, kNotesPresetNames);
  });
}

Result<AiSettings> read_ai_settings_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "settings", decode_ai_settings);
}

}  // namespace murmlet
