#pragma once
// The three commands after an update check has offered a release: download_update fetches and
// verifies the package as a job with its progress in the updater's phase, restart_to_update
// installs it and restarts once no busy work runs, and dismiss_update_notice hides the notice
// for the version found. Each answers with the app-state snapshot or one error text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "base/result.h"
#include "setup/release_feed.h"
#include "setup/updater.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kNoUpdateToDownloadMessage = "No update is available to download.";
inline constexpr std::string_view kCheckBeforeDownloadMessage = "Check for updates before downloading.";
inline constexpr std::string_view kUpdateDownloadFailedMessage =
    "The update could not be downloaded. Check for updates to try again.";
inline constexpr std::string_view kNoUpdateReadyMessage = "No update is ready to install.";
inline constexpr std::string_view kUpdateInstallFailedMessage =
    "The update could not be installed. Check for updates to try again.";

// In `available` with an offer kept: takes the offer, sets `downloading` with no percent,
// publishes and starts run_update_download on the blocking pool. While a download, a ready
// package or an install exists nothing changes. Answers with the snapshot (taken just before
// the download starts).
Result<AppState> download_update(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The bytes of one download received so far; adding saturates.
struct DownloadProgress {
  std::uint64_t received_bytes = 0;
};

// One received chunk: the phase becomes `downloading` with received × 100 / total (whole
// percent, capped at 99) when the total is known and not zero, else with no percent. Answers
// whether the phase changed, which is when the state is worth publishing.
bool report_download_progress(UpdaterMutex& record, DownloadProgress& progress, std::size_t chunk_length,
                              std::optional<std::uint64_t> total);

// The download job: the package downloaded and verified becomes the record's downloaded package
// and the phase `ready`; any failure the error phase with a diagnostics line
// `update-download-failed`, and no bytes kept. Publishes at every percent step and at the end.
void run_update_download(const shell::App& app, const std::shared_ptr<Runtime>& runtime, ReleaseHandle release);

// With a ready package and no busy work: sets the resource state's restarting flag (from then on
// new busy work is refused), takes the package, sets `installing`, publishes and starts
// install_update_and_restart on the blocking pool. Answers with the snapshot, or why not.
Result<AppState> restart_to_update(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The install job: stops an unused local text server, has the resident speech model released
// (10 s at most), installs the package over the installed application and restarts into it.
// On failure the error phase, `installing` and the restarting flag cleared, and a publish.
void install_update_and_restart(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                DownloadedPackage package);

// The two halves of an install failure: `installing` cleared and the error phase (nothing when
// the record's lock is broken); the restarting flag cleared (a broken lock is ignored).
void mark_update_install_failed(UpdaterMutex& record);
void clear_update_restart();

// Hides the notice for the version the last check found; publishes; answers with the snapshot.
Result<AppState> dismiss_update_notice(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

}  // namespace murmlet
