/*
 * Gives a worker command a fresh crash-dump path and keeps the folder of older dumps small. The
 * variable is cleared from the command first and set again as the last step, so every early return
 * in between leaves the worker without a path. Pruning works on a snapshot of the folder:
 * directory entries are filtered by name and kind, sorted by age and then removed from the old
 * end. The diagnostics lock is held from before the folder is read until the new path is in the
 * command.
 */
#include "workers/worker_crash_dumps.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "base/text_utf8.h"
#include "platform/files.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {
namespace {

constexpr std::string_view kDumpPrefix = "recognition-";
constexpr std::string_view kDumpSuffix = ".dmp";

struct DumpFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
};

std::optional<DumpFile> dump_file(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  if (!is_valid_utf8(name) || name.size() < kDumpPrefix.size() || !name.starts_with(kDumpPrefix) ||
      !name.ends_with(kDumpSuffix)) {
    return std::nullopt;
  }
  // The entry itself, not what a link names: a link is never a dump.
  auto status = platform::file_status(entry.path(), platform::FollowLinks::No);
  // An entry that cannot be examined, for example because it has just been removed, is passed over
  // like a foreign file.
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  return DumpFile{entry.path(), status->modified, status->size_bytes};
}

std::vector<DumpFile> list_dump_files(const std::filesystem::path& folder) {
  std::vector<DumpFile> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return files;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (auto file = dump_file(entry)) files.push_back(std::move(*file));
  }
  return files;
}

void prune_dump_files(const std::filesystem::path& folder) {
  std::vector<DumpFile> files = list_dump_files(folder);
  // Newest first, so that the index and the running total of a file count it together with the
  // newer ones.
  std::ranges::stable_sort(files, [](const DumpFile& a, const DumpFile& b) { return a.modified > b.modified; });
  const auto now = std::chrono::system_clock::now();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DumpFile& file = files[i];
    // The sum stops at the largest value; a wrapped one would look small again and spare the older
    // files.
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
    // A file dated in the future has a negative age and is not old.
    const auto age_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - file.modified).count();
    // Removed files still count towards the total: with 40 MiB and then 30 MiB the second reaches
    // 70 MiB, over the 64 allowed, and it goes, as does everything older.
    if (i >= kCrashDumpsKept || total > kCrashDumpsMaxBytes || age_seconds > kCrashDumpMaxAgeSeconds) {
      (void)platform::remove_file(file.path);
    }
  }
}

}  // namespace

void prepare_worker_crash_dumps(platform::ChildLaunch& command) {
  // A value this process inherited never reaches the worker.
  std::erase_if(command.extra_environment, [](const auto& variable) { return variable.first == kCrashDumpVariable; });
  // A command prepared a second time keeps a single entry for the name.
  if (std::ranges::find(command.removed_environment, kCrashDumpVariable) == command.removed_environment.end()) {
    command.removed_environment.emplace_back(kCrashDumpVariable);
  }
  if (!worker_crash_dumps_enabled()) return;
  auto diagnostics = lock_recognition_diagnostics();
  if (!diagnostics || !**diagnostics) return;
  // Two workers started at once prune one after the other.
  const std::filesystem::path folder = ***diagnostics / kCrashDumpFolderName;
  // Dumps hold the worker's memory, recognized speech among it: for the user alone.
  if (!platform::create_folders(folder, 0700)) return;
  // Pruning comes before the new dump exists, so two old ones and the new one can lie there until
  // the next start.
  prune_dump_files(folder);
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return;
  std::string name = std::string(kDumpPrefix) + uuid_hyphenated(*uuid) + std::string(kDumpSuffix);
  command.extra_environment.emplace_back(std::string(kCrashDumpVariable), (folder / name).native());
}

}  // namespace murmlet
