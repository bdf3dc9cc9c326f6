#pragma once
// Unloading resident models that have been idle for as long as the `modelRetention` setting
// keeps them: the thread "resource-idle" looks every 15 seconds, and admission asks for the same
// release before it measures memory a second time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/process_slot.h"

namespace murmlet {

// How often the idle-release thread looks.
inline constexpr Duration kIdleReleasePeriod = std::chrono::seconds(15);

// The punctuation worker's own release, which the punctuation subsystem puts in place when it
// keeps a resident worker: `release_now` shuts a resident, unused worker down (true when it
// did), `release_idle` does so when the retention code (0 to 3) says it has been idle long
// enough. Until then nothing is resident and both are skipped.
struct PunctuationRelease {
  std::function<bool()> release_now;
  std::function<void(std::uint8_t retention_code)> release_idle;
};
ProcessSlot<PunctuationRelease>& punctuation_release_slot();

// Shuts a resident, unused punctuation worker down now: true when it did; false when none is
// resident, it is in use, or the punctuation subsystem has put no release in place.
bool release_punctuation_worker();

// Whether a resident model idle since `idle_since` is due for release under retention `code`:
// 0 always (even without an idle time), 1 after more than 599 whole seconds, 2 after more than
// 1,799, 3 (and anything above) never.
bool model_due_for_release(std::uint8_t code, std::optional<Instant> idle_since, Instant now);

// One look of the idle-release thread at `now`: the punctuation worker by the retention code,
// then, unless a local job is active or the lock is poisoned, the text server and the speech
// model that are due.
void run_idle_release_cycle(Instant now);

// Admission's release before measuring again: the punctuation worker at once; then, with no
// local job active, a release request for the resident speech model and the stop of the text
// server. Does not wait.
void release_idle_models();

// Without waiting: whether the resident speech model has been asked to unload (false when the
// lock is busy or poisoned). The dictation session polls it.
bool speech_release_pending();

// Polls speech_release_pending every 20 ms until it is false or a whole second has passed.
void wait_for_inference_release();

// The idle-release loop on a thread named "resource-idle", every `period` of `clock`, the first
// look one period after the start; stopped and joined by stop() or when the task goes.
Result<std::unique_ptr<PeriodicTask>> start_idle_release(Clock clock, Duration period);

// The process's one idle-release thread on the resource clock: the first call starts it, later
// calls do nothing; a thread that cannot start is not retried. Stopped and joined by
// stop_idle_release_thread or at exit.
void start_idle_release_thread();
void stop_idle_release_thread();
bool idle_release_thread_running();

}  // namespace murmlet
