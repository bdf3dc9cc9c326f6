#include "platform/settings_pane.h"

#include <mutex>
#include <utility>

namespace murmlet {

namespace {

std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}

SettingsPaneOpener& installed_opener() {
  static SettingsPaneOpener opener;
  return opener;
}

}  // namespace

Result<void> open_settings_pane(std::string_view address) {
  SettingsPaneOpener opener;
  {
    std::lock_guard guard(opener_mutex());
    opener = installed_opener();
  }
  if (!opener) return fail(std::string(kPermissionPaneUnavailable));
  return opener(address);
}

void set_settings_pane_opener(SettingsPaneOpener opener) {
  std::lock_guard guard(opener_mutex());
  installed_opener() = std::move(opener);
}

}  // namespace murmlet
