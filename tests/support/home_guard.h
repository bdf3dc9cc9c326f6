#pragma once
// The agent integration writes into the home folder: links, shell profiles and the settings of
// the developer's own coding agents. A test that reached the account's real home would change
// them, so a test that is about to run a pass with `home` as HOME stops the whole test program
// first unless `home` is a folder of its own.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace murmlet::testing {

inline void require_not_account_home(const std::filesystem::path& home) {
  const passwd* account = ::getpwuid(::getuid());
  if (home.empty()) return;
  std::error_code error;
  const bool real_home = account && account->pw_dir && std::filesystem::equivalent(home, account->pw_dir, error);
  if (real_home || home == "/" || (account && account->pw_dir && home == account->pw_dir)) {
    std::fprintf(stderr, "HOME %s is the account's own home: the agent tests run only in a temporary one.\n",
                 home.c_str());
    std::abort();
  }
}

// The same for the HOME this process has now.
inline void require_temporary_home() {
  const char* home = std::getenv("HOME");
  require_not_account_home(home ? std::filesystem::path(home) : std::filesystem::path());
}

}  // namespace murmlet::testing
