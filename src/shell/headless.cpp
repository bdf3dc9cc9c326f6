/*
 * Copies a window's recorded page events out while the core's mutex is held, so the caller's list
 * stays unchanged as later events arrive.
 */
#include "shell/headless.h"

#include <mutex>

#include "shell/core.h"

namespace murmlet::shell {

std::optional<std::vector<DeliveredEvent>> delivered_page_events(const App& app, std::string_view label) {
  detail::ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  const detail::WindowRecord* record = detail::find_record(core, label);
  if (record == nullptr) return std::nullopt;
  return record->delivered;
}

}  // namespace murmlet::shell
