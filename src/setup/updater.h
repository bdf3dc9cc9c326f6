#pragma once
// The updater's record of one run and the summary of it that every app-state snapshot shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "setup/release_feed.h"

namespace murmlet {

// Where the updater stands; written as the `status` object of the snapshot's `update` member,
// tagged by its `state` key.
struct UpdateIdle {
  bool operator==(const UpdateIdle&) const = default;
};
struct UpdateChecking {
  bool operator==(const UpdateChecking&) const = default;
};
struct UpdateAvailable {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> size;  // bytes
  bool operator==(const UpdateAvailable&) const = default;
};
struct UpdateDownloading {
  std::optional<std::uint8_t> percent;  // none while the total size is unknown
  bool operator==(const UpdateDownloading&) const = default;
};
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateReady&) const = default;
};
struct UpdateFailed {
  std::string message;
  bool operator==(const UpdateFailed&) const = default;
};
using UpdatePhase =
    std::variant<UpdateIdle, UpdateChecking, UpdateAvailable, UpdateDownloading, UpdateReady, UpdateFailed>;

// The JSON tag of a phase: idle, checking, available, downloading, ready, error.
std::string_view update_phase_name(const UpdatePhase& phase);

// The `update` member of a snapshot.
struct UpdateStatus {
  std::string current_version;
  UpdatePhase status;
  std::optional<std::string> restart_blocked_reason;
  bool installing = false;
  bool notice_dismissed = false;
  bool operator==(const UpdateStatus&) const = default;
};

// Idle, the running version, nothing blocked, not installing, no notice dismissed.
UpdateStatus initial_update_status();

// A moment as both clocks tell it: the monotonic one for the time the program ran, the wall
// clock for the time that passed while the machine slept.
struct UpdateClockReading {
  Instant monotonic;
  std::chrono::system_clock::time_point wall;
};

// A package that was downloaded and verified, with the release it belongs to.
struct DownloadedPackage {
  ReleaseHandle release;
  std::string bytes;
};

// The updater's state for one run, kept in the Runtime under its own mutex; never stored.
struct UpdaterRecord {
  // What the last successful check offered; emptied when a check starts and when a download
  // takes it.
  std::optional<ReleaseHandle> pending_update;
  // Emptied when a check starts and when a restart takes it.
  std::optional<DownloadedPackage> downloaded_package;
  UpdatePhase phase = UpdateIdle{};
  std::optional<std::string> notice_version;     // the version the last check found
  std::optional<std::string> dismissed_version;  // notice_version when the user dismissed it
  std::optional<UpdateClockReading> last_check;  // when the last check of any trigger started
  // The clock the update watcher runs on, and on it the moment the runtime was built.
  Clock clock = system_clock();
  Instant runtime_start;
  // How long after last_check the periodic check waits; no periodic check before the first one.
  Duration next_check_delay = Duration::max();
  bool installing = false;
};

using UpdaterMutex = PoisonableMutex<UpdaterRecord>;

inline constexpr std::string_view kUpdatesUnavailableMessage = "Updates are unavailable. Try again later.";

Result<LockGuard<UpdaterRecord>> lock_update_state(UpdaterMutex& record);

// Replaces the phase unless it already has the same state and members; answers whether it
// changed. A broken lock drops the new phase and answers false.
bool set_update_phase(UpdaterMutex& record, UpdatePhase phase);

// The `update` member built from a locked record: the phase and flags copied, the restart
// guard asked now (it only tries the resource-state lock, so it never waits).
UpdateStatus build_update_status(const UpdaterRecord& record);

// Why an update restart must wait now, or nothing. Cautious when the resource state is held by
// another thread at this moment: background work cannot be ruled out.
std::optional<std::string> restart_block_reason();

struct ResourceState;

// The first reason of busy work in an already locked resource state, or nothing.
std::optional<std::string> busy_work_reason(const ResourceState& state);

}  // namespace murmlet
