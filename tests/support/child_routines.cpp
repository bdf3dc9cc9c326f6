/*
 * Maps names to routines so that a re-executed test binary can look one up and run it in its own
 * process.
 */
#include "support/child_routines.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace murmlet::testing {

// Built on first use, so registrations from other files' static initialisers find it ready in
// whatever order they run.
static std::map<std::string, ChildRoutine>& routines() {
  static std::map<std::string, ChildRoutine> table;
  return table;
}

bool register_child_routine(const std::string& name, ChildRoutine routine) {
  routines()[name] = std::move(routine);
  return true;
}

int run_child_routine(const std::string& name, int argc, char** argv) {
  auto found = routines().find(name);
  if (found == routines().end()) {
    std::fprintf(stderr, "unknown child routine %s\n", name.c_str());
    return 127;
  }
  return found->second(argc, argv);
}

std::string test_binary_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool cap_address_space_above_use(std::size_t headroom_bytes) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (pages <= 0) return false;
  // The first statm field is the total program size in pages, hence the multiplication by the page
  // size.
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit cap{used + headroom_bytes, used + headroom_bytes};
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace murmlet::testing
