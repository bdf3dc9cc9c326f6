#include "commands/commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/command_arms.h"
#include "commands/command_table.h"

namespace murmlet {

namespace {

constexpr std::array<std::string_view, 100> kIpcCommandNames = {
    "begin_onboarding",
    "confirm_onboarding_profile",
    "queue_onboarding_download",
    "onboarding_microphone",
    "finish_onboarding",
    "onboarding_paste_permission",
    "complete_setup",
    "get_setup",
    "get_hardware_profile",
    "apply_setup_profile",
    "locate_models",
    "locate_converter",
    "install_media_support",
    "get_model_acceleration",
    "open_permission_settings",
    "permission_status",
    "permission_reset",
    "permission_assistant",
    "permission_drag",
    "system_audio_status",
    "get_pending_crash",
    "dismiss_crash",
    "prepare_report",
    "send_report",
    "copy_report",
    "open_report_issues",
    "check_for_updates",
    "download_update",
    "restart_to_update",
    "dismiss_update_notice",
    "get_model_library",
    "start_model_install",
    "cancel_model_install",
    "remove_model",
    "install_asr_model",
    "install_text_model",
    "get_download_requirements",
    "acknowledge_download_terms",
    "open_download_license",
    "open_model_license",
    "open_punctuation_model_page",
    "get_ai_settings",
    "save_ai_settings",
    "connect_openrouter",
    "cancel_ai_connect",
    "disconnect_openrouter",
    "open_openrouter_privacy",
    "list_ai_catalog",
    "list_ai_models",
    "check_ai_model",
    "suggest_vocabulary",
    "cancel_vocabulary_suggestions",
    "get_snapshot",
    "save_settings",
    "show_page",
    "get_diagnostics",
    "open_path",
    "open_legal_link",
    "drag_screen_tab",
    "start_dictation",
    "stop_dictation",
    "cancel_dictation",
    "stop_cleanup",
    "test_microphone",
    "screen_tab_record",
    "set_screen_tab",
    "screen_tab_meeting",
    "copy_last_dictation",
    "copy_text",
    "copy_smart_original",
    "copy_history",
    "copy_history_pre_model",
    "list_dictations",
    "count_dictations",
    "delete_dictation",
    "delete_all_dictations",
    "save_dictation_correction",
    "get_vocabulary",
    "save_vocabulary",
    "get_learning",
    "save_learning",
    "reset_learning",
    "learn_correction",
    "list_meetings",
    "get_meeting",
    "start_meeting",
    "stop_meeting",
    "import_media",
    "join_meetings",
    "transcribe_meeting",
    "clean_meeting",
    "generate_notes",
    "cancel_meeting",
    "save_meeting",
    "delete_meeting",
    "meeting_speakers",
    "rename_meeting_speaker",
    "set_meeting_speaker_labels",
    "export_meeting",
    "export_meeting_audio",
};

// The front end's door onto a row: the managed Runtime first when the row takes it, then the
// arguments in the front end's wording, then the body where the row runs it; results go out as
// compact text in record order.
Result<CommandContext> front_end_context(const shell::App& app, const shell::CommandCall& call,
                                         const CommandRow& row) {
  CommandContext context{.events = shell::event_sink(app), .app = app, .window_label = call.window_label};
  if (row.takes_runtime == TakesRuntime::Yes) context.runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  return context;
}

Result<std::string> run_now(const CommandRow& row, const shell::App& app, const shell::CommandCall& call) {
  CommandContext context = MURMLET_TRY(front_end_context(app, call, row));
  BoundBody bound = MURMLET_TRY(row.bind(CommandArguments{CommandDoor::FrontEnd, call.command, call.args}));
  CommandOutput output = MURMLET_TRY(std::get<BodyNow>(bound)(context));
  return output_text(std::move(output));
}

asio::awaitable<Result<std::string>> run_task(const CommandRow& row, shell::App app, shell::CommandCall call) {
  Result<CommandContext> context = front_end_context(app, call, row);
  if (!context) co_return std::unexpected(context.error());
  Result<BoundBody> bound = row.bind(CommandArguments{CommandDoor::FrontEnd, call.command, call.args});
  if (!bound) co_return std::unexpected(bound.error());
  Result<CommandOutput> output = co_await std::get<BodyTask>(*bound)(std::move(*context));
  if (!output) co_return std::unexpected(output.error());
  co_return output_text(std::move(*output));
}

// A row is served when the name is one of the hundred and its command function exists; never a
// stand-in.
const CommandRow* front_end_row(std::string_view command) {
  if (std::ranges::find(kIpcCommandNames, command) == kIpcCommandNames.end()) return nullptr;
  return find_command_row(command);
}

}  // namespace

std::span<const std::string_view> ipc_command_names() { return kIpcCommandNames; }

bool has_ipc_route(std::string_view command) { return front_end_row(command) != nullptr; }

shell::CommandHandling dispatch_ipc_command(const shell::App& app, const shell::CommandCall& call,
                                            shell::CallReply& reply) {
  // Exact lookup of the name before anything of the call is read: same length, same bytes.
  const CommandRow* row = front_end_row(call.command);
  if (row == nullptr) return shell::CommandHandling::NotHandled;
  switch (row->runs) {
    case RunsOn::CallingThread:
      ipc::answer_now(app, call, reply, [row](const shell::App& app, const shell::CommandCall& call) {
        return run_now(*row, app, call);
      });
      break;
    case RunsOn::BlockingPool:
      ipc::answer_from_pool(app, call, reply, [row](const shell::App& app, const shell::CommandCall& call) {
        return run_now(*row, app, call);
      });
      break;
    case RunsOn::Task:
      ipc::answer_from_task(app, call, reply, [row](shell::App app, shell::CommandCall call) {
        return run_task(*row, std::move(app), std::move(call));
      });
      break;
  }
  return shell::CommandHandling::Handled;
}

}  // namespace murmlet
