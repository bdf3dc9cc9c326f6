#pragma once
// The install-state table: per catalog model id, the phase of its install or removal, byte
// progress, last error and cancel flag; the current-item labels of running installs; the plan
// of one install; and the word a model library row shows for its install state.
//
// Lock order: the install-state mutex, the label map's mutex and the folder-size cache's mutex
// are never held together; the resource-state lock is taken only after the install-state mutex
// was released.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "models/planned_download.h"

namespace murmlet {

inline constexpr std::string_view kInstallCancelledMessage = "Install cancelled.";

// Current-item labels an install shows while it fetches a part.
inline constexpr std::string_view kMetalRuntimeItemLabel = "llama.cpp runtime";
inline constexpr std::string_view kSpeechDetectorItemLabel = "speech detector";
inline constexpr std::string_view kModelFilesItemLabel = "model files";

enum class InstallPhase : std::uint8_t {
  Downloading = 0,
  Verifying = 1,
  Failed = 2,
  Finished = 3,
  Removing = 4,
};

// Downloading, Verifying and Removing are active; Failed and Finished are not.
bool is_active_install_phase(InstallPhase phase);

// Set once by a cancel (sequentially consistent), read by the install thread with acquire.
using InstallCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct InstallEntry {
  std::optional<std::string> message;  // the error of a failed install; kInstallCancelledMessage when cancelled
  InstallCancelFlag cancel_flag;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  InstallPhase phase = InstallPhase::Downloading;
};

// Model id → entry. The install start and the removal add and remove entries through the guard
// of lock_install_state; every other change goes through the operations below.
using InstallTable = std::map<std::string, InstallEntry, std::less<>>;
using InstallStateGuard = LockGuard<InstallTable>;

// Poisoned when a holder failed while it held the lock; callers decide what that means.
std::expected<InstallStateGuard, Poisoned> lock_install_state();

// A copy of the id's entry without its cancel flag; nothing when there is none or the lock is
// poisoned.
std::optional<InstallEntry> read_install_entry(std::string_view id);

// True when any entry is active; false when none is or the lock is poisoned.
bool is_model_install_in_progress();

// Empties the folder-size cache, removes the id's label for Failed and Finished, then sets the
// entry's phase and replaces its message. Nothing more happens without an entry.
void set_install_state(std::string_view id, InstallPhase phase, std::optional<std::string> message = std::nullopt);

// Sets the byte counts; fewer done than total bytes takes a Verifying entry back to Downloading.
void set_install_progress(std::string_view id, std::uint64_t done_bytes, std::uint64_t total_bytes);

// Reports done = min(base + bytes, total) with that total; the sum saturates.
void advance_install_progress(std::uint64_t base_bytes, std::uint64_t total_bytes, std::string_view id,
                              std::uint64_t bytes);

// Sets or (with nothing) removes the id's current-item label.
void set_install_item_label(std::string_view id, std::optional<std::string_view> label);

using InstallItemLabels = std::map<std::string, std::string, std::less<>>;

// Nothing when the label map's lock is poisoned.
std::optional<LockGuard<InstallItemLabels>> lock_install_item_labels();

// A new reference to the id's shared cancel flag, or null when the table has no entry for it.
InstallCancelFlag install_cancel_flag(const InstallStateGuard& guard, std::string_view id);

// Whether local inference uses the id: as the active speech or text job, and as the loaded
// speech or text model. A poisoned resource-state lock answers true for both.
struct ModelLocalUse {
  bool as_job = false;
  bool as_loaded_model = false;
};
ModelLocalUse model_in_local_use(std::string_view id);

// The word of a model library row. The catalog adds Checking and Unavailable for models it
// cannot offer.
enum class InstallState : std::uint8_t {
  NotInstalled,
  Downloading,
  Verifying,
  Cancelled,
  Failed,
  Busy,
  Ready,
  Installed,
  Checking,
  Unavailable,
  Queued,  // not installed, and waiting in the setup's download queue
};

// "not-installed", "downloading", "verifying", "cancelled", "failed", "busy", "ready",
// "installed", "checking", "unavailable", "queued".
std::string_view install_state_word(InstallState state);

struct LibraryInstallState {
  InstallState state = InstallState::NotInstalled;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
};

// The state of one row, from its install entry and, without one, from `installed` (the model's
// installed-file check) and what local inference holds.
LibraryInstallState library_install_state(std::string_view id, bool installed);

struct InstallPlan {
  std::string id;
  std::filesystem::path target_dir;
  std::filesystem::path parent_dir;  // holds target_dir and the staging folder
  std::vector<PlannedDownload> downloads;
  std::uint64_t download_bytes = 0;  // the install entry's total
};

}  // namespace murmlet
