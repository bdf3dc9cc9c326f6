#pragma once
// Child routines: code that a test runs in a separate process of this test binary.
#include <cstddef>
#include <functional>
#include <string>

namespace murmlet::testing {

using ChildRoutine = std::function<int(int argc, char** argv)>;

// Registers a routine at static-initialisation time; returns true so it can seed a global.
bool register_child_routine(const std::string& name, ChildRoutine routine);

int run_child_routine(const std::string& name, int argc, char** argv);

// Path of the running test binary, for re-executing it.
std::string test_binary_path();

// Caps the address space of this process `headroom_bytes` above what it uses now, so that a
// child routine shows which allocations it cannot make; false when the cap cannot be set.
bool cap_address_space_above_use(std::size_t headroom_bytes);

}  // namespace murmlet::testing

#define MURMLET_CHILD_ROUTINE(name)                                            \
  static int murmlet_child_##name(int argc, char** argv);                      \
  static const bool murmlet_child_registered_##name =                          \
      ::murmlet::testing::register_child_routine(#name, murmlet_child_##name); \
  static int murmlet_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
