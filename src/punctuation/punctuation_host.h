#pragma once
// The one resident punctuation worker of the process: the slot that holds it, its start (the
// child, the token hand-shake, Load), its reuse while the package is unchanged, its end, and the
// releases that end it when it has been idle too long or when memory or files are needed.
//
// The slot is only ever try-locked: a user that needs the worker polls every 10 ms under its
// own deadline and cancel check, a release tries once and skips.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/sync.h"
#include "models/punctuation_package.h"
#include "punctuation/punctuation_call.h"
#include "punctuation/punctuation_worker.h"

namespace murmlet {

inline constexpr std::string_view kPunctuationTokenVariable = "MURMLET_PUNCTUATION_TOKEN";
inline constexpr std::chrono::seconds kPunctuationStartTimeout{15};
inline constexpr std::chrono::milliseconds kPunctuationPollInterval{10};
// How long the pre-warm keeps trying for the slot and the start.
inline constexpr std::chrono::seconds kPunctuationPrewarmTimeout{30};
// How long a punctuation pass waits for the slot.
inline constexpr std::chrono::seconds kPunctuationSlotWait{30};

using PunctuationWorkerSlot = PoisonableMutex<std::optional<PunctuationWorker>>;
using PunctuationSlotGuard = LockGuard<std::optional<PunctuationWorker>>;

PunctuationWorkerSlot& punctuation_worker_slot();
// Locked (the guard), Busy, or Poisoned (the lock is already released again).
std::expected<PunctuationSlotGuard, TryLockFailure> try_lock_punctuation_worker_slot();

// Live pre-warm handles: while above zero neither release touches the resident worker.
std::atomic<std::uint64_t>& punctuation_worker_users();

// What tests replace: the monotonic clock of deadlines and idle times, the start and pre-warm
// deadlines, and the program started as the worker (otherwise the one that
// locate_worker_executable finds).
struct PunctuationHostOptions {
  Clock clock = system_clock();
  Duration start_timeout = kPunctuationStartTimeout;
  Duration prewarm_timeout = kPunctuationPrewarmTimeout;
  Duration call_timeout = kPunctuationCallTimeout;
  Duration slot_wait = kPunctuationSlotWait;
  std::optional<std::filesystem::path> worker_executable;
};
PunctuationHostOptions punctuation_host_options();
// Replaces the options; the previous ones come back, for a test to put them back.
PunctuationHostOptions set_punctuation_host_options(PunctuationHostOptions options);

// select_punctuation_model with the override that MURMLET_PUNCT_MODEL_DIR names, when set.
PunctuationSelection select_current_punctuation_model(const std::filesystem::path& models_folder);

// Makes sure `slot` holds a worker loaded with `selection`: the resident one when its selection is
// the same and its child still runs, otherwise a new one (the old one is shut down first).
// Called with the slot locked. On failure the slot is empty and no child is left.
std::expected<void, PunctuationErrorKind> spawn_punctuation_worker(std::optional<PunctuationWorker>& slot,
                                                                   const PunctuationSelection& selection,
                                                                   const PunctuationCancelCheck& cancel);

// Closes the connection, then kills and reaps the child.
void shutdown_punctuation_worker(PunctuationWorker worker);

// Ends the resident worker when retention 0 (at once), 1 (idle at least 600 s), 2 (idle at least
// 1,800 s) allows; 3 never. Skipped while the slot is busy or poisoned, or users are above zero.
void release_idle_punctuation_worker(std::uint8_t retention);

// Ends the resident worker now: true when it did; false when the slot is busy, poisoned or empty,
// or users are above zero.
bool release_punctuation_worker_now();

// Puts the two releases above behind the model subsystem's hook.
void install_punctuation_release();

}  // namespace murmlet
