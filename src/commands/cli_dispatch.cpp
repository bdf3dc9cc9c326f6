#include "commands/cli_dispatch.h"

#include <array>
#include <future>
#include <map>

#include <fmt/format.h>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/cli_server.h"
#include "commands/command_table.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

constexpr std::array<CliCommandSpec, 85> kCliCommandSpecs = {{
    {"ping", ""},
    {"commands", ""},
    {"get_state", ""},
    {"get_snapshot", ""},
    {"save_settings", "settings"},
    {"get_diagnostics", ""},
    {"get_model_acceleration", ""},
    {"show_page", "page"},
    {"open_path", "kind"},
    {"start_dictation", ""},
    {"stop_dictation", ""},
    {"cancel_dictation", ""},
    {"stop_cleanup", ""},
    {"test_microphone", ""},
    {"set_screen_tab", "visible, expanded?, focus?, pinned?"},
    {"screen_tab_record", ""},
    {"screen_tab_meeting", ""},
    {"copy_last_dictation", ""},
    {"copy_text", "original, resultSessionId?"},
    {"copy_smart_original", "resultSessionId"},
    {"list_dictations", "limit"},
    {"count_dictations", ""},
    {"delete_dictation", "id, confirmed"},
    {"delete_all_dictations", "confirmed"},
    {"save_dictation_correction", "id, text, scope?"},
    {"copy_history", "id, original"},
    {"copy_history_pre_model", "id"},
    {"get_vocabulary", ""},
    {"save_vocabulary", "entries"},
    {"get_learning", ""},
    {"save_learning", "entries"},
    {"reset_learning", "confirmed"},
    {"learn_correction", "id, heard, written"},
    {"list_meetings", ""},
    {"get_meeting", "id"},
    {"start_meeting", "title, source"},
    {"stop_meeting", ""},
    {"import_media", "path"},
    {"join_meetings", "ids, title?"},
    {"transcribe_meeting", "id, model?"},
    {"cancel_meeting", "id"},
    {"save_meeting", "id, title, transcript, notes, cleanedTranscript?"},
    {"clean_meeting", "id"},
    {"set_meeting_speaker_labels", "id, enabled, confirmed"},
    {"meeting_speakers", "id"},
    {"rename_meeting_speaker", "id, from, to"},
    {"generate_notes", "id, preset, instructions"},
    {"export_meeting", "id, path, format, transcriptVersion?"},
    {"export_meeting_audio", "id, path"},
    {"delete_meeting", "id"},
    {"system_audio_status", ""},
    {"permission_status", "kind"},
    {"permission_assistant", "kind, action"},
    {"permission_reset", "kind"},
    {"get_setup", ""},
    {"get_hardware_profile", ""},
    {"apply_setup_profile", "profile"},
    {"complete_setup", ""},
    {"locate_models", "path"},
    {"locate_converter", "path"},
    {"install_media_support", ""},
    {"get_model_library", ""},
    {"start_model_install", "id"},
    {"cancel_model_install", "id"},
    {"remove_model", "id, confirmed"},
    {"get_download_requirements", "ids"},
    {"acknowledge_download_terms", "acknowledgments"},
    {"consent_install_asr_model", "id"},
    {"consent_install_text_model", "id"},
    {"get_ai_settings", ""},
    {"save_ai_settings", "settings"},
    {"connect_openrouter", ""},
    {"cancel_ai_connect", ""},
    {"open_openrouter_privacy", ""},
    {"disconnect_openrouter", ""},
    {"list_ai_models", ""},
    {"list_ai_catalog", ""},
    {"check_ai_model", "model"},
    {"suggest_vocabulary", ""},
    {"cancel_vocabulary_suggestions", ""},
    {"check_for_updates", ""},
    {"download_update", ""},
    {"restart_to_update", ""},
    {"dismiss_update_notice", ""},
    {"quit_app", ""},
}};

// A command's result before it becomes a value or a reply: the application snapshot stays a
// record until then, as its value form is written straight into the reply's text.
using SocketOutput = std::variant<json::Value, AppState>;

using LocalAnswer = Result<SocketOutput> (*)(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                             const json::Value& args);

Result<SocketOutput> ping(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  return json::Value{{"version", MURMLET_VERSION},
                     {"protocol", kCliProtocolVersion},
                     {"pid", platform::current_process_id()}};
}

Result<SocketOutput> list_commands(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  json::Value rows = json::Value::array();
  for (const CliCommandSpec& spec : kCliCommandSpecs) rows.push_back({{"command", spec.command}, {"args", spec.args}});
  return rows;
}

Result<SocketOutput> get_state(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  return build_app_snapshot(snapshot_sources(*runtime));
}

Result<SocketOutput> quit_app(const CliApp& app, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  record_recognition_event("cli-quit-requested", "", platform::current_process_id(), 0, 0, 0);
  app.start_quit_task(runtime);
  return json::Value{{"quitting", true}};
}

// The commands the socket answers itself, without a row of the command table.
const std::map<std::string_view, LocalAnswer>& local_answers() {
  static const std::map<std::string_view, LocalAnswer> answers = {
      {"ping", ping},
      {"commands", list_commands},
      {"get_state", get_state},
      {"quit_app", quit_app},
  };
  return answers;
}

// The socket's clients name two install commands as the front end does not.
std::string_view row_name(std::string_view command) {
  if (command == "consent_install_asr_model") return "install_asr_model";
  if (command == "consent_install_text_model") return "install_text_model";
  return command;
}

const CommandRow* socket_row(std::string_view command) {
  if (!is_cli_command(command)) return nullptr;
  return find_command_row(row_name(command));
}

asio::awaitable<void> run_task_row(BodyTask task, CommandContext context,
                                   std::shared_ptr<std::promise<Result<CommandOutput>>> answer) {
  Result<CommandOutput> outcome = co_await task(std::move(context));
  answer->set_value(std::move(outcome));
}

// Requests are served on the blocking pool, so waiting here for the task holds up no task.
Result<CommandOutput> await_task_row(BodyTask task, CommandContext context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  auto answer = std::make_shared<std::promise<Result<CommandOutput>>>();
  std::future<Result<CommandOutput>> outcome = answer->get_future();
  shell::spawn_task(app, run_task_row(std::move(task), std::move(context), std::move(answer)));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    // The run ended before the task could finish; its frame went without an answer.
    return fail("The application is shutting down.");
  }
}

// The socket's door onto a row: the arguments in the socket's wording, the body (here, as the
// request already runs on the blocking pool, or as its task), the result as a value or snapshot.
Result<SocketOutput> run_row(const CommandRow& row, const CliApp& app, std::shared_ptr<Runtime> runtime,
                             std::string_view command, const json::Value& args) {
  BoundBody bound = MURMLET_TRY(row.bind(CommandArguments{CommandDoor::ControlSocket, command, args}));
  CommandContext context{.runtime = std::move(runtime), .events = app.events, .app = app.shell_app};
  CommandOutput output = MURMLET_TRY(std::visit(
      [&](auto& body) -> Result<CommandOutput> {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, BodyNow>) {
          return body(context);
        } else {
          return await_task_row(std::move(body), std::move(context));
        }
      },
      bound));
  if (AppState* snapshot = std::get_if<AppState>(&output)) return std::move(*snapshot);
  return output_value(std::move(output));
}

Error unknown_command(std::string_view command) {
  return Error{fmt::format("Unknown command `{}`. Run `murmlet-cli commands` for the list.", command)};
}

}  // namespace

std::span<const CliCommandSpec> cli_command_specs() { return kCliCommandSpecs; }

bool is_cli_command(std::string_view command) {
  for (const CliCommandSpec& spec : kCliCommandSpecs) {
    if (spec.command == command) return true;
  }
  return false;
}

bool has_cli_route(std::string_view command) {
  return is_cli_command(command) && (local_answers().contains(command) || socket_row(command) != nullptr);
}

namespace {

Result<SocketOutput> run_cli_request(const CliApp& app, std::string_view command, const json::Value& args) {
  std::shared_ptr<Runtime> runtime = app.managed_runtime ? app.managed_runtime() : nullptr;
  if (!runtime) return fail(std::string(kStillStartingMessage));
  if (!is_cli_command(command)) return std::unexpected(unknown_command(command));
  if (auto local = local_answers().find(command); local != local_answers().end()) {
    return local->second(app, runtime, args);
  }
  // An allow-listed command whose row this build does not have yet answers like an unknown one;
  // it never reaches a stand-in.
  const CommandRow* row = socket_row(command);
  if (row == nullptr) return std::unexpected(unknown_command(command));
  return run_row(*row, app, std::move(runtime), command, args);
}

}  // namespace

Result<json::Value> dispatch_cli_request(const CliApp& app, std::string_view command, const json::Value& args) {
  SocketOutput output = MURMLET_TRY(run_cli_request(app, command, args));
  if (AppState* snapshot = std::get_if<AppState>(&output)) return app_snapshot_to_value(std::move(*snapshot));
  return std::get<json::Value>(std::move(output));
}

Result<CliResult> dispatch_cli_request_for_reply(const CliApp& app, std::string_view command, const json::Value& args) {
  SocketOutput output = MURMLET_TRY(run_cli_request(app, command, args));
  if (AppState* snapshot = std::get_if<AppState>(&output)) {
    std::string text;
    if (!write_app_snapshot_value_json(*snapshot, text)) return WrittenResult{std::nullopt};
    return WrittenResult{std::move(text)};
  }
  return std::get<json::Value>(std::move(output));
}

}  // namespace murmlet
