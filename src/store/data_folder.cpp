/*
 * Finds the data folder inside the per-user base and, when the legacy folder is still there and
 * the target is missing or empty, renames it into place. resolve_default_data_folder passes the
 * base to choose_data_folder, which moves the folder first and then has rewrite_moved_data_paths
 * walk it at its new place. The walk hands the known JSON files to rewrite_path_file, which swaps
 * old path prefixes for new ones through rewrite_json_paths. Rewriting is best effort: a file that
 * cannot be read, parsed or saved is passed over, and the move still counts as done.
 */
#include "store/data_folder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/once_cell.h"
#include "base/path_components.h"
#include "base/text_utf8.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::FollowLinks;

namespace {

constexpr std::array<std::string_view, 3> kPathHoldingFiles = {"converter.json", "paths.json",
                                                               ".murmlet-verification-v1.json"};
constexpr std::array<std::string_view, 6> kSkippedTopFolders = {"meetings",    "dictations", "logs",
                                                                "diagnostics", "temp",       "migrations"};
constexpr int kRewriteMaxDepth = 4;

bool is_existing_folder(const fs::path& path) {
  auto status = platform::file_status(path, FollowLinks::Yes);
  return status && status->kind == FileKind::Directory;
}

// Entries of `folder`; nothing when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  // Entries are collected before any is used, because saving a file during the rewrite changes the
  // folder being listed.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(*it);
  }
  return entries;
}

void rewrite_path_file(const fs::path& path, const PathReplacements& replacements) {
  auto status = platform::file_status(path, FollowLinks::No);
  if (!status || status->size_bytes > kDataFileCapBytes) return;
  auto bytes = store_detail::read_capped_bytes(path);
  // These files are written by us without a byte-order mark; one that has it is not ours to change.
  if (!bytes || bytes->starts_with("\xEF\xBB\xBF")) return;
  auto value = json::parse_document(*bytes, json::DuplicateKeys::KeepLast);
  if (!value) return;
  // An unchanged document is not written back, so its file keeps its formatting.
  if (!rewrite_json_paths(*value, replacements)) return;
  auto text = json::write_pretty(*value);
  auto saved = text ? save_file_atomically(path, *text) : fail("Could not serialize app data.");
  if (!saved) std::fprintf(stderr, "Murmlet could not update %s: %s\n", path.c_str(), saved.error().message.c_str());
}

}  // namespace

Result<fs::path> default_data_folder_base() {
  if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "Library" / "Application Support";
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg);
  return fail("Set MURMLET_DATA_DIR to a writable data directory.");
}

DataFolderChoice choose_data_folder(const fs::path& base, const RenameFolder& rename) {
  fs::path target = base / kProductFolderName;
  fs::path legacy = base / kLegacyFolderName;
  DataFolderChoice stay{target, {DataFolderMoveKind::NotNeeded, std::nullopt}};

  if (!is_existing_folder(legacy)) return stay;
  // Links are not followed, so even a dangling one counts as an occupied name. Only an empty
  // target is removed to make room; one with entries, or one that cannot be listed, stays in use.
  if (platform::file_status(target, FollowLinks::No)) {
    auto entries = list_folder(target);
    if (!entries || !entries->empty()) return stay;
    if (!platform::remove_empty_folder(target)) return stay;
  }

  // Resolved before the rename, since the old path no longer exists afterwards.
  auto canonical_legacy = platform::canonical_path(legacy);
  auto renamed = rename ? rename(legacy, target) : platform::rename_path(legacy, target);
  if (!renamed) {
    std::fprintf(stderr, "Murmlet could not move its data folder from %s to %s (%s); using the old folder this time\n",
                 legacy.c_str(), target.c_str(), platform::error_text(renamed.error()).c_str());
    std::optional<int> code;
    if (renamed.error().code != 0) code = renamed.error().code;
    return DataFolderChoice{legacy, {DataFolderMoveKind::Failed, code}};
  }

  PathReplacements replacements;
  auto canonical_target = platform::canonical_path(target);
  if (canonical_legacy && canonical_target) {
    replacements.emplace_back(canonical_legacy->native(), canonical_target->native());
  }
  // Stored paths may use either spelling, resolved or as built from the base. With base "/d",
  // "/d/LanternwickNext/m.bin" becomes "/d/Murmlet/m.bin".
  replacements.emplace_back(legacy.native(), target.native());
  rewrite_moved_data_paths(target, 0, target, replacements);
  std::fprintf(stderr, "Murmlet moved its data folder from %s to %s\n", legacy.c_str(), target.c_str());
  return DataFolderChoice{target, {DataFolderMoveKind::Moved, std::nullopt}};
}

Result<DataFolderChoice> resolve_default_data_folder() {
  // Asking again would give another answer: after a move the legacy folder is gone, so a second
  // run would report NotNeeded instead of Moved.
  static OnceCell<Result<DataFolderChoice>> kept;
  return kept.get_or_init([]() -> Result<DataFolderChoice> {
    fs::path base = MURMLET_TRY(default_data_folder_base());
    return choose_data_folder(base);
  });
}

void rewrite_moved_data_paths(const fs::path& folder, int depth, const fs::path& top,
                              const PathReplacements& replacements) {
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    // The link itself is examined, so links are neither entered nor rewritten and the walk stays
    // inside the folder.
    fs::file_status status = entry.symlink_status(error);
    if (error) continue;
    std::string name = entry.path().filename().native();
    if (fs::is_directory(status)) {
      if (folder == top && is_one_of(kSkippedTopFolders, name)) continue;
      // The top is depth 0, so a/b/c/d/paths.json is still rewritten, while nothing in a/b/c/d/e
      // is visited.
      if (depth < kRewriteMaxDepth) rewrite_moved_data_paths(entry.path(), depth + 1, top, replacements);
    } else if (fs::is_regular_file(status) && is_one_of(kPathHoldingFiles, name)) {
      rewrite_path_file(entry.path(), replacements);
    }
  }
}

bool rewrite_json_paths(json::Value& value, const PathReplacements& replacements) {
  bool changed = false;
  if (value.is_object() || value.is_array()) {
    // The call stands before `||` so that later members are still rewritten once one has changed.
    for (auto& member : value) changed = rewrite_json_paths(member, replacements) || changed;
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (const auto& [old_prefix, new_prefix] : replacements) {
      if (auto moved = replace_path_prefix(text, old_prefix, new_prefix)) {
        value = lossy_utf8(*moved);
        // Must return here: `text` refers to the string just replaced. It also keeps a moved path
        // from being rewritten twice.
        return true;
      }
    }
  }
  return changed;
}

}  // namespace murmlet
