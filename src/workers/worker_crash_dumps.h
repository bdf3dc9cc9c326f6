#pragma once
// The crash-dump place a worker is given: the folder "crash-dumps" in the diagnostics folder,
// pruned to the two newest "recognition-<uuid>.dmp" files, 64 MiB counted from the newest and
// nothing older than 7 days; the worker gets a fresh path in MURMLET_CRASH_DUMP that it may
// write. The application itself never writes or reads a dump.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace murmlet {

inline constexpr std::string_view kCrashDumpVariable = "MURMLET_CRASH_DUMP";
inline constexpr std::string_view kCrashDumpFolderName = "crash-dumps";
inline constexpr std::size_t kCrashDumpsKept = 2;
inline constexpr std::uint64_t kCrashDumpsMaxBytes = 67'108'864;
inline constexpr std::int64_t kCrashDumpMaxAgeSeconds = 604'800;

// Takes MURMLET_CRASH_DUMP out of the command's environment; then, while worker crash dumps are
// allowed and the diagnostics folder is installed, prunes the dump folder under the diagnostics
// lock and sets the variable to a fresh path there (the file is not created). Never fails: a
// problem only means the worker gets no dump path.
void prepare_worker_crash_dumps(platform::ChildLaunch& command);

}  // namespace murmlet
