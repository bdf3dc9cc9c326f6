#include "lib/startup_tasks.h"

#include <algorithm>
#include <thread>

#include "app/app_snapshot.h"
#include "features/dictation/copy_commands.h"
#include "setup/crash_monitor.h"
#include "windows/main_window.h"
#include "features/audio/microphone_check.h"
#include "install/model_library.h"
#include "windows/overlay_window.h"
#include "platform/files.h"
#include "models/punctuation_package.h"
#include "features/recording/stop_recording.h"
#include "app/runtime.h"
#include "store/settings.h"
#include "features/setup/setup_check.h"
#include "setup/setup_progress.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

bool folder_status_known(const fs::path& path) {
  return platform::file_status(path, platform::FollowLinks::Yes).has_value();
}

// Neither punctuation package has a folder in the models folder; the second is asked only when
// the first is absent.
bool no_punctuation_package_installed(Runtime& runtime) {
  const fs::path models = models_folder(runtime.store);
  return !folder_status_known(punctuation_model_dir(PunctuationModelId::V1, models)) &&
         !folder_status_known(punctuation_model_dir(PunctuationModelId::V2, models));
}

bool migration_applies(bool published, const Settings& settings, const std::optional<SetupProgress>& progress,
                       Runtime& runtime) {
  return published && settings.setup_profile && (!progress || progress->seen) &&
         settings.cleanup_model == "local-rules" && settings.cleanup_mode != CleanupMode::Original &&
         !settings.punctuation_recommendation_acknowledged && !settings.punctuation_v2_recommendation_acknowledged &&
         no_punctuation_package_installed(runtime);
}

struct MonitorCopy {
  std::string meeting_id;
  std::optional<std::string> fault;
  float live_level = 0.0F;
  std::optional<MeetingLevels> levels;
  std::vector<std::string> notices;
  SystemAudioIssue system_audio = SystemAudioIssue::None;
};

// The recording's values under the slot lock, the notices and the system-audio state each in
// their own hold of the recording's issue lock. None when nothing records or the slot is broken.
std::optional<MonitorCopy> copy_recording(Runtime& runtime, Instant at) {
  auto slot = lock(runtime.meeting_recording);
  if (!slot || !**slot) return std::nullopt;
  const ActiveRecording& recording = ***slot;
  MonitorCopy copy;
  copy.meeting_id = recording.meeting_id;
  if (recording.capture_fault) copy.fault = read_capture_fault_text(*recording.capture_fault);
  copy.live_level = recording.live_level ? recording.live_level->load(std::memory_order_relaxed) : 0.0F;
  if (recording.source_levels) {
    copy.levels = MeetingLevels{recording.source_levels->microphone.load(std::memory_order_relaxed),
                                recording.source_levels->system.load(std::memory_order_relaxed)};
  }
  if (recording.issues) {
    if (auto issues = lock(*recording.issues)) {
      for (const auto& notice : (*issues)->notices) {
        if (notice && (!notice->expires_at || *notice->expires_at > at)) copy.notices.push_back(notice->text);
      }
    }
    if (auto issues = lock(*recording.issues)) copy.system_audio = (*issues)->system_audio;
  }
  return copy;
}

enum class StateUpdate { Updated, NotShown, LockBroken };

StateUpdate show_recording_values(Runtime& runtime, MonitorCopy& copy) {
  auto state = lock_app_state(runtime.app_state);
  if (!state) return StateUpdate::LockBroken;
  AppState& s = **state;
  if (!s.meeting_recording || s.active_meeting_id != copy.meeting_id) return StateUpdate::NotShown;
  // Every level goes through the same bounds before it is stored: the front end refuses a
  // whole snapshot whose level lies outside 0 … 1.
  s.audio_level = displayable_level(copy.live_level);
  if (copy.levels) {
    s.meeting_levels = MeetingLevels{displayable_level(copy.levels->microphone), displayable_level(copy.levels->system)};
  } else {
    s.meeting_levels.reset();
  }
  s.meeting_source_status = std::move(copy.notices);
  s.meeting_system_audio = system_audio_issue_word(copy.system_audio);
  return StateUpdate::Updated;
}

}  // namespace

Result<MigrationOutcome> migrate_punctuation_recommendation(const shell::App& app, Runtime& runtime) {
  SnapshotSources sources = snapshot_sources(runtime);
  bool applied = false;
  {
    auto onboarding = MURMLET_TRY(lock_or_fail(runtime.onboarding_lock));
    const bool published = is_pinned_revision(punctuation_package(PunctuationModelId::V2).revision);
    AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
    Settings settings = std::move(snapshot.settings);
    auto setup_state = MURMLET_TRY(lock_setup_state());
    const fs::path& root = data_root(runtime.store);
    std::optional<SetupProgress> progress = MURMLET_TRY(read_setup_progress(root));
    if (!migration_applies(published, settings, progress, runtime)) return MigrationOutcome::NotApplicable;

    SetupProgress record = progress.value_or(SetupProgress{.seen = true, .profile = std::nullopt, .downloads = {}});
    if (std::ranges::find(record.downloads, kPunctuationV2PackageId) == record.downloads.end()) {
      record.downloads.emplace_back(kPunctuationV2PackageId);
    }
    MURMLET_TRY_VOID(write_setup_progress(root, record));
    settings.punctuation_v2_recommendation_acknowledged = true;
    MURMLET_TRY_VOID(store_settings(runtime.store, settings));
    {
      auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
      state->settings = std::move(settings);
    }
    applied = true;
  }
  publish_app_state(sources, shell::event_sink(app));
  return applied ? MigrationOutcome::Applied : MigrationOutcome::NotApplicable;
}

std::optional<std::string_view> choose_first_page(const shell::App& app, Runtime& runtime,
                                                  const std::vector<std::string>& process_arguments) {
  if (!is_setup_complete(runtime)) return "setup";
  if (auto reports = shell::managed<CrashReports>(app)) {
    auto pending = read_pending_crash(*reports);
    if (pending && *pending) return "report";
  }
  if (std::ranges::find(process_arguments, "--startup") != process_arguments.end()) return std::nullopt;
  return "dictation";
}

asio::awaitable<void> run_startup_task(shell::App app, std::shared_ptr<Runtime> runtime, StartupTaskHooks hooks) {
  SnapshotSources sources = snapshot_sources(*runtime);
  // The onboarding lock and the file work block: the migration runs on the pool.
  auto migrate = [app, runtime] { return migrate_punctuation_recommendation(app, *runtime); };
  Result<Result<MigrationOutcome>> migrated = co_await shell::run_blocking(app, std::move(migrate));
  Result<MigrationOutcome> outcome = migrated ? std::move(*migrated) : std::unexpected(migrated.error());
  if (!outcome) {
    set_app_message_and_publish(sources, shell::event_sink(app), outcome.error().message);
  } else if (hooks.start_queued_setup_download) {
    hooks.start_queued_setup_download(app, runtime);
  }

  std::optional<std::string_view> page = choose_first_page(app, *runtime, hooks.process_arguments);
  if (!page || !hooks.show_main_window) co_return;
  auto show = [app, show_main_window = hooks.show_main_window, page = std::string(*page)] {
    return show_main_window(app, page);
  };
  Result<Result<void>> shown = co_await shell::run_blocking(app, std::move(show));
  Result<void> result = shown ? std::move(*shown) : std::unexpected(shown.error());
  if (!result) set_app_message_and_publish(sources, shell::event_sink(app), result.error().message);
}

asio::awaitable<void> run_recording_monitor(shell::App app, std::weak_ptr<Runtime> weak_runtime, Clock clock) {
  // None seen yet: the first pass that sees a recording always refreshes the overlay.
  std::optional<SystemAudioIssue> last_seen;
  for (;;) {
    co_await shell::sleep_for(app, clock, kRecordingMonitorPeriod);
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) co_return;
    std::optional<MonitorCopy> copy = copy_recording(*runtime, now(clock));
    if (!copy) {
      last_seen.reset();
      continue;
    }
    if (copy->fault) {
      auto stop = [app, runtime] { return stop_meeting_recording(app, runtime); };
      auto stopped = co_await shell::run_blocking(app, std::move(stop));
      if (stopped && !*stopped) {
        set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped->error().message);
      }
      continue;
    }
    const SystemAudioIssue system_audio = copy->system_audio;
    if (show_recording_values(*runtime, *copy) == StateUpdate::NotShown) continue;
    if (last_seen != system_audio) {
      // As at the start of a recording: shown, keeping the focus, without taking it.
      (void)shell::spawn_blocking(app, [app, runtime] {
        (void)refresh_overlay_visibility(*runtime, app, TabMenuRequest{.show = true, .keep_focus = true,
                                                                       .capture_focus = false});
      });
      last_seen = system_audio;
    }
    publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
  }
}

asio::awaitable<void> copy_original_dictation_task(shell::App app, std::shared_ptr<Runtime> runtime) {
  SnapshotSources sources = snapshot_sources(*runtime);
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (!snapshot) co_return;
  if (snapshot->recognition_completeness == RecognitionCompleteness::Incomplete) {
    set_app_message_and_publish(sources, shell::event_sink(app), std::string(kReviewIncompleteBeforeCopyMessage));
    co_return;
  }
  Result<void> copied = co_await copy_text(app, runtime, true, snapshot->result_session_id);
  if (!copied) set_app_message_and_publish(sources, shell::event_sink(app), copied.error().message);
}

void hide_main_window_task(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  if (auto stopped = stop_microphone_check(*runtime); !stopped) {
    set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped.error().message);
    return;
  }
  if (auto main = shell::find_window(app, kMainWindowLabel)) (void)shell::hide_window(*main);
}

ExitClearance prepare_exit_for_runtime(const shell::App& app) {
  std::shared_ptr<Runtime> runtime = shell::managed<Runtime>(app);
  // Before set-up has made the runtime managed there is no check that could be running.
  if (!runtime) return ExitClearance::Proceed;
  if (auto stopped = stop_microphone_check(*runtime); !stopped) {
    set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped.error().message);
    return ExitClearance::Refused;
  }
  return ExitClearance::Proceed;
}

}  // namespace murmlet
