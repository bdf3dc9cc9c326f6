#pragma once
// The setup progress file setup-seen.json in the data folder: whether first-run setup is
// finished, the profile confirmed during onboarding and the model downloads setup has queued.
//
// A missing file is a state of its own (no record), not a record with default values. Every
// read-modify-write of the file holds lock_setup_state for the whole change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "json/json_decode.h"
#include "store/settings.h"

namespace murmlet {

inline constexpr std::string_view kSetupProgressFileName = "setup-seen.json";

struct SetupProgress {
  bool seen = false;
  std::optional<SetupProfile> profile;
  std::vector<std::string> downloads;  // queue order; the first entry is handled next
  bool operator==(const SetupProgress&) const = default;
};

// A setup profile given as its name, or as a one-key object {"light": null}, the form the JSON
// layer of earlier releases wrote for enumerations.
json::Decoded<SetupProfile> decode_setup_profile_json(const json::Value& value);

using SetupStateGuard = LockGuard<std::monostate>;

// The process-wide setup state lock. Lock order: the settings locks, the dictation slot, this
// lock, then the application-state lock. A lock that a holder left by unwinding answers the interrupted-operation
// sentence for the rest of the run.
Result<SetupStateGuard> lock_setup_state();

// Nothing when the file does not exist; otherwise the record, or the read or parse error.
Result<std::optional<SetupProgress>> read_setup_progress(const std::filesystem::path& data_root);

// Writes the record compactly and atomically. The caller holds lock_setup_state.
Result<void> write_setup_progress(const std::filesystem::path& data_root, const SetupProgress& progress);

// The file's bytes as they stand, or nothing when there is no file: what a change that must be
// undone puts back with restore_setup_progress_bytes. The caller holds lock_setup_state.
Result<std::optional<std::string>> read_setup_progress_bytes(const std::filesystem::path& data_root);

// Puts `bytes` back in place atomically, or removes the file when there were none. The caller
// holds lock_setup_state.
Result<void> restore_setup_progress_bytes(const std::filesystem::path& data_root,
                                          const std::optional<std::string>& bytes);

// Queues `id` once. False (and nothing written) when there is no record. The caller holds
// lock_setup_state.
Result<bool> add_setup_download(const std::filesystem::path& data_root, std::string_view id);

// Takes lock_setup_state itself and removes every copy of `id`; succeeds without writing when
// there is no record.
Result<void> remove_setup_download(const std::filesystem::path& data_root, std::string_view id);

}  // namespace murmlet
