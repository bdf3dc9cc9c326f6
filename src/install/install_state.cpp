/*
 * Two process-wide maps, one of install entries and one of item labels, each sit behind a mutex of
 * their own. The setters look up an existing entry and change it in place; with no entry, or with
 * a poisoned lock, they return without effect, so a late progress report cannot bring back an
 * entry that was erased. library_install_state turns this into the word of a library row: a
 * running or failed entry decides first, and only without one do the installed-file check and the
 * resource state count. A caller must not hold the install-state guard while calling these
 * functions, since they take that lock themselves.
 */
#include "install/install_state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "models/model_folders.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace {

// Built on first use, so code that runs during static initialization elsewhere still finds a
// constructed mutex; the language makes that first construction thread-safe.
PoisonableMutex<InstallTable>& install_table_mutex() {
  static PoisonableMutex<InstallTable> mutex;
  return mutex;
}

PoisonableMutex<InstallItemLabels>& item_label_mutex() {
  static PoisonableMutex<InstallItemLabels> mutex;
  return mutex;
}

bool names(const std::optional<std::string>& field, std::string_view id) { return field && *field == id; }

}  // namespace

bool is_active_install_phase(InstallPhase phase) {
  return phase != InstallPhase::Failed && phase != InstallPhase::Finished;
}

std::expected<InstallStateGuard, Poisoned> lock_install_state() { return lock(install_table_mutex()); }

std::optional<InstallEntry> read_install_entry(std::string_view id) {
  auto guard = lock_install_state();
  if (!guard) return std::nullopt;
  auto found = (*guard)->find(id);
  if (found == (*guard)->end()) return std::nullopt;
  InstallEntry copy = found->second;
  // The copy would otherwise share the live flag, and storing true through it would cancel the
  // running install. The table's own pointer stays as it is.
  copy.cancel_flag.reset();
  return copy;
}

bool is_model_install_in_progress() {
  auto guard = lock_install_state();
  if (!guard) return false;
  return std::ranges::any_of(**guard, [](const auto& item) { return is_active_install_phase(item.second.phase); });
}

void set_install_state(std::string_view id, InstallPhase phase, std::optional<std::string> message) {
  // One lock after the other, never together: cache, label, state.
  clear_folder_size_cache();
  // Comes before the state guard is taken, because set_install_item_label locks the label map
  // itself. A reader in between sees an active phase without a label.
  if (phase == InstallPhase::Failed || phase == InstallPhase::Finished) set_install_item_label(id, std::nullopt);
  auto guard = lock_install_state();
  if (!guard) return;
  auto found = (*guard)->find(id);
  if (found == (*guard)->end()) return;
  found->second.phase = phase;
  found->second.message = std::move(message);
}

void set_install_progress(std::string_view id, std::uint64_t done_bytes, std::uint64_t total_bytes) {
  auto guard = lock_install_state();
  if (!guard) return;
  auto found = (*guard)->find(id);
  if (found == (*guard)->end()) return;
  InstallEntry& entry = found->second;
  entry.done_bytes = done_bytes;
  entry.total_bytes = total_bytes;
  // More bytes still to come after a file was checked: the install is downloading again.
  if (done_bytes < total_bytes && entry.phase == InstallPhase::Verifying) entry.phase = InstallPhase::Downloading;
}

void advance_install_progress(std::uint64_t base_bytes, std::uint64_t total_bytes, std::string_view id,
                              std::uint64_t bytes) {
  // The test subtracts instead of adding, so it cannot wrap itself. With base at max - 5 and bytes
  // 10, base exceeds max - 10 and the sum becomes max, which the call below then caps at the
  // total.
  std::uint64_t sum = base_bytes > std::numeric_limits<std::uint64_t>::max() - bytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : base_bytes + bytes;
  set_install_progress(id, std::min(sum, total_bytes), total_bytes);
}

void set_install_item_label(std::string_view id, std::optional<std::string_view> label) {
  auto guard = lock(item_label_mutex());
  if (!guard) return;
  if (label) {
    (**guard).insert_or_assign(std::string(id), std::string(*label));
  } else if (auto found = (*guard)->find(id); found != (*guard)->end()) {
    (*guard)->erase(found);
  }
}

std::optional<LockGuard<InstallItemLabels>> lock_install_item_labels() {
  auto guard = lock(item_label_mutex());
  if (!guard) return std::nullopt;
  return std::move(*guard);
}

// Asking for the guard makes the caller hold the lock during the lookup. The returned pointer
// shares ownership, so the flag outlives an entry that is erased later.
InstallCancelFlag install_cancel_flag(const InstallStateGuard& guard, std::string_view id) {
  auto found = guard->find(id);
  if (found == guard->end()) return nullptr;
  return found->second.cancel_flag;
}

ModelLocalUse model_in_local_use(std::string_view id) {
  auto state = lock_resource_state();
  if (!state) return {.as_job = true, .as_loaded_model = true};
  const ResourceState& resources = **state;
  return {
      .as_job = names(resources.active_speech_job, id) || names(resources.active_text_job, id),
      .as_loaded_model = names(resources.loaded_speech_model, id) || names(resources.loaded_text_model, id),
  };
}

std::string_view install_state_word(InstallState state) {
  switch (state) {
    case InstallState::NotInstalled: return "not-installed";
    case InstallState::Downloading: return "downloading";
    case InstallState::Verifying: return "verifying";
    case InstallState::Cancelled: return "cancelled";
    case InstallState::Failed: return "failed";
    case InstallState::Busy: return "busy";
    case InstallState::Ready: return "ready";
    case InstallState::Installed: return "installed";
    case InstallState::Checking: return "checking";
    case InstallState::Unavailable: return "unavailable";
    case InstallState::Queued: return "queued";
  }
  return "not-installed";
}

LibraryInstallState library_install_state(std::string_view id, bool installed) {
  if (auto entry = read_install_entry(id)) {
    LibraryInstallState row{.downloaded_bytes = entry->done_bytes, .total_bytes = entry->total_bytes};
    switch (entry->phase) {
      case InstallPhase::Downloading: row.state = InstallState::Downloading; return row;
      case InstallPhase::Verifying: row.state = InstallState::Verifying; return row;
      case InstallPhase::Failed:
        // A cancel is stored as a failure with this exact text, and only the comparison tells the
        // two apart. A cancelled row carries no error.
        if (entry->message == kInstallCancelledMessage) {
          row.state = InstallState::Cancelled;
        } else {
          row.state = InstallState::Failed;
          row.error = std::move(entry->message);
        }
        return row;
      case InstallPhase::Removing: row.state = InstallState::Busy; return row;
      // Falls through to the installed check below and drops the row built so far, so a finished
      // entry reports zero byte counts.
      case InstallPhase::Finished: break;
    }
  }
  if (!installed) return {};
  // The list must not wait for local inference: a resource state that is held at this moment
  // counts as naming nothing.
  if (auto resources = try_lock_resource_state()) {
    if (names((*resources)->active_speech_job, id) || names((*resources)->active_text_job, id)) {
      return {.state = InstallState::Busy};
    }
  }
  // The first guard ended with its block, so this is a second, separate attempt. The job test goes
  // first: a model that is both loaded and working shows as busy, not ready.
  if (auto resources = try_lock_resource_state()) {
    if (names((*resources)->loaded_speech_model, id) || names((*resources)->loaded_text_model, id)) {
      return {.state = InstallState::Ready};
    }
  }
  return {.state = InstallState::Installed};
}

}  // namespace murmlet
