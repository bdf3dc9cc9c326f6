/*
 * Builds the names of staging folders and swaps a finished one into its final place by renames
 * within one parent folder. Activation checks both paths against the models folder, moves any
 * existing folder aside, renames the staged one, and then either deletes the backup or moves it
 * back.
 */
#include "install/model_staging.h"

#include <fmt/format.h>
#include <system_error>

#include "base/text_utf8.h"
#include "models/model_folders.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

std::string cannot_back_up_existing(std::string_view label, std::string_view error) {
  return fmt::format("Cannot back up the existing {}: {}", label, error);
}

fs::path staging_folder_beside(const fs::path& final_folder, std::string_view kind) {
  // Sharing the parent keeps both folders on one file system, which a plain rename needs. The
  // random id keeps two installs of one kind apart.
  return final_folder.parent_path() / fmt::format(".install-{}-{}", kind, new_random_id());
}

Result<void> activate_staged_folder(const fs::path& models_root, const fs::path& staged_folder,
                                    const fs::path& final_folder, std::string_view label) {
  MURMLET_TRY_VOID(resolve_model_path(models_root, staged_folder));
  MURMLET_TRY_VOID(resolve_model_path(models_root, final_folder));

  auto activation_error = [&](const platform::SystemError& error) {
    return fail(fmt::format("Cannot activate the downloaded {}: {}", label, platform::error_text(error)));
  };
  // Nothing is in the way (a symbolic link left there counts as something to move aside).
  if (!platform::file_status(final_folder, platform::FollowLinks::No)) {
    if (auto moved = platform::rename_path(staged_folder, final_folder); !moved) return activation_error(moved.error());
    return ok();
  }

  const fs::path parent = final_folder.parent_path();
  const std::string name = final_folder.filename().string();
  // An empty name, as from a path ending in a slash, would give a backup called just ".backup-"
  // and its digits.
  if (parent.empty() || name.empty() || !is_valid_utf8(name)) return fail("The model path is not valid.");
  const fs::path backup = parent / fmt::format("{}.backup-{}", name, new_random_id().substr(0, 8));

  // If this rename fails, nothing has moved yet.
  if (auto moved_aside = platform::rename_path(final_folder, backup); !moved_aside) {
    return fail(cannot_back_up_existing(label, platform::error_text(moved_aside.error())));
  }
  if (auto moved = platform::rename_path(staged_folder, final_folder); !moved) {
    // Put the previous folder back; if that fails too, it stays under its backup name.
    (void)platform::rename_path(backup, final_folder);
    return activation_error(moved.error());
  }
  std::error_code ignored;
  // The new folder is already active, so a backup that cannot be deleted does not turn the install
  // into a failure.
  fs::remove_all(backup, ignored);
  return ok();
}

}  // namespace murmlet
