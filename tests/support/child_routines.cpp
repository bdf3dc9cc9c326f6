#include "support/child_routines.h"

#include <cstdio>
#include <filesystem>
#include <map>

namespace murmlet::testing {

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

}  // namespace murmlet::testing
