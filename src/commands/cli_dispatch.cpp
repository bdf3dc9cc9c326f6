#include "commands/cli_dispatch.h"

#include <array>
#include <future>
#include <fmt/format.h>
#include <map>

#include "ai/ai_operations.h"
#include "app/app_snapshot.h"
#include "commands/cli_arguments.h"
#include "commands/cli_server.h"
#include "dictation/dictation_history.h"
#include "shell/external_links.h"
#include "models/consent_installs.h"
#include "dictation/copy_commands.h"
#include "models/consent_commands.h"
#include "models/model_commands.h"
#include "models/library_commands.h"
#include "models/removal_commands.h"
#include "store/recognition_diagnostics.h"
#include "app/runtime.h"
#include "setup/setup_profile.h"
#include "meetings/meeting_record.h"
#include "audio/system_audio.h"
#include "audio/system_audio_commands.h"
#include "dictation/vocabulary.h"
#include "commands/settings_command.h"
#include "shell/async_runtime.h"
#include "platform/process.h"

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

using CliRoute = Result<json::Value> (*)(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                         const json::Value& args);

Result<json::Value> snapshot_result_to_json(Result<AppState> snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return app_snapshot_to_value(std::move(*snapshot));
}

SnapshotSources snapshot_sources(Runtime& runtime) {
  return SnapshotSources{runtime.app_state, runtime.updater, runtime.store};
}

Result<json::Value> ping(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  return json::Value{{"version", MURMLET_VERSION},
                     {"protocol", kCliProtocolVersion},
                     {"pid", platform::current_process_id()}};
}

Result<json::Value> list_commands(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  json::Value rows = json::Value::array();
  for (const CliCommandSpec& spec : kCliCommandSpecs) rows.push_back({{"command", spec.command}, {"args", spec.args}});
  return rows;
}

Result<json::Value> get_state(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  return snapshot_result_to_json(build_app_snapshot(snapshot_sources(*runtime)));
}

Result<json::Value> quit_app(const CliApp& app, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  record_recognition_event("cli-quit-requested", "", platform::current_process_id(), 0, 0, 0);
  app.start_quit_task(runtime);
  return json::Value{{"quitting", true}};
}

// The payload writers produce the front end's compact text; the socket answers the same
// record as a JSON value.
Result<json::Value> payload_value(Result<std::string> text) {
  if (!text) return std::unexpected(text.error());
  auto value = json::parse_document(*text, json::DuplicateKeys::Refuse);
  if (!value) return fail("The command's result could not be written.");
  return std::move(*value);
}

// The same records the front end receives, as one JSON value per element.
template <class Record, class ToJson>
json::Value list_value(const std::vector<Record>& records, ToJson to_json) {
  json::Value list = json::Value::array();
  for (const Record& record : records) list.push_back(json::Value(to_json(record)));
  return list;
}

Result<json::Value> list_dictations(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value& args) {
  std::uint64_t limit = MURMLET_TRY(read_limit_argument(args));
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kDictationScanMaxRecords));
  std::vector<DictationRecord> records = MURMLET_TRY(scan_dictation_history(runtime->store, wanted));
  return list_value(records, serialize_dictation_record);
}

Result<json::Value> get_meeting(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  MeetingRecord record = MURMLET_TRY(load_meeting_record(runtime->meetings, id));
  return json::Value(meeting_detail_to_json(record.detail));
}

Result<json::Value> get_vocabulary_command(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  std::vector<VocabularyEntry> entries = MURMLET_TRY(get_vocabulary(runtime->store));
  return list_value(entries, vocabulary_entry_to_json);
}

Result<json::Value> save_vocabulary_command(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                            const json::Value& args) {
  std::vector<VocabularyEntry> entries = MURMLET_TRY(read_vocabulary_entries_argument(args));
  std::vector<VocabularyEntry> saved = MURMLET_TRY(save_vocabulary(runtime->store, std::move(entries)));
  return list_value(saved, vocabulary_entry_to_json);
}

Result<json::Value> open_openrouter_privacy_command(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  MURMLET_TRY(open_openrouter_privacy());
  return json::Value(nullptr);
}

Result<json::Value> cancel_ai_connect(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  cancel_running_ai_operation(sign_in_cancel_slot());
  return json::Value(nullptr);
}

Result<json::Value> cancel_vocabulary_suggestions(const CliApp&, const std::shared_ptr<Runtime>&, const json::Value&) {
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  return json::Value(nullptr);
}

Result<json::Value> library_value(Result<ModelLibrary> library) {
  if (!library) return std::unexpected(library.error());
  return payload_value(model_library_json(*library));
}

Result<json::Value> get_model_library_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                            const json::Value&) {
  return payload_value(get_model_library(*runtime));
}

Result<json::Value> start_model_install_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                              const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  return library_value(start_model_install(*runtime, id));
}

Result<json::Value> cancel_model_install_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                               const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  return library_value(cancel_model_install(*runtime, id));
}

Result<json::Value> get_download_requirements_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                                    const json::Value& args) {
  std::vector<std::string> ids = MURMLET_TRY(read_ids_argument(args));
  std::vector<LicenseGroup> groups = MURMLET_TRY(get_download_requirements(*runtime, ids));
  json::Value list = json::Value::array();
  for (const LicenseGroup& group : groups) {
    std::optional<std::string> text = json::write_compact(license_group_json(group));
    if (!text) return fail("The command's result could not be written.");
    list.push_back(MURMLET_TRY(payload_value(std::move(*text))));
  }
  return list;
}

Result<json::Value> acknowledge_download_terms_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                                     const json::Value& args) {
  std::vector<Acknowledgment> acknowledgments = MURMLET_TRY(read_acknowledgments_argument(args));
  return snapshot_result_to_json(acknowledge_download_terms(*runtime, app.events, acknowledgments));
}

Result<json::Value> consent_install_asr_model_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                                    const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  return std::unexpected(consent_install_asr_model(*runtime, id));
}

Result<json::Value> consent_install_text_model_route(const CliApp&, const std::shared_ptr<Runtime>& runtime,
                                                     const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  return std::unexpected(consent_install_text_model(*runtime, id));
}

Result<json::Value> remove_model_route(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  bool confirmed = MURMLET_TRY(read_flag_argument(args, "confirmed"));
  ModelLibrary library = MURMLET_TRY(remove_model(*runtime, id, confirmed));
  return payload_value(model_library_json(library));
}

Result<json::Value> complete_setup_route(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value&) {
  MURMLET_TRY_VOID(complete_setup(*runtime));
  return json::Value();
}

Result<json::Value> apply_setup_profile_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                              const json::Value& args) {
  SetupProfile profile = MURMLET_TRY(read_setup_profile_argument(args));
  auto settings_command = MURMLET_TRY(lock_or_fail(runtime->settings_command_lock));
  return snapshot_result_to_json(change_setup_profile(*runtime, app.events, profile));
}

Result<json::Value> locate_models_route(const CliApp&, const std::shared_ptr<Runtime>& runtime, const json::Value& args) {
  std::string path = MURMLET_TRY(read_string_argument(args, "path"));
  MURMLET_TRY_VOID(locate_models(*runtime, path));
  return json::Value();
}

Result<json::Value> save_settings_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                        const json::Value& args) {
  Settings settings = MURMLET_TRY(read_settings_argument(args));
  if (!app.shell_app) return fail("Murmlet is still starting. Try again in a moment.");
  return snapshot_result_to_json(save_settings(runtime, *app.shell_app, std::move(settings)));
}

Result<json::Value> system_audio_status_request(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                                const json::Value&) {
  PermissionState status = MURMLET_TRY(system_audio_status(*runtime, app.events, system_audio_permission_status));
  return json::Value(std::string(permission_state_name(status)));
}

// A copy command as a task of the async runtime, given the application.
using CopyTask = std::function<asio::awaitable<Result<void>>(shell::App)>;

asio::awaitable<void> run_copy_task(shell::App app, CopyTask task, std::shared_ptr<std::promise<Result<void>>> answer) {
  Result<void> outcome = co_await task(std::move(app));
  answer->set_value(std::move(outcome));
}

// Requests are served on the blocking pool, so waiting here for the task holds up no task.
Result<json::Value> await_copy_task(const CliApp& app, CopyTask task) {
  if (!app.shell_app) return fail("Murmlet is still starting. Try again in a moment.");
  auto answer = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> outcome = answer->get_future();
  shell::spawn_task(*app.shell_app, run_copy_task(*app.shell_app, std::move(task), std::move(answer)));
  try {
    MURMLET_TRY_VOID(outcome.get());
  } catch (const std::future_error&) {
    // The run ended before the task could finish; its frame went without an answer.
    return fail("The application is shutting down.");
  }
  return json::Value(nullptr);
}

Result<json::Value> copy_text_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime, const json::Value& args) {
  bool original = MURMLET_TRY(read_flag_argument(args, "original"));
  std::optional<std::uint64_t> result_session_id = MURMLET_TRY(read_result_session_id_argument(args));
  return await_copy_task(app, [runtime, original, result_session_id](shell::App shell) {
    return copy_text(std::move(shell), runtime, original, result_session_id);
  });
}

Result<json::Value> copy_smart_original_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                              const json::Value& args) {
  std::uint64_t result_session_id = MURMLET_TRY(read_required_result_session_id_argument(args));
  return await_copy_task(app, [runtime, result_session_id](shell::App shell) {
    return copy_smart_original(std::move(shell), runtime, result_session_id);
  });
}

Result<json::Value> copy_last_dictation_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                              const json::Value&) {
  return await_copy_task(app, [runtime](shell::App shell) { return copy_last_dictation(std::move(shell), runtime); });
}

Result<json::Value> copy_history_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                       const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  bool original = MURMLET_TRY(read_flag_argument(args, "original"));
  return await_copy_task(app, [runtime, id, original](shell::App shell) {
    return copy_history(std::move(shell), runtime, id, original);
  });
}

Result<json::Value> copy_history_pre_model_route(const CliApp& app, const std::shared_ptr<Runtime>& runtime,
                                                 const json::Value& args) {
  std::string id = MURMLET_TRY(read_string_argument(args, "id"));
  return await_copy_task(app, [runtime, id](shell::App shell) { return copy_history_pre_model(std::move(shell), runtime, id); });
}

const std::map<std::string_view, CliRoute>& cli_routes() {
  static const std::map<std::string_view, CliRoute> routes = {
      {"ping", ping},
      {"commands", list_commands},
      {"get_state", get_state},
      {"remove_model", remove_model_route},
      {"complete_setup", complete_setup_route},
      {"apply_setup_profile", apply_setup_profile_route},
      {"locate_models", locate_models_route},
      {"quit_app", quit_app},
      {"list_dictations", list_dictations},
      {"get_meeting", get_meeting},
      {"get_vocabulary", get_vocabulary_command},
      {"save_vocabulary", save_vocabulary_command},
      {"open_openrouter_privacy", open_openrouter_privacy_command},
      {"cancel_ai_connect", cancel_ai_connect},
      {"cancel_vocabulary_suggestions", cancel_vocabulary_suggestions},
      {"get_model_library", get_model_library_route},
      {"start_model_install", start_model_install_route},
      {"cancel_model_install", cancel_model_install_route},
      {"get_download_requirements", get_download_requirements_route},
      {"acknowledge_download_terms", acknowledge_download_terms_route},
      {"consent_install_asr_model", consent_install_asr_model_route},
      {"consent_install_text_model", consent_install_text_model_route},
      {"save_settings", save_settings_route},
      {"system_audio_status", system_audio_status_request},
      {"copy_text", copy_text_route},
      {"copy_smart_original", copy_smart_original_route},
      {"copy_last_dictation", copy_last_dictation_route},
      {"copy_history", copy_history_route},
      {"copy_history_pre_model", copy_history_pre_model_route},
  };
  return routes;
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

bool has_cli_route(std::string_view command) { return cli_routes().contains(command); }

Result<json::Value> dispatch_cli_request(const CliApp& app, std::string_view command, const json::Value& args) {
  std::shared_ptr<Runtime> runtime = app.managed_runtime ? app.managed_runtime() : nullptr;
  if (!runtime) return fail("Murmlet is still starting. Try again in a moment.");
  if (!is_cli_command(command)) return std::unexpected(unknown_command(command));
  // An allow-listed command whose subsystem this build does not have yet answers like an
  // unknown one; it never reaches a stand-in.
  auto route = cli_routes().find(command);
  if (route == cli_routes().end()) return std::unexpected(unknown_command(command));
  return route->second(app, runtime, args);
}

}  // namespace murmlet
