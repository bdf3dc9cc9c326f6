#include "login_item.h"

namespace murmlet {

// Writing and reading the launch agent arrives with the login-item work; until then no
// registration can read back.
Result<bool> apply_launch_at_login(LaunchAtLogin, const std::filesystem::path&) {
  return fail("Launch at login is not part of this build yet.");
}

}  // namespace murmlet
