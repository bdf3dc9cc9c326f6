#include "commands/commands.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ai/ai_operations.h"
#include "app/app_snapshot.h"
#include "commands/command_arms.h"
#include "commands/command_payloads.h"
#include "models/consent_installs.h"
#include "dictation/copy_commands.h"
#include "dictation/dictation_history.h"
#include "models/consent_commands.h"
#include "shell/external_links.h"
#include "models/model_commands.h"
#include "models/library_commands.h"
#include "models/model_licenses.h"
#include "models/removal_commands.h"
#include "windows/overlay_window.h"
#include "dictation/paste_permission.h"
#include "platform/settings_pane.h"
#include "app/runtime.h"
#include "setup/setup_profile.h"
#include "setup/setup_progress.h"
#include "setup/setup_queue.h"
#include "commands/settings_command.h"
#include "meetings/meeting_record.h"
#include "audio/system_audio.h"
#include "audio/system_audio_commands.h"
#include "dictation/vocabulary.h"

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

using Arm = void (*)(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply);

// ---- Commands handled here ---------------------------------------------------------------

Result<std::string> open_permission_settings(const shell::App&, const shell::CommandCall& call) {
  std::string kind = MURMLET_TRY(ipc::required_arg(call, "kind", ipc::text));
  std::string_view address;
  if (kind == "accessibility") {
    address = kAccessibilityPaneAddress;
  } else if (kind == "microphone") {
    address = kMicrophonePaneAddress;
  } else {
    return fail(std::string(kPermissionPaneUnavailable));
  }
  return ipc::null_result(open_settings_pane(address));
}

Result<std::string> onboarding_paste_permission(const shell::App&, const shell::CommandCall&) {
  std::optional<std::string> notice = paste_permission_notice();
  if (!notice) return std::string(ipc::kNullResult);
  return ipc::compact(json::Record(*notice));
}

Result<std::string> list_dictations(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::uint64_t limit = MURMLET_TRY(ipc::required_arg(call, "limit", ipc::unsigned_integer));
  // The scan returns at most 100 records whatever it is asked for.
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kDictationScanMaxRecords));
  std::vector<DictationRecord> records = MURMLET_TRY(scan_dictation_history(runtime->store, wanted));
  return write_dictation_list(records);
}

Result<std::string> get_meeting(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  MeetingRecord record = MURMLET_TRY(load_meeting_record(runtime->meetings, id));
  return ipc::compact(meeting_detail_to_json(record.detail));
}

// Only a flag is raised, so a cancel never waits behind the work it cancels.
Result<std::string> cancel_ai_connect(const shell::App&, const shell::CommandCall&) {
  cancel_running_ai_operation(sign_in_cancel_slot());
  return std::string(ipc::kNullResult);
}

Result<std::string> cancel_vocabulary_suggestions(const shell::App&, const shell::CommandCall&) {
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  return std::string(ipc::kNullResult);
}

// ---- Commands of other modules -----------------------------------------------------------

Result<std::string> get_vocabulary_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::vector<VocabularyEntry> entries = MURMLET_TRY(get_vocabulary(runtime->store));
  return write_vocabulary_list(entries);
}

Result<std::string> save_vocabulary_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::vector<VocabularyEntry> entries =
      MURMLET_TRY(ipc::required_arg(call, "entries", json::array_of(decode_vocabulary_entry)));
  std::vector<VocabularyEntry> saved = MURMLET_TRY(save_vocabulary(runtime->store, std::move(entries)));
  return write_vocabulary_list(saved);
}

Result<std::string> open_legal_link_command(const shell::App&, const shell::CommandCall& call) {
  std::string url = MURMLET_TRY(ipc::required_arg(call, "url", ipc::text));
  return ipc::null_result(open_legal_link(url));
}

Result<std::string> open_openrouter_privacy_command(const shell::App&, const shell::CommandCall&) {
  return ipc::null_result(open_openrouter_privacy());
}

Result<std::string> remove_model_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  bool confirmed = MURMLET_TRY(ipc::required_arg(call, "confirmed", ipc::boolean));
  ModelLibrary library = MURMLET_TRY(remove_model(*runtime, id, confirmed));
  return model_library_json(library);
}

Result<std::string> complete_setup_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  return ipc::null_result(complete_setup(*runtime));
}

Result<std::string> queue_onboarding_download_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  ModelLibrary library = MURMLET_TRY(queue_onboarding_download(app, runtime, id));
  return model_library_json(library);
}

Result<std::string> apply_setup_profile_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  SetupProfile profile = MURMLET_TRY(ipc::required_arg(call, "profile", decode_setup_profile_json));
  auto settings_command = MURMLET_TRY(lock_or_fail(runtime->settings_command_lock));
  AppState snapshot = MURMLET_TRY(change_setup_profile(*runtime, shell::event_sink(app), profile));
  return app_snapshot_to_json(std::move(snapshot));
}

Result<std::string> locate_models_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string path = MURMLET_TRY(ipc::required_arg(call, "path", ipc::text));
  return ipc::null_result(locate_models(*runtime, path));
}

Result<std::string> drag_screen_tab_command(const shell::App& app, const shell::CommandCall& call) {
  return std::unexpected(drag_screen_tab(app, call.window_label));
}

Result<std::string> get_model_library_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  return get_model_library(*runtime);
}

Result<std::string> start_model_install_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  ModelLibrary library = MURMLET_TRY(start_model_install(*runtime, id));
  return model_library_json(library);
}

Result<std::string> cancel_model_install_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  ModelLibrary library = MURMLET_TRY(cancel_model_install(*runtime, id));
  return model_library_json(library);
}

Result<std::string> install_asr_model_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  return std::unexpected(consent_install_asr_model(*runtime, id));
}

Result<std::string> install_text_model_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  return std::unexpected(consent_install_text_model(*runtime, id));
}

Result<std::string> get_download_requirements_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::vector<std::string> ids = MURMLET_TRY(ipc::required_arg(call, "ids", ipc::texts));
  std::vector<LicenseGroup> groups = MURMLET_TRY(get_download_requirements(*runtime, ids));
  json::Record list = json::Record::array();
  for (const LicenseGroup& group : groups) list.push_back(license_group_json(group));
  return ipc::compact(list);
}

Result<std::string> acknowledge_download_terms_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  std::vector<Acknowledgment> acknowledgments =
      MURMLET_TRY(ipc::required_arg(call, "acknowledgments", json::array_of(decode_acknowledgment)));
  AppState snapshot = MURMLET_TRY(acknowledge_download_terms(*runtime, shell::event_sink(app), acknowledgments));
  return app_snapshot_to_json(std::move(snapshot));
}

Result<std::string> open_download_license_command(const shell::App&, const shell::CommandCall& call) {
  std::string group = MURMLET_TRY(ipc::required_arg(call, "group", ipc::text));
  std::uint64_t index = MURMLET_TRY(ipc::required_arg(call, "index", ipc::unsigned_integer));
  return ipc::null_result(open_download_license(group, index));
}

Result<std::string> open_model_license_command(const shell::App&, const shell::CommandCall& call) {
  std::string id = MURMLET_TRY(ipc::required_arg(call, "id", ipc::text));
  return ipc::null_result(open_model_license(id));
}

Result<std::string> save_settings_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  Settings settings = MURMLET_TRY(ipc::required_arg(call, "settings", deserialize_settings));
  AppState snapshot = MURMLET_TRY(save_settings(runtime, app, std::move(settings)));
  return app_snapshot_to_json(std::move(snapshot));
}

Result<std::string> system_audio_status_command(const shell::App& app, const shell::CommandCall& call) {
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  PermissionState status =
      MURMLET_TRY(system_audio_status(*runtime, shell::event_sink(app), system_audio_permission_status));
  return ipc::compact(json::Record(std::string(permission_state_name(status))));
}

// The copy commands wait for the clipboard lock without holding a thread: they run as tasks.
asio::awaitable<Result<std::string>> copy_text_command(shell::App app, shell::CommandCall call) {
  Result<std::shared_ptr<Runtime>> runtime = ipc::managed_runtime(app, call);
  if (!runtime) co_return std::unexpected(runtime.error());
  Result<bool> original = ipc::required_arg(call, "original", ipc::boolean);
  if (!original) co_return std::unexpected(original.error());
  auto result_session_id = ipc::optional_arg(call, "resultSessionId", ipc::unsigned_integer);
  if (!result_session_id) co_return std::unexpected(result_session_id.error());
  co_return ipc::null_result(co_await copy_text(app, std::move(*runtime), *original, *result_session_id));
}

asio::awaitable<Result<std::string>> copy_smart_original_command(shell::App app, shell::CommandCall call) {
  Result<std::shared_ptr<Runtime>> runtime = ipc::managed_runtime(app, call);
  if (!runtime) co_return std::unexpected(runtime.error());
  auto result_session_id = ipc::required_arg(call, "resultSessionId", ipc::unsigned_integer);
  if (!result_session_id) co_return std::unexpected(result_session_id.error());
  co_return ipc::null_result(co_await copy_smart_original(app, std::move(*runtime), *result_session_id));
}

asio::awaitable<Result<std::string>> copy_last_dictation_command(shell::App app, shell::CommandCall call) {
  Result<std::shared_ptr<Runtime>> runtime = ipc::managed_runtime(app, call);
  if (!runtime) co_return std::unexpected(runtime.error());
  co_return ipc::null_result(co_await copy_last_dictation(app, std::move(*runtime)));
}

asio::awaitable<Result<std::string>> copy_history_command(shell::App app, shell::CommandCall call) {
  Result<std::shared_ptr<Runtime>> runtime = ipc::managed_runtime(app, call);
  if (!runtime) co_return std::unexpected(runtime.error());
  Result<std::string> id = ipc::required_arg(call, "id", ipc::text);
  if (!id) co_return std::unexpected(id.error());
  Result<bool> original = ipc::required_arg(call, "original", ipc::boolean);
  if (!original) co_return std::unexpected(original.error());
  co_return ipc::null_result(co_await copy_history(app, std::move(*runtime), std::move(*id), *original));
}

asio::awaitable<Result<std::string>> copy_history_pre_model_command(shell::App app, shell::CommandCall call) {
  Result<std::shared_ptr<Runtime>> runtime = ipc::managed_runtime(app, call);
  if (!runtime) co_return std::unexpected(runtime.error());
  Result<std::string> id = ipc::required_arg(call, "id", ipc::text);
  if (!id) co_return std::unexpected(id.error());
  co_return ipc::null_result(co_await copy_history_pre_model(app, std::move(*runtime), std::move(*id)));
}

// ---- Arms --------------------------------------------------------------------------------

template <Result<std::string> (*Body)(const shell::App&, const shell::CommandCall&)>
void on_calling_thread(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply) {
  ipc::answer_now(app, call, reply, Body);
}

template <Result<std::string> (*Body)(const shell::App&, const shell::CommandCall&)>
void on_pool(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply) {
  ipc::answer_from_pool(app, call, reply, Body);
}

template <asio::awaitable<Result<std::string>> (*Body)(shell::App, shell::CommandCall)>
void as_task(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply) {
  ipc::answer_from_task(app, call, reply, Body);
}

// The routed rows. A row joins when its command function exists; never a stand-in.
const std::map<std::string_view, Arm>& ipc_routes() {
  static const std::map<std::string_view, Arm> routes = {
      {"open_permission_settings", on_calling_thread<open_permission_settings>},
      {"onboarding_paste_permission", on_calling_thread<onboarding_paste_permission>},
      {"list_dictations", on_calling_thread<list_dictations>},
      {"get_meeting", on_calling_thread<get_meeting>},
      {"cancel_ai_connect", on_calling_thread<cancel_ai_connect>},
      {"cancel_vocabulary_suggestions", on_calling_thread<cancel_vocabulary_suggestions>},
      {"get_vocabulary", on_calling_thread<get_vocabulary_command>},
      {"save_vocabulary", on_calling_thread<save_vocabulary_command>},
      {"open_legal_link", on_pool<open_legal_link_command>},
      {"open_openrouter_privacy", on_pool<open_openrouter_privacy_command>},
      {"remove_model", on_pool<remove_model_command>},
      {"complete_setup", on_calling_thread<complete_setup_command>},
      {"apply_setup_profile", on_pool<apply_setup_profile_command>},
      {"queue_onboarding_download", on_pool<queue_onboarding_download_command>},
      {"locate_models", on_pool<locate_models_command>},
      {"drag_screen_tab", on_pool<drag_screen_tab_command>},
      {"get_model_library", on_pool<get_model_library_command>},
      {"start_model_install", on_pool<start_model_install_command>},
      {"cancel_model_install", on_pool<cancel_model_install_command>},
      {"install_asr_model", on_pool<install_asr_model_command>},
      {"install_text_model", on_pool<install_text_model_command>},
      {"get_download_requirements", on_pool<get_download_requirements_command>},
      {"acknowledge_download_terms", on_pool<acknowledge_download_terms_command>},
      {"open_download_license", on_pool<open_download_license_command>},
      {"open_model_license", on_pool<open_model_license_command>},
      {"save_settings", on_pool<save_settings_command>},
      {"system_audio_status", on_pool<system_audio_status_command>},
      {"copy_text", as_task<copy_text_command>},
      {"copy_smart_original", as_task<copy_smart_original_command>},
      {"copy_last_dictation", as_task<copy_last_dictation_command>},
      {"copy_history", as_task<copy_history_command>},
      {"copy_history_pre_model", as_task<copy_history_pre_model_command>},
  };
  return routes;
}

}  // namespace

std::span<const std::string_view> ipc_command_names() { return kIpcCommandNames; }

bool has_ipc_route(std::string_view command) { return ipc_routes().contains(command); }

std::vector<std::string_view> missing_ipc_routes() {
  std::vector<std::string_view> missing;
  for (std::string_view name : kIpcCommandNames) {
    if (!has_ipc_route(name)) missing.push_back(name);
  }
  return missing;
}

shell::CommandHandling dispatch_ipc_command(const shell::App& app, const shell::CommandCall& call,
                                            shell::CallReply& reply) {
  // Exact lookup of the name before anything of the call is read: same length, same bytes.
  auto route = ipc_routes().find(call.command);
  if (route == ipc_routes().end()) return shell::CommandHandling::NotHandled;
  route->second(app, call, reply);
  return shell::CommandHandling::Handled;
}

}  // namespace murmlet
