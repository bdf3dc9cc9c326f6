/*
 * Keeps the updater's phase under its mutex and turns the record into the status that snapshots
 * show. set_update_phase locks through lock_update_state, while build_update_status expects its
 * caller to hold that lock already. It also asks restart_block_reason, which tries the
 * resource-state lock while the updater's is still held and passes that state to busy_work_reason.
 */
#include "setup/updater.h"

#include <utility>

#include "resources/resource_state.h"

namespace murmlet {

std::string_view update_phase_name(const UpdatePhase& phase) {
  struct Name {
    std::string_view operator()(const UpdateIdle&) const { return "idle"; }
    std::string_view operator()(const UpdateChecking&) const { return "checking"; }
    std::string_view operator()(const UpdateAvailable&) const { return "available"; }
    std::string_view operator()(const UpdateDownloading&) const { return "downloading"; }
    std::string_view operator()(const UpdateReady&) const { return "ready"; }
    std::string_view operator()(const UpdateFailed&) const { return "error"; }
  };
  return std::visit(Name{}, phase);
}

UpdateStatus initial_update_status() {
  return UpdateStatus{.current_version = MURMLET_VERSION, .status = UpdateIdle{}};
}

Result<LockGuard<UpdaterRecord>> lock_update_state(UpdaterMutex& record) {
  auto guard = lock(record);
  if (!guard) return fail(std::string(kUpdatesUnavailableMessage));
  // Ownership of the lock moves to the caller, and the record stays locked until that guard is
  // destroyed.
  return std::move(*guard);
}

bool set_update_phase(UpdaterMutex& record, UpdatePhase phase) {
  auto guard = lock_update_state(record);
  // To the caller this false looks the same as an unchanged phase.
  if (!guard) return false;
  // The members compare as values: texts byte for byte, and an absent optional equals only an
  // absent one, so a download at no known percent differs from one at 0.
  if ((*guard)->phase == phase) return false;
  (*guard)->phase = std::move(phase);
  return true;
}

UpdateStatus build_update_status(const UpdaterRecord& record) {
  UpdateStatus status = initial_update_status();
  status.status = record.phase;
  status.restart_blocked_reason = restart_block_reason();
  status.installing = record.installing;
  // Both versions must be present, so two absent ones do not count as a dismissal. With 1.2
  // dismissed, a later notice for 1.3 makes this false again.
  status.notice_dismissed = record.notice_version.has_value() && record.dismissed_version.has_value() &&
                            *record.notice_version == *record.dismissed_version;
  return status;
}

std::optional<std::string> busy_work_reason(const ResourceState& state) {
  if (state.restarting_for_update) return "Murmlet is restarting to install an update.";
  // Indexed by busy kind, so the order must match the counters. A kind added without a text would
  // give a present but empty reason.
  static constexpr std::string_view kReasons[kBusyKindCount] = {
      "Wait for dictation to finish.",
      "Wait for meeting recording or processing to finish.",
      "Wait for AI work to finish.",
      "Wait for model installation or removal to finish.",
      "Wait for media support or import work to finish.",
  };
  for (std::size_t kind = 0; kind < kBusyKindCount; ++kind) {
    const auto& counter = state.busy_counters[kind];
    // A null counter counts as idle. The lowest busy kind wins: with kinds 1 and 3 both busy, the
    // meeting text is returned.
    if (counter && counter->load(std::memory_order_acquire) > 0) return std::string(kReasons[kind]);
  }
  // A job holding local inference; a resident model that is merely idle does not block.
  if (state.active_speech_job || state.active_text_job) return "Wait for local model work to finish.";
  return std::nullopt;
}

std::optional<std::string> restart_block_reason() {
  auto guard = try_lock_resource_state();
  if (!guard) return "Murmlet cannot confirm that background work has finished.";
  return busy_work_reason(**guard);
}

}  // namespace murmlet
