/*
 * Runs a model-change callback under the selection lock and, when asked, first makes sure that no
 * install, job or pending load is using a model.
 */
#include "install/model_change_guard.h"

#include <string>

#include "install/install_state.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"

namespace murmlet {

Result<void> guard_model_change(bool check_busy, const std::function<Result<void>()>& change) {
  auto selection = MURMLET_TRY(lock_selection_state());
  if (!check_busy) return change();
  if (is_model_install_in_progress()) return fail(std::string(kModelBeingInstalledMessage));
  // Locked second, after the selection state; code taking both locks the other way round could
  // deadlock with this.
  auto resources = lock_resource_state();
  if (!resources) return fail(std::string(kResourceStateLockFailedMessage));
  const ResourceState& held = **resources;
  if (held.active_speech_job || held.active_text_job || held.pending_speech_load || held.pending_text_load) {
    return fail(std::string(kLocalInferenceBusyForModelChangeMessage));
  }
  return change();
}

}  // namespace murmlet
