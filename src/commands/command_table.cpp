#include "commands/command_table.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/app_snapshot.h"
#include "commands/command_arms.h"

namespace murmlet {

Result<shell::App> CommandContext::shell_app() const {
  if (!app) return fail(std::string(kStillStartingMessage));
  return *app;
}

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
          return json::Value(value.record);
        } else {
          return app_snapshot_to_value(std::move(value));
        }
      },
      std::move(output));
}

const json::Value* argument_member(const CommandArguments& args, std::string_view key) {
  if (!args.payload.is_object()) return nullptr;
  auto found = args.payload.find(key);
  if (found == args.payload.end()) return nullptr;
  return &*found;
}

Error argument_failure(const CommandArguments& args, std::string_view key, const json::DecodeError& error) {
  const std::string inner = ipc::decode_error_text(error);
  switch (args.door) {
    case CommandDoor::FrontEnd:
      return ipc::invalid_args(key, args.command, inner);
    case CommandDoor::ControlSocket:
      return Error{fmt::format("Argument `{}`: {}", key, inner)};
  }
  return Error{inner};
}

Error missing_key_failure(const CommandArguments& args, std::string_view key) {
  return ipc::invalid_args(key, args.command, ipc::missing_key_text(args.command, key));
}

namespace {

std::vector<CommandRow> gather_rows() {
  std::vector<CommandRow> rows;
  for (auto add : {dispatcher_command_rows, settings_command_rows, ai_command_rows, audio_command_rows,
                   dictation_command_rows, meeting_command_rows, model_command_rows, setup_command_rows,
                   window_command_rows}) {
    std::vector<CommandRow> more = add();
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  }
  return rows;
}

struct Table {
  std::vector<CommandRow> rows = gather_rows();
  std::map<std::string_view, const CommandRow*> by_name;

  Table() {
    for (const CommandRow& row : rows) by_name.emplace(row.name, &row);
  }
};

const Table& table() {
  static const Table built;
  return built;
}

}  // namespace

std::span<const CommandRow> command_rows() { return table().rows; }

const CommandRow* find_command_row(std::string_view name) {
  const auto& by_name = table().by_name;
  auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

}  // namespace murmlet
