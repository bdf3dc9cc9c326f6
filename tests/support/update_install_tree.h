#pragma once
// An installed application on a temporary tree for the update tests: a folder holding the two
// programs (shell scripts) and a file of its own, alone in its parent, and the packages that
// replace it.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "support/tar_fixture.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

inline std::string program_script(std::string_view words) { return "#!/bin/sh\necho " + std::string(words) + "\n"; }

struct UpdateInstallTree {
  std::filesystem::path parent;  // holds the install folder and nothing else
  std::filesystem::path folder;

  explicit UpdateInstallTree(const std::filesystem::path& parent_folder)
      : parent(parent_folder), folder(parent_folder / "murmlet") {
    write_file(folder / "Murmlet", program_script("old Murmlet"));
    write_file(folder / "murmlet-cli", program_script("old murmlet-cli"));
    write_file(folder / "share" / "old-only.txt", "kept by the old version");
    std::filesystem::permissions(folder / "Murmlet", std::filesystem::perms(0755));
    std::filesystem::permissions(folder / "murmlet-cli", std::filesystem::perms(0755));
  }

  std::filesystem::path executable() const { return folder / "Murmlet"; }

  // Every entry under the install folder: a file's bytes, a link's "-> target", a folder's "/".
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      // Lexically: relative() would resolve a link to what it names.
      const std::string name = it->path().lexically_relative(folder).string();
      if (it->is_symlink()) {
        entries[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        entries[name] = "/";
      } else {
        entries[name] = read_file(it->path());
      }
    }
    return entries;
  }
};

// The members of a good package of the new version.
inline std::vector<TarMember> new_version_members() {
  return {
      tar_file("Murmlet", program_script("new Murmlet"), 0755),
      tar_file("murmlet-cli", program_script("new murmlet-cli"), 0755),
      tar_folder("share"),
      tar_file("share/new-only.txt", "brought by the new version"),
      tar_symbolic_link("murmlet-app", "Murmlet"),
  };
}

inline std::map<std::string, std::string> new_version_contents() {
  return {
      {"Murmlet", program_script("new Murmlet")},
      {"murmlet-cli", program_script("new murmlet-cli")},
      {"share", "/"},
      {"share/new-only.txt", "brought by the new version"},
      {"murmlet-app", "-> Murmlet"},
  };
}

}  // namespace murmlet::testing
