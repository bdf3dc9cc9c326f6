#pragma once
// Where the user's login shell reads the PATH it starts with.

#include <filesystem>
#include <vector>

namespace murmlet::platform {

struct LoginProfiles {
  // The file a line that puts a folder on the login PATH belongs in.
  std::filesystem::path profile;
  // Every file a login shell reads at start whose mention of a folder may already put it on the
  // PATH; `profile` is one of them.
  std::vector<std::filesystem::path> read_at_login;
};

// By the login shell that SHELL names: zsh reads ~/.zprofile, and ~/.zshenv and ~/.zshrc before
// and after it; every other shell, Debian's bash and dash included, gets the line in
// ~/.profile, which bash reads unless ~/.bash_profile or ~/.bash_login stands before it.
LoginProfiles login_profiles(const std::filesystem::path& home);

}  // namespace murmlet::platform
