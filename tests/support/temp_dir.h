#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet::testing {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder in canonical form (no symbolic links on the way).
  const std::filesystem::path& path() const { return root; }
  std::filesystem::path operator/(std::string_view name) const { return root / name; }

  std::filesystem::path root;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names of the entries of `folder`, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace murmlet::testing
