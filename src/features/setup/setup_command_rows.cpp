// The setup commands, as both doors reach them.
#include "app/runtime.h"
#include "commands/command_table.h"
#include "features/setup/media_support_commands.h"
#include "features/setup/onboarding_commands.h"
#include "features/setup/setup_profile.h"
#include "features/setup/setup_queue.h"
#include "features/setup/setup_readiness.h"
#include "features/setup/update_check.h"
#include "features/setup/update_install.h"
#include "install/model_library.h"
#include "setup/acceleration_check.h"
#include "setup/crash_monitor.h"
#include "setup/setup_progress.h"
#include "setup/setup_recommendation.h"

namespace murmlet {

namespace {

// Each door keeps its own reader of the profile word, with its own messages.
Result<SetupProfile> read_profile(const CommandArguments& args) {
  // The socket's reader gets the whole payload, the other one only the required `profile` field.
  // apply_setup_profile can arrive either way; confirm_onboarding_profile has no socket number, so
  // it takes the second path.
  if (args.door == CommandDoor::ControlSocket) return read_setup_profile_argument(args.payload);
  return required_argument(args, "profile", decode_setup_profile_json);
}

// Refused until the Terms of Use are accepted. It answers no value and publishes nothing, so the
// caller has to ask for the new state itself.
Result<void> complete_setup_body(const CommandContext& context) { return complete_setup(*context.runtime); }

Result<AppState> apply_setup_profile(const CommandContext& context, SetupProfile profile) {
  // change_setup_profile expects this lock to be held and takes the `change` lock itself, so the
  // order is command, then change, as in the punctuation migration. The guard lives until the
  // return, which keeps out other holders of the command lock until the answer is built.
  auto settings_command = MURMLET_TRY(lock_or_fail(context.runtime->settings_locks.command));
  return change_setup_profile(*context.runtime, context.events, profile);
}

// Absent, null and an empty list all skip nothing.
Result<AppState> confirm_onboarding_profile_body(const CommandContext& context, SetupProfile profile,
                                                 const std::optional<std::vector<std::string>>& skip) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return confirm_onboarding_profile(app, context.runtime, profile, skip.value_or(std::vector<std::string>{}));
}

// Works on the Runtime and the event sink alone, so unlike the confirm step it does not ask for
// the shell app.
Result<AppState> finish_onboarding_body(const CommandContext& context) {
  return finish_onboarding(*context.runtime, context.events);
}

// locate_converter and install_media_support answer with the same checklist type, so the three
// rows share setup_readiness_output.
Result<SetupReadiness> get_setup_body(const CommandContext& context) { return build_setup_checklist(*context.runtime); }

// The report reads the computer, not the running application; the row still waits for set-up,
// as the setup page only asks once the application is up.
Result<HardwareReport> get_hardware_profile_body(const CommandContext&) { return build_hardware_report(); }

CommandOutput hardware_report_output(const HardwareReport& report) {
  return record_output(hardware_report_json(report));
}

Result<SetupReadiness> locate_converter_body(const CommandContext& context, const std::string& path) {
  return locate_converter(*context.runtime, path);
}

// An id is accepted only if the current settings need it or it is among the optional setup
// downloads. Then come the terms and the licences, and only after these is it added to the queue
// and the worker started, so a refusal leaves the queue as it was.
Result<ModelLibrary> queue_onboarding_download_body(const CommandContext& context, const std::string& id) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return queue_onboarding_download(app, context.runtime, id);
}

// Built directly instead of through record_output, to carry the model library's own failure
// sentence.
CommandOutput setup_library_output(const ModelLibrary& library) {
  return RecordOutput{model_library_record(library), kModelLibraryUnwritableMessage};
}

// The row insists on a path, yet locate_models ignores it and ends in an error each time: a failed
// snapshot, a running recording, or the verifier's sentence.
Result<void> locate_models_body(const CommandContext& context, const std::string& path) {
  return locate_models(*context.runtime, path);
}

// More than a query: with neither a profile nor a progress file it writes a fresh record before
// answering true. A second call then finds that file and answers true again without writing.
Result<bool> begin_onboarding_body(const CommandContext& context) { return begin_onboarding(*context.runtime); }

Result<SetupReadiness> install_media_support_body(const CommandContext& context) {
  return install_media_support(*context.runtime);
}

CommandOutput setup_readiness_output(const SetupReadiness& readiness) {
  return record_output(write_setup_readiness_json(readiness));
}

CommandOutput flag_output(bool value) { return record_output(json::Record(value)); }

// The crash reports are the shell's managed value beside the Runtime.
Result<std::shared_ptr<CrashReports>> crash_reports(const CommandContext& context) {
  // Fails in two ways: no shell app, whose error is passed on, or no managed crash reports, which
  // gets the sentence prepare_report also uses. The two callers can therefore dereference the
  // pointer without a check.
  shell::App app = MURMLET_TRY(context.shell_app());
  std::shared_ptr<CrashReports> reports = shell::managed<CrashReports>(app);
  if (!reports) return fail("Crash report state is unavailable.");
  return reports;
}

// Goes through the shell app and does not touch context.runtime, which fits the row's
// TakesRuntime::No; dismiss_crash_body does the same.
Result<std::optional<PendingCrash>> get_pending_crash(const CommandContext& context) {
  std::shared_ptr<CrashReports> reports = MURMLET_TRY(crash_reports(context));
  return read_pending_crash(*reports);
}

CommandOutput pending_crash_output(const std::optional<PendingCrash>& crash) {
  // No pending crash is a normal answer, not an error: the front end gets null and can tell it
  // from a failed read.
  if (!crash) return NullOutput{};
  return record_output(pending_crash_record(*crash));
}

Result<void> dismiss_crash_body(const CommandContext& context, const std::string& id) {
  std::shared_ptr<CrashReports> reports = MURMLET_TRY(crash_reports(context));
  return dismiss_crash(*reports, id);
}

Result<AccelerationReport> get_model_acceleration(const CommandContext& context) {
  return check_model_acceleration(models_folder(context.runtime->store));
}

CommandOutput acceleration_output(const AccelerationReport& report) {
  return record_output(acceleration_report_json(report));
}

// A check that is already running, or an offer, a download, a ready package or an install,
// leaves everything as it is; the answer is the state either way.
Result<AppState> check_for_updates_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  // Only an error in starting ends the command here. The snapshot comes after the start, so it can
  // already show the state that the start left behind.
  MURMLET_TRY_VOID(start_update_check(app, context.runtime));
  return build_app_snapshot(snapshot_sources(*context.runtime));
}

// This body and the next two follow one pattern: the shell app first, then the step with the
// shared Runtime, whose returned state is the answer; no second snapshot is built here.
Result<AppState> download_update_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return download_update(app, context.runtime);
}

Result<AppState> restart_to_update_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return restart_to_update(app, context.runtime);
}

Result<AppState> dismiss_update_notice_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return dismiss_update_notice(app, context.runtime);
}

}  // namespace

// Argument readers stand in the order of the body's parameters after the context, so adding or
// moving one means changing both. The rows without `.socket` are the onboarding steps, the queued
// setup download and the crash commands; the three socket rows with arguments also name them in
// `.socket_args`. The numbers do not follow the order of the rows: begin_onboarding has 0 but
// stands after 13. None repeats for the same door, here or in the report rows.
std::vector<CommandRow> setup_command_rows() {
  return {
      command_row<RunsOn::BlockingPool>("confirm_onboarding_profile", TakesRuntime::Yes,
                                        arguments(read_profile, optional("skip", json::decode_strings)),
                                        confirm_onboarding_profile_body, snapshot_output, {.front_end = 1}),
      command_row<RunsOn::BlockingPool>("finish_onboarding", TakesRuntime::Yes, no_arguments(), finish_onboarding_body,
                                        snapshot_output, {.front_end = 4}),
      command_row<RunsOn::BlockingPool>("get_setup", TakesRuntime::Yes, no_arguments(), get_setup_body,
                                        setup_readiness_output, {.front_end = 7, .socket = 54}),
      command_row<RunsOn::BlockingPool>("get_hardware_profile", TakesRuntime::Yes, no_arguments(),
                                        get_hardware_profile_body, hardware_report_output,
                                        {.front_end = 8, .socket = 55}),
      command_row<RunsOn::BlockingPool>("locate_converter", TakesRuntime::Yes, arguments(text("path")),
                                        locate_converter_body, setup_readiness_output,
                                        {.front_end = 11, .socket = 59, .socket_args = "path"}),
      command_row<RunsOn::CallingThread>("complete_setup", TakesRuntime::Yes, no_arguments(), complete_setup_body,
                                         no_result, {.front_end = 6, .socket = 57}),
      command_row<RunsOn::BlockingPool>("apply_setup_profile", TakesRuntime::Yes, arguments(read_profile),
                                        apply_setup_profile, snapshot_output,
                                        {.front_end = 9, .socket = 56, .socket_args = "profile"}),
      command_row<RunsOn::BlockingPool>("queue_onboarding_download", TakesRuntime::Yes, arguments(text("id")),
                                        queue_onboarding_download_body, setup_library_output, {.front_end = 2}),
      command_row<RunsOn::BlockingPool>("locate_models", TakesRuntime::Yes, arguments(text("path")), locate_models_body,
                                        no_result, {.front_end = 10, .socket = 58, .socket_args = "path"}),
      command_row<RunsOn::BlockingPool>("install_media_support", TakesRuntime::Yes, no_arguments(),
                                        install_media_support_body, setup_readiness_output,
                                        {.front_end = 12, .socket = 60}),
      command_row<RunsOn::BlockingPool>("get_model_acceleration", TakesRuntime::Yes, no_arguments(),
                                        get_model_acceleration, acceleration_output, {.front_end = 13, .socket = 6}),
      command_row<RunsOn::CallingThread>("begin_onboarding", TakesRuntime::Yes, no_arguments(), begin_onboarding_body,
                                         flag_output, {.front_end = 0}),
      command_row<RunsOn::CallingThread>("get_pending_crash", TakesRuntime::No, no_arguments(), get_pending_crash,
                                         pending_crash_output, {.front_end = 20}),
      command_row<RunsOn::CallingThread>("dismiss_crash", TakesRuntime::No, arguments(text("id")), dismiss_crash_body,
                                         no_result, {.front_end = 21}),
      command_row<RunsOn::CallingThread>("check_for_updates", TakesRuntime::Yes, no_arguments(), check_for_updates_body,
                                         snapshot_output, {.front_end = 26, .socket = 80}),
      command_row<RunsOn::CallingThread>("download_update", TakesRuntime::Yes, no_arguments(), download_update_body,
                                         snapshot_output, {.front_end = 27, .socket = 81}),
      command_row<RunsOn::CallingThread>("restart_to_update", TakesRuntime::Yes, no_arguments(), restart_to_update_body,
                                         snapshot_output, {.front_end = 28, .socket = 82}),
      command_row<RunsOn::CallingThread>("dismiss_update_notice", TakesRuntime::Yes, no_arguments(),
                                         dismiss_update_notice_body, snapshot_output, {.front_end = 29, .socket = 83}),
  };
}

}  // namespace murmlet
