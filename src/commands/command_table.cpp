/*
 * Gathers the command rows of all subsystems into one table and derives from it the two ordered
 * name lists through which the front end and the socket find a row. The table is built on first
 * use and then stays constant for the life of the program, so the spans and pointers handed out
 * keep pointing into it. The rest serves a call on either side of its body: arguments are looked
 * up and their failures worded for the door, and a finished output becomes compact text or a JSON
 * value.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>

#include "app/app_snapshot.h"
#include "commands/command_arms.h"

namespace murmlet {

Result<shell::App> CommandContext::shell_app() const {
  if (!app) return fail(std::string(kStillStartingMessage));
  return *app;
}

// Takes the output by value so that a snapshot can be moved into its writer. The last branch of
// the visit handles AppState, the one alternative the two tests leave over.
Result<std::string> output_text(CommandOutput output) {
  return std::visit(
      [](auto&& value) -> Result<std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, NullOutput>) {
          return std::string(ipc::kNullResult);
        } else if constexpr (std::is_same_v<T, RecordOutput>) {
          std::optional<std::string> text = json::write_compact(value.record);
          if (!text) return fail(std::string(value.unwritable));
          return std::move(*text);
        } else {
          return app_snapshot_to_json(std::move(value));
        }
      },
      std::move(output));
}

Result<json::Value> output_value(CommandOutput output) {
  return std::visit(
      [](auto&& value) -> Result<json::Value> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, NullOutput>) {
          return json::Value(nullptr);
        } else if constexpr (std::is_same_v<T, RecordOutput>) {
          // Refused as the front end refuses it, rather than left for the reply's encoding.
          if (!json::write_compact(value.record)) return fail(std::string(value.unwritable));
          // Building a Value from the Record gives up the order in which its members were added,
          // which output_text keeps.
          return json::Value(value.record);
        } else {
          return app_snapshot_to_value(std::move(value));
        }
      },
      std::move(output));
}

// The pointer leads into the caller's payload and lasts only as long as that does. A member that
// is present but null comes back as a non-null pointer to a JSON null, so callers test for both.
const json::Value* argument_member(const CommandArguments& args, std::string_view key) {
  if (!args.payload.is_object()) return nullptr;
  auto found = args.payload.find(key);
  if (found == args.payload.end()) return nullptr;
  return &*found;
}

Error argument_failure(const CommandArguments& args, std::string_view key, const json::DecodeError& error) {
  const std::string inner = ipc::decode_error_text(error);
  switch (args.door) {
    case CommandDoor::FrontEnd: return ipc::invalid_args(key, args.command, inner);
    case CommandDoor::ControlSocket: return Error{fmt::format("Argument `{}`: {}", key, inner)};
  }
  // Reached only if the door holds a value outside the enumeration; a new door needs its own case
  // above, or its failures lose the key.
  return Error{inner};
}

// Does not look at the door itself: required_argument calls it for the front end only.
Error missing_key_failure(const CommandArguments& args, std::string_view key) {
  return ipc::invalid_args(key, args.command, ipc::missing_key_text(args.command, key));
}

namespace {

std::vector<CommandRow> gather_rows() {
  std::vector<CommandRow> rows;
  for (auto add : {dispatcher_command_rows, socket_command_rows, settings_command_rows, ai_command_rows,
                   audio_command_rows, dictation_command_rows, meeting_command_rows, model_command_rows,
                   permission_command_rows, report_command_rows, setup_command_rows, window_command_rows}) {
    std::vector<CommandRow> more = add();
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  }
  return rows;
}

// One door's list: every name it serves, at its place. A place taken twice or left
// empty is a fault of the table itself, found when the table is first read; the program stops
// there rather than serve a list in another order than the published one.
struct DoorList {
  std::vector<DoorEntry> entries;
  // These pointers lead into the entries vector. Moving a DoorList keeps them good, since the
  // vector's buffer moves along, but a copy would still point into the original.
  std::map<std::string_view, const DoorEntry*> by_name;
};

// Grows the list as needed, so rows may arrive in any order: place 3 in an empty list makes four
// slots, with 0 to 2 empty until their own rows come.
void place_entry(std::vector<std::optional<DoorEntry>>& places, int place, DoorEntry entry) {
  if (place < 0) return;
  const auto index = static_cast<std::size_t>(place);
  if (index >= places.size()) places.resize(index + 1);
  if (places[index]) {
    fmt::print(stderr, "The command table puts {} and {} at one place of a door's list.\n", places[index]->name,
               entry.name);
    std::abort();
  }
  places[index] = entry;
}

DoorList door_list(std::vector<std::optional<DoorEntry>> places) {
  DoorList list;
  for (std::size_t index = 0; index < places.size(); ++index) {
    if (!places[index]) {
      fmt::print(stderr, "The command table leaves place {} of a door's list empty.\n", index);
      std::abort();
    }
    list.entries.push_back(*places[index]);
  }
  // The index is filled only after the last push_back, because a growing vector moves its entries
  // and would leave earlier pointers dangling.
  for (const DoorEntry& entry : list.entries) list.by_name.emplace(entry.name, &entry);
  return list;
}

struct Table {
  // Initialised before the constructor body runs, which takes the address of each row. The vector
  // must not change afterwards, as both doors' entries point into it.
  std::vector<CommandRow> rows = gather_rows();
  std::map<std::string_view, const CommandRow*> by_name;
  DoorList front_end;
  DoorList socket;

  Table() {
    // Keyed by the row's own name, so a differing socket name is not found here. emplace keeps the
    // first row gathered under a name.
    for (const CommandRow& row : rows) by_name.emplace(row.name, &row);
    std::vector<std::optional<DoorEntry>> front_end_places;
    std::vector<std::optional<DoorEntry>> socket_places;
    auto place = [&](std::string_view name, const CommandDoors& doors, const CommandRow* row) {
      place_entry(front_end_places, doors.front_end, DoorEntry{.name = name, .row = row});
      const std::string_view socket_name = doors.socket_name.empty() ? name : doors.socket_name;
      place_entry(socket_places, doors.socket,
                  DoorEntry{.name = socket_name, .socket_args = doors.socket_args, .row = row});
    };
    for (const CommandRow& row : rows) place(row.name, row.doors, &row);
    // Gaps can be judged only once every row has been placed, hence the two passes.
    front_end = door_list(std::move(front_end_places));
    socket = door_list(std::move(socket_places));
  }
};

// Initialisation of the local static is thread-safe and happens once. The functions that add rows
// must not call back into the table, since re-entering it while it is being built is undefined.
const Table& table() {
  static const Table built;
  return built;
}

const DoorEntry* find_entry(const DoorList& list, std::string_view name) {
  auto found = list.by_name.find(name);
  return found == list.by_name.end() ? nullptr : found->second;
}

constexpr std::uint64_t kSocketListLimit = 50;

constexpr std::array<json::EnumName<SetupProfile>, 4> kSocketSetupProfileNames = {{
    {"accurate", SetupProfile::Accurate},
    {"balanced", SetupProfile::Balanced},
    {"light", SetupProfile::Light},
    {"custom", SetupProfile::Custom},
}};

// A unit variant given as its name, or as an object whose single key is the name and whose
// value is null.
template <class E>
json::Decoded<E> decode_unit_variant(const json::Value& value, std::type_identity_t<json::EnumNames<E>> names) {
  // Points into the value being decoded, at its string or its single key, so nothing is copied.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Also turns away an empty object, which has no first member for the lines below to read.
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
  // With the replace handler, a name that is not valid UTF-8 still gives a message; the default
  // handler would throw.
  return std::unexpected(json::DecodeError{
      json::Pointer(),
      fmt::format("unknown variant `{}`, expected one of {}",
                  json::Value(*name).dump(-1, ' ', false, json::Value::error_handler_t::replace), accepted)});
}

// Keeps a reference to args, which must outlive the result. The command stays empty because the
// socket's failure wording does not use it.
CommandArguments socket_arguments(const json::Value& args) {
  return CommandArguments{.door = CommandDoor::ControlSocket, .command = {}, .payload = args};
}

}  // namespace

// In the order gathered, which is neither door's order.
std::span<const CommandRow> command_rows() { return table().rows; }

const CommandRow* find_command_row(std::string_view name) {
  const auto& by_name = table().by_name;
  auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

std::span<const DoorEntry> front_end_entries() { return table().front_end.entries; }
std::span<const DoorEntry> socket_entries() { return table().socket.entries; }
const DoorEntry* find_front_end_entry(std::string_view name) { return find_entry(table().front_end, name); }
const DoorEntry* find_socket_entry(std::string_view name) { return find_entry(table().socket, name); }

// {} and {"limit": null} both give 50, {"limit": 10} gives 10, and a value that does not decode
// fails instead of falling back. No upper bound is applied here.
Result<std::uint64_t> read_limit_argument(const json::Value& args) {
  auto limit = MURMLET_TRY(optional_argument(socket_arguments(args), "limit", json::decode_integer<std::uint64_t>));
  return limit.value_or(kSocketListLimit);
}

// {"profile": "light"} and {"profile": {"light": null}} both give Light. A missing profile reaches
// the decoder as null and fails with its "expected string or map" message.
Result<SetupProfile> read_setup_profile_argument(const json::Value& args) {
  return required_argument(socket_arguments(args), "profile", [](const json::Value& value) {
    return decode_unit_variant<SetupProfile>(value, kSocketSetupProfileNames);
  });
}

}  // namespace murmlet
