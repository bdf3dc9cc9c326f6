#pragma once
// The crash monitor: whether the previous run ended abnormally, told by the files it left in
// the data folder's "crash" folder. `session.json` is written at every start and removed by an
// orderly exit; `last-panic.json` is the evidence of an unrecoverable failure, written by the
// panic hook (setup/panic_evidence.h); `pending.json` is the one crash record the user has not dismissed yet.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "json/json.h"
#include "setup/report_format.h"

namespace murmlet {

struct PendingCrash {
  std::string id;
  std::string reason;  // "panic" or "unexpectedExit"
  ReportApp app;
  CrashDetail crash;
  bool operator==(const PendingCrash&) const = default;
};

// The crash-report state the shell manages for the run.
struct CrashReports {
  std::filesystem::path crash_folder;
  PoisonableMutex<std::optional<PendingCrash>> pending;
};

inline constexpr std::string_view kUncleanExitSummary =
    "Previous session did not exit cleanly; a crash, forced quit or power loss may have caused this.";
inline constexpr std::string_view kPanicDetailsUnavailableSummary = "The details of the failure are unavailable.";

// Takes over what the previous run left in `<data>/crash` and writes this run's session marker.
// Fails with "Could not create the crash report folder.", a save error, or "Could not clear the
// saved crash report. Try again.".
Result<std::shared_ptr<CrashReports>> start_crash_monitor(const std::filesystem::path& data_folder);

// A copy of the pending crash; "Crash report state is unavailable." when its lock is broken.
Result<std::optional<PendingCrash>> read_pending_crash(CrashReports& reports);

// Forgets the pending crash when its id is `id` byte for byte, once pending.json is removed
// (under the lock, so a reader sees the crash with its file or neither). Another id, or no
// pending crash, changes nothing.
Result<void> dismiss_crash(CrashReports& reports, std::string_view id);

// The pending crash in its JSON form.
json::Record pending_crash_record(const PendingCrash& crash);

// Removes a file of the crash folder; a missing file counts as removed.
Result<void> remove_saved_crash_file(const std::filesystem::path& path);

}  // namespace murmlet
