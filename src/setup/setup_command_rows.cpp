// The setup commands, as both doors reach them.
#include "app/runtime.h"
#include "commands/cli_arguments.h"
#include "commands/command_table.h"
#include "models/model_library.h"
#include "setup/setup_profile.h"
#include "setup/setup_progress.h"
#include "setup/setup_queue.h"

namespace murmlet {

namespace {

// Each door keeps its own reader of the profile word, with its own messages.
Result<SetupProfile> read_profile(const CommandArguments& args) {
  // The control socket's reader gets the whole payload and finds the profile itself; any other
  // door goes through the shared lookup of the "profile" argument.
  if (args.door == CommandDoor::ControlSocket) return read_setup_profile_argument(args.payload);
  return required_argument(args, "profile", decode_setup_profile_json);
}

Result<void> complete_setup_body(const CommandContext& context) { return complete_setup(*context.runtime); }

Result<AppState> apply_setup_profile(const CommandContext& context, SetupProfile profile) {
  // The local is not used again, but it must stay: it holds the lock until the profile change has
  // returned. If locking fails, the command ends before any setting changes.
  auto settings_command = MURMLET_TRY(lock_or_fail(context.runtime->settings_command_lock));
  return change_setup_profile(*context.runtime, context.events, profile);
}

Result<ModelLibrary> queue_onboarding_download_body(const CommandContext& context, const std::string& id) {
  // The shell is needed before anything is queued, so without one the command fails and the
  // download is not requested.
  shell::App app = MURMLET_TRY(context.shell_app());
  return queue_onboarding_download(app, context.runtime, id);
}

CommandOutput library_output(const ModelLibrary& library) {
  // The message travels with the record, for the case that the library cannot be written out.
  return RecordOutput{model_library_record(library), kModelLibraryUnwritableMessage};
}

Result<void> locate_models_body(const CommandContext& context, const std::string& path) {
  return locate_models(*context.runtime, path);
}

}  // namespace

std::vector<CommandRow> setup_command_rows() {
  // Each row's argument readers must line up with the body's parameters after the context:
  // text("path") supplies `path`, and no_arguments() goes with a body that takes the context
  // alone. Only complete_setup runs on the calling thread.
  return {
      command_row<RunsOn::CallingThread>("complete_setup", TakesRuntime::Yes, no_arguments(), complete_setup_body,
                                         no_result),
      command_row<RunsOn::BlockingPool>("apply_setup_profile", TakesRuntime::Yes, arguments(read_profile),
                                        apply_setup_profile, snapshot_output),
      command_row<RunsOn::BlockingPool>("queue_onboarding_download", TakesRuntime::Yes, arguments(text("id")),
                                        queue_onboarding_download_body, library_output),
      command_row<RunsOn::BlockingPool>("locate_models", TakesRuntime::Yes, arguments(text("path")),
                                        locate_models_body, no_result),
  };
}

}  // namespace murmlet
