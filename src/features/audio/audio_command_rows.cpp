// The audio commands, as both doors reach them.
#include "app/runtime.h"
#include "app/system_audio_status.h"
#include "audio/permission_state.h"
#include "audio/system_audio.h"
#include "commands/command_table.h"
#include "features/audio/microphone_check.h"
#include "json/json.h"

namespace murmlet {

namespace {

// The permission check goes along as a function, not as its answer, so system_audio_status itself
// decides when to run it.
Result<PermissionState> system_audio_status_body(const CommandContext& context) {
  return system_audio_status(snapshot_sources(*context.runtime), context.runtime->settings_locks, context.events,
                             system_audio_permission_status);
}

// A bare word, never an object.
CommandOutput permission_word_output(PermissionState state) {
  return record_output(json::Record(std::string(permission_state_name(state))));
}

// A start spawns its 60-second time limit on the shell app, so the app is fetched first. If that
// fails, the error returns before the action is looked at, and even "stop" leaves a running check
// alone.
Result<MicrophoneCheckReport> onboarding_microphone_body(const CommandContext& context, const std::string& action) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return onboarding_microphone(app, *context.runtime, action);
}

// Both keys are written for every report: with no check running the record holds level 0 and
// active false.
CommandOutput microphone_check_output(const MicrophoneCheckReport& report) {
  json::Record record = json::Record::object();
  record["level"] = json::float32_number(report.level);
  record["active"] = report.active;
  return record_output(std::move(record));
}

}  // namespace

std::vector<CommandRow> audio_command_rows() {
  // Only system_audio_status has a socket number. The microphone command needs the blocking pool
  // because letting a check go can wait up to 3 seconds for its stream to close.
  return {
      command_row<RunsOn::BlockingPool>("onboarding_microphone", TakesRuntime::Yes, arguments(text("action")),
                                        onboarding_microphone_body, microphone_check_output, {.front_end = 3}),
      command_row<RunsOn::BlockingPool>("system_audio_status", TakesRuntime::Yes, no_arguments(),
                                        system_audio_status_body, permission_word_output,
                                        {.front_end = 19, .socket = 50}),
  };
}

}  // namespace murmlet
