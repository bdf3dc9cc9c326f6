#pragma once
// The process-wide record of local inference: which jobs hold it, which models are resident or
// about to load, the busy-work counters an update restart waits for, and the flags copied from
// the settings. One value, made on first use, under one mutex.
//
// A poisoned lock is never repaired: operations that change the record then change nothing,
// and readers answer the cautious value each one names below.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "base/sync.h"

namespace murmlet {

struct Settings;

// What the user has under way in front: while either holds, models and setup stay as they are.
struct ForegroundWork {
  bool meeting_recording = false;
  bool dictation_under_way = false;
};

// Long-running kinds of work, in the order of the counters.
enum class BusyKind : std::uint8_t { Dictation, Meeting, AiWork, ModelInstallation, MediaSupport };
inline constexpr std::size_t kBusyKindCount = 5;

using BusyCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The two kinds of local inference: recognizers and the local text server.
enum class InferenceSide { Speech, Text };

struct ResourceState {
  std::optional<std::string> active_speech_job;
  std::optional<std::string> active_text_job;
  std::optional<std::string> loaded_speech_model;
  std::optional<std::string> loaded_text_model;
  std::optional<std::string> pending_speech_load;
  std::optional<std::string> pending_text_load;
  std::uint64_t speech_reserved_ram = 0;
  std::uint64_t speech_reserved_vram = 0;
  std::uint64_t text_reserved_ram = 0;
  std::uint64_t text_reserved_vram = 0;
  std::optional<Instant> speech_idle_since;
  std::optional<Instant> text_idle_since;
  std::array<BusyCounter, kBusyKindCount> busy_counters;
  std::uint64_t generation = 0;
  bool restarting_for_update = false;
  bool one_stage_mode = false;
  bool erase_text_slots = false;
  std::uint8_t model_retention = 1;  // 0 immediately, 1 ten minutes, 2 thirty minutes, 3 at exit
  bool speech_release_requested = false;
  bool text_on_cpu = false;
};

// A fresh record: every counter at zero, nothing running, resident or reserved.
ResourceState new_resource_state();

inline constexpr std::string_view kResourceStateLockFailedMessage = "Resource state lock failed.";

// Waits for the lock; a poisoned lock answers kResourceStateLockFailedMessage. Callers that
// change the record skip their change on that answer.
Result<LockGuard<ResourceState>> lock_resource_state();
inline Result<LockGuard<ResourceState>> lock_resource_state_checked() { return lock_resource_state(); }

// Takes the lock only when it is free at this moment.
std::expected<LockGuard<ResourceState>, TryLockFailure> try_lock_resource_state();

// The clock of the idle stamps, the release waits and the idle-release thread: the steady
// clock unless a test put a manual one in place.
ProcessSlot<Clock>& resource_clock_slot();
Clock resource_clock();

// Counts one running job of a kind for as long as it lives; movable between threads.
class BusyToken {
 public:
  explicit BusyToken(BusyCounter counter);
  BusyToken(BusyToken&&) noexcept = default;
  BusyToken& operator=(BusyToken&&) noexcept;
  BusyToken(const BusyToken&) = delete;
  BusyToken& operator=(const BusyToken&) = delete;
  ~BusyToken();

 private:
  void release();
  BusyCounter counter_;
};

// Refused with "Murmlet is restarting to install an update." while an update restart runs.
Result<BusyToken> begin_busy_work(BusyKind kind);

// Copies memoryMode, modelRetention and doNotSaveDictations into the record and the two
// process-wide switches below; the first call also starts the idle-release thread.
void apply_resource_settings(const Settings& settings);

// Read without the lock: the retention code (0 to 3, initially 1) and whether worker processes
// may write crash dumps (false until the settings are first applied).
std::uint8_t model_retention_code();
bool worker_crash_dumps_enabled();

// A job is about to use its side's model: the idle clock stops (and, for speech, a release
// request is withdrawn).
void mark_model_in_use(InferenceSide side);

// Asks the dictation session to unload the resident speech model; nothing without one.
void request_speech_model_release();

// Polls every 20 ms until no speech model is resident. "Meeting operation cancelled." once
// `cancel_flag` is set (checked before each poll); after 10 seconds "The speech model is still
// loaded. Wait for idle release, then try again.".
Result<void> wait_for_speech_model_release(const std::atomic<bool>& cancel_flag);

// The speech job ended: its reservation goes and the speech idle clock starts.
void end_speech_job();

// The dictation's resident speech model, each raising the generation. `mark_speech_model_resident`:
// when the admitted speech job is for `model_id`, it becomes the resident model, with no idle
// time, no release request and no reservation (the memory is in use now, not ahead).
void mark_speech_model_resident(std::string_view model_id);
// A load that failed: the admitted job reserves nothing any more.
void clear_speech_reservation();
// The resident speech model is gone: so is its release request; a job still running keeps the
// estimate of its model reserved, else nothing stays reserved; without a job the idle clock
// starts unless it runs already.
void release_resident_speech_model();

// True while a speech model is resident, and also when the lock is poisoned.
bool speech_model_resident();

// The generation counter; 0 when the lock is poisoned.
std::uint64_t read_resource_generation();

// Without waiting: false and true respectively when the lock is busy or poisoned.
bool is_one_stage_mode();
bool should_erase_text_slots();

// The local text server said its model is not installed or unavailable: it is resident no more.
void forget_local_text_model();

// Quitting: every job, resident model, pending load, reservation, idle clock and the release
// request are cleared; the generation, busy counters and settings flags stay.
void clear_resource_state(ResourceState& state);

}  // namespace murmlet
