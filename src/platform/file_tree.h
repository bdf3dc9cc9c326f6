#pragma once
// Folder trees: removal that never follows a symbolic link, and one-level listings that report
// each entry's own type and size.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace murmlet::platform {

// Removes `path` and, when it is a folder, everything in it. Every entry is examined and opened
// relative to its open parent folder without following links, so a link (or a folder swapped
// for a link meanwhile) is removed as a link and nothing outside the tree is touched.
// ENOENT when `path` does not exist.
SystemResult<void> remove_tree_no_follow(const std::filesystem::path& path);

struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::Other;  // the entry's own type: links are not followed
  std::uint64_t size_bytes = 0;
  bool status_known = false;  // false when the entry's status could not be read
};

// The entries of one folder ("." and ".." left out), each with its own status.
SystemResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

}  // namespace murmlet::platform
