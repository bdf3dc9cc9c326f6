/*
 * Picks the start-up files by the last component of SHELL, so /bin/zsh and /usr/bin/zsh choose
 * alike, while an unset SHELL falls to the .profile set; no file is looked up on disk.
 */
#include "platform/login_shell.h"

#include <cstdlib>
#include <string_view>

namespace murmlet::platform {

LoginProfiles login_profiles(const std::filesystem::path& home) {
  const char* shell = std::getenv("SHELL");
  const std::filesystem::path shell_name = std::filesystem::path(shell != nullptr ? shell : "").filename();
  if (shell_name == "zsh") {
    return LoginProfiles{.profile = home / ".zprofile",
                         .read_at_login = {home / ".zprofile", home / ".zshrc", home / ".zshenv"}};
  }
  return LoginProfiles{.profile = home / ".profile",
                       .read_at_login = {home / ".profile", home / ".bash_profile", home / ".bash_login"}};
}

}  // namespace murmlet::platform
