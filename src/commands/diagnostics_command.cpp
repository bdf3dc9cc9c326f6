#include "commands/diagnostics_command.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "cleanup/cleanup_prompts.h"
#include "install/model_library.h"
#include "meetings/library.h"

namespace murmlet {

namespace {

// The text of the last paste trace, or none when there is none or its holder broke the lock.
std::optional<std::string> copy_last_delivery(Runtime& runtime) {
  auto trace = lock_or_fail(runtime.dictation.last_delivery_trace);
  if (!trace) return std::nullopt;
  return **trace;
}

Result<json::Value> build_diagnostics_report(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  // The built-in options of the models folder, written by the snapshot's own writer, so that the
  // report's model entries and capabilities read exactly as the snapshot's do.
  snapshot.models = list_speech_model_options(models_folder(runtime.store));
  const std::size_t microphones = snapshot.devices.size();
  const Settings& settings = snapshot.settings;
  json::Value report = json::Value::object();
  report["asrModel"] = settings.asr_model;
  report["cleanupModel"] = settings.cleanup_model;
  report["cleanupTrial"] = settings.cleanup_trial;
  json::Value state = MURMLET_TRY(app_snapshot_to_value(std::move(snapshot)));

  const cleanup::CleanupProfile builtin;
  report["cleanupPolicyHash"] = cleanup::cleanup_policy_hash(builtin);
  report["cleanupPolicyVersion"] = builtin.version;
  report["dataSchema"] = kDiagnosticsDataSchema;
  report["microphoneCount"] = microphones;
  report["models"] = std::move(state["models"]);
  report["platform"] = std::move(state["capabilities"]);
  report["recognitionCompleteness"] = state["recognitionCompleteness"];
  report["recognitionWarnings"] = std::move(state["recognitionWarnings"]);
  report["resultSessionId"] = state["resultSessionId"];
  report["runtime"] = kDiagnosticsRuntimeText;
  report["state"] = state["state"];
  report["version"] = state["version"];

  MeetingListing meetings = MURMLET_TRY(list_meetings(runtime.meetings));
  report["meetingCount"] = meetings.rows.size();
  // A record left out of the count is named in the message line, as the library list names it.
  for (std::string& message : meetings.unlisted_messages) {
    if (auto state = lock(runtime.app_state)) (**state).error = std::move(message);
  }

  std::optional<std::string> last_delivery = copy_last_delivery(runtime);
  report["lastDelivery"] = last_delivery ? json::Value(*last_delivery) : json::Value(nullptr);
  return report;
}

}  // namespace

Result<std::string> get_diagnostics(Runtime& runtime) {
  json::Value report = MURMLET_TRY(build_diagnostics_report(runtime));
  std::optional<std::string> text = json::write_compact(report);
  if (!text) return fail("The diagnostics report could not be written: a text in it is not valid UTF-8.");
  return std::move(*text);
}

Result<json::Value> diagnostics_result_to_json(Result<std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return json::Value(std::move(*outcome));
}

}  // namespace murmlet
