#pragma once
// A program of the build placed in a test's own folder, for the tests of what a program does
// when it runs from an installed place: started from inside the build tree it would take
// itself for a developer's build.
#include <filesystem>
#include <system_error>

namespace murmlet::testing {

// `program` under its own name in `folder`: a second name for the same file where the two share
// a file system, else a copy with the same permissions.
inline std::filesystem::path place_program(const std::filesystem::path& program, const std::filesystem::path& folder) {
  const std::filesystem::path placed = folder / program.filename();
  std::error_code error;
  std::filesystem::create_hard_link(program, placed, error);
  if (error) std::filesystem::copy_file(program, placed);
  return placed;
}

}  // namespace murmlet::testing
