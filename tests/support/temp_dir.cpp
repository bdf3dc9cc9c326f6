/*
 * Creates and removes a test's temporary folder, and offers small helpers that write, read and
 * list files.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace murmlet::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mt-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` then holds the
  // real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers both a failed open and a failed write, as either leaves the stream in error.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace murmlet::testing
