#pragma once
// Child routines: code that a test runs in a separate process of this test binary.
#include <functional>
#include <string>

namespace murmlet::testing {

using ChildRoutine = std::function<int(int argc, char** argv)>;

// Registers a routine at static-initialisation time; returns true so it can seed a global.
bool register_child_routine(const std::string& name, ChildRoutine routine);

int run_child_routine(const std::string& name, int argc, char** argv);

// Path of the running test binary, for re-executing it.
std::string test_binary_path();

}  // namespace murmlet::testing

#define MURMLET_CHILD_ROUTINE(name)                                                   \
  static int murmlet_child_##name(int argc, char** argv);                             \
  static const bool murmlet_child_registered_##name =                                 \
      ::murmlet::testing::register_child_routine(#name, murmlet_child_##name);        \
  static int murmlet_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
