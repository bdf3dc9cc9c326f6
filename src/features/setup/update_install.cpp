/*
 * Carries an offered update through download, install and restart. download_update takes the offer
 * out of the record and starts a job that leaves either a package or a failed phase;
 * restart_to_update takes that package, flags the install in the record and in the resource state,
 * and starts the job that replaces the application and asks for the restart. Both answer with a
 * snapshot built before their job starts. Where both locks are needed, the updater's is taken
 * before the resource state's, and neither is held while state is published. A failure after the
 * flags are set has to clear them, or later checks and downloads do nothing.
 */
#include "features/setup/update_install.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/saturating.h"
#include "features/setup/update_check.h"
#include "platform/process.h"
#include "resources/resource_state.h"
#include "setup/update_package.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace {

void publish_update_state(const shell::App& app, Runtime& runtime) {
  publish_app_state(snapshot_sources(runtime), shell::event_sink(app));
}

// The diagnostics line comes first, so whoever sees the failed phase finds its line already there.
// No package outlives a failed download, not even an older one: the user checks again.
void record_failed_download(Runtime& runtime) {
  record_recognition_event("update-download-failed", "", platform::current_process_id(), 0, 0, 0);
  if (auto guard = lock_update_state(runtime.updater)) {
    (*guard)->downloaded_package.reset();
    (*guard)->phase = UpdateFailed{std::string(kUpdateDownloadFailedMessage)};
  }
}

// Undoes the flags that restart_to_update set, then publishes, so the state sent out already shows
// the failure. Each helper takes and frees its own lock, so the caller must hold neither.
void fail_install(const shell::App& app, Runtime& runtime) {
  mark_update_install_failed(runtime.updater);
  clear_update_restart();
  publish_update_state(app, runtime);
}

}  // namespace

Result<AppState> download_update(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  std::optional<ReleaseHandle> taken;
  {
    auto guard = MURMLET_TRY(lock_update_state(runtime->updater));
    UpdaterRecord& updater = *guard;
    // A repeated command while a download runs, a package waits or an install is under way changes
    // nothing and gets the current state as a success.
    const bool under_way = updater.installing || std::holds_alternative<UpdateDownloading>(updater.phase) ||
                           std::holds_alternative<UpdateReady>(updater.phase);
    if (!under_way) {
      if (!std::holds_alternative<UpdateAvailable>(updater.phase)) {
        return fail(std::string(kCheckBeforeDownloadMessage));
      }
      // Taking the offer and moving to downloading under one lock lets just one caller start the
      // download.
      taken = std::exchange(updater.pending_update, std::nullopt);
      if (!taken) return fail(std::string(kNoUpdateToDownloadMessage));
      updater.phase = UpdateDownloading{};
    }
  }
  // The record is released before the snapshot, which reads it under its own lock.
  if (!taken) return build_app_snapshot(snapshot_sources(*runtime));

  publish_update_state(app, *runtime);
  // Built before the job starts, so that the answer shows what this command did: the download
  // under way, not already some way into it or over.
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  // The job owns the release from here on. The lambda is mutable because moving out of a const
  // capture would copy instead.
  auto spawned = shell::spawn_blocking(app, [app, runtime, release = std::move(*taken)]() mutable {
    run_update_download(app, runtime, std::move(release));
  });
  if (!spawned) {
    // A download that never runs must not leave the phase at downloading, which refuses a check.
    record_failed_download(*runtime);
    publish_update_state(app, *runtime);
    return std::unexpected(spawned.error());
  }
  return snapshot;
}

bool report_download_progress(UpdaterMutex& record, DownloadProgress& progress, std::size_t chunk_length,
                              std::optional<std::uint64_t> total) {
  progress.received_bytes = saturating_add(progress.received_bytes, chunk_length);
  // Stays empty when the total is unknown or 0, which also keeps the division from a zero divisor.
  // The result is rounded down and capped at 99, as received bytes are not yet a package that is
  // ready: 512 of 2,048 bytes give 25, and 2,048 of 2,048 come to 100 but show 99.
  std::optional<std::uint8_t> percent;
  if (total && *total > 0) {
    // In 128 bits, as received × 100 overflows 64 bits for counts above 184 petabytes.
    const unsigned __int128 whole = static_cast<unsigned __int128>(progress.received_bytes) * 100 / *total;
    percent = static_cast<std::uint8_t>(std::min<unsigned __int128>(whole, 99));
  }
  return set_update_phase(record, UpdateDownloading{percent});
}

void run_update_download(const shell::App& app, const std::shared_ptr<Runtime>& runtime, ReleaseHandle release) {
  // Read before the release is moved into the package below; the ready phase takes its version and
  // notes from this copy.
  const UpdateAvailable described = describe_update(release);
  const ReleaseFeedConfig feed = update_feed_config(app);
  DownloadProgress progress;
  Result<std::string> package =
      download_update_package(feed, release, [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (report_download_progress(runtime->updater, progress, length, total)) publish_update_state(app, *runtime);
      });
  // Stays false when the download fails and also when the lock cannot be taken, so both end in
  // record_failed_download.
  bool kept = false;
  if (package) {
    if (auto guard = lock_update_state(runtime->updater)) {
      UpdaterRecord& updater = **guard;
      updater.downloaded_package = DownloadedPackage{std::move(release), std::move(*package)};
      updater.phase = UpdateReady{described.version, described.notes};
      kept = true;
    }
  }
  if (!kept) record_failed_download(*runtime);
  publish_update_state(app, *runtime);
}

Result<AppState> restart_to_update(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  DownloadedPackage package;
  {
    auto guard = MURMLET_TRY(lock_update_state(runtime->updater));
    UpdaterRecord& updater = *guard;
    if (updater.installing || !std::holds_alternative<UpdateReady>(updater.phase)) {
      return fail(std::string(kNoUpdateReadyMessage));
    }
    {
      // Under the record's lock, so that the busy check and the flag are one step against
      // begin_busy_work.
      auto resources = MURMLET_TRY(lock_resource_state_checked());
      if (std::optional<std::string> reason = busy_work_reason(*resources)) return fail(std::move(*reason));
      // A refusal before this line leaves nothing to undo; after it, a failing path has to call
      // clear_update_restart.
      resources->restarting_for_update = true;
    }
    // The resource guard ended with the block above, so clear_update_restart can take that lock
    // here while the record is still held.
    if (!updater.downloaded_package) {
      clear_update_restart();
      return fail(std::string(kNoUpdateReadyMessage));
    }
    package = std::move(*updater.downloaded_package);
    updater.downloaded_package.reset();
    // With this flag set, a second restart command fails at the first test above, and
    // download_update and start_update_check leave the record alone.
    updater.installing = true;
  }

  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  // No job has started yet, so both flags are undone here. The package has already left the
  // record, and the failed phase lets the user check again.
  if (!snapshot) {
    mark_update_install_failed(runtime->updater);
    clear_update_restart();
    return snapshot;
  }
  publish_update_state(app, *runtime);
  auto spawned = shell::spawn_blocking(app, [app, runtime, package = std::move(package)]() mutable {
    install_update_and_restart(app, runtime, std::move(package));
  });
  if (!spawned) {
    fail_install(app, *runtime);
    return std::unexpected(spawned.error());
  }
  return snapshot;
}

void install_update_and_restart(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                DownloadedPackage package) {
  (void)release_text_runtime();
  // The release is only requested here and awaited below, before any application file is replaced.
  request_speech_model_release();
  // The wait takes a cancel flag; this one stays false, so the install cannot be called off
  // through it.
  const std::atomic<bool> never_cancelled{false};
  // The first error ends the sequence: if the speech model is not released or the folder is not
  // found, install_update_package is not called.
  Result<std::filesystem::path> executable = [&]() -> Result<std::filesystem::path> {
    MURMLET_TRY_VOID(wait_for_speech_model_release(never_cancelled));
    const std::filesystem::path folder = MURMLET_TRY(installed_application_folder());
    MURMLET_TRY_VOID(install_update_package(package.bytes, folder));
    return folder / kApplicationExecutableName;
  }();
  // The bytes are not needed after the install, whatever its outcome.
  package = DownloadedPackage{};
  if (!executable) {
    fail_install(app, *runtime);
    return;
  }
  // On success both flags stay set, so no new check, download or install begins before the
  // restart.
  request_update_restart(app, *executable);
}

// Clearing the flag and setting the failed phase belong together, since start_update_check needs
// both before it begins again. If the lock cannot be taken, the record stays as it was.
void mark_update_install_failed(UpdaterMutex& record) {
  auto guard = lock_update_state(record);
  if (!guard) return;
  (*guard)->installing = false;
  (*guard)->phase = UpdateFailed{std::string(kUpdateInstallFailedMessage)};
}

void clear_update_restart() {
  if (auto resources = lock_resource_state_checked()) (*resources)->restarting_for_update = false;
}

Result<AppState> dismiss_update_notice(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  {
    auto guard = MURMLET_TRY(lock_update_state(runtime->updater));
    // Only the notice is marked; the phase and the offer stay, so the update can still be
    // downloaded. A later check that finds another version changes notice_version alone, and the
    // two then differ, as with 1.2.0 dismissed and 1.3.0 noticed.
    guard->dismissed_version = guard->notice_version;
  }
  publish_update_state(app, *runtime);
  return build_app_snapshot(snapshot_sources(*runtime));
}

}  // namespace murmlet
