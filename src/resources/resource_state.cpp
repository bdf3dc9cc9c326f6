/*
 * Holds one record of local inference behind a single mutex and mirrors two settings into atomics
 * that are read without it. Functions that change the record lock it, edit a few fields together
 * and let the guard go on return. For speech, a reservation becomes a resident model in
 * mark_speech_model_resident or is dropped by clear_speech_reservation. After that, end_speech_job
 * stamps the start of idleness and release_resident_speech_model forgets the model. Busy tokens
 * share ownership of their counters, so they can count down later without the lock.
 */
#include "resources/resource_state.h"

#include <mutex>
#include <utility>

#include "resources/idle_release.h"
#include "resources/model_admission.h"
#include "store/settings.h"

namespace murmlet {

namespace {

constexpr auto kSpeechReleasePollInterval = std::chrono::milliseconds(20);
// More than this many whole seconds of waiting gives up, that is at ten seconds.
constexpr std::int64_t kSpeechReleaseLimitSeconds = 9;

PoisonableMutex<ResourceState>& resource_state_mutex() {
  // Made on first use and kept for the whole process: every model user shares it.
  static PoisonableMutex<ResourceState> mutex(new_resource_state());
  return mutex;
}

// Starts at the same code as ResourceState::model_retention, so the atomic and the record agree
// before any settings are applied.
std::atomic<std::uint8_t> retention_code{1};
std::atomic<bool> crash_dumps_enabled{false};

std::uint8_t retention_code_of(ModelRetention retention) {
  switch (retention) {
    case ModelRetention::Immediately: return 0;
    case ModelRetention::TenMinutes: return 1;
    case ModelRetention::ThirtyMinutes: return 2;
    case ModelRetention::Exit: return 3;
  }
  // Reached only by a value outside the enumerators; it falls back to ten minutes, the initial
  // setting.
  return 1;
}

}  // namespace

ResourceState new_resource_state() {
  ResourceState state;
  // BusyToken dereferences its counter unchecked, so each slot needs an allocated one before a
  // token is made from it.
  for (auto& counter : state.busy_counters) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return state;
}

Result<LockGuard<ResourceState>> lock_resource_state() {
  auto guard = lock(resource_state_mutex());
  if (!guard) return fail(std::string(kResourceStateLockFailedMessage));
  return std::move(*guard);
}

std::expected<LockGuard<ResourceState>, TryLockFailure> try_lock_resource_state() {
  return try_lock(resource_state_mutex());
}

ProcessSlot<Clock>& resource_clock_slot() {
  static ProcessSlot<Clock> slot{system_clock()};
  return slot;
}

Clock resource_clock() { return resource_clock_slot().get(); }

// The counter must not be null. The matching subtraction happens in release().
BusyToken::BusyToken(BusyCounter counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_acq_rel);
}

BusyToken& BusyToken::operator=(BusyToken&& other) noexcept {
  // Without this check a self-move would release the count and leave the token empty while its job
  // still runs.
  if (this != &other) {
    release();
    // The move leaves the other token's pointer null, so its destructor subtracts nothing and the
    // job is still counted once.
    counter_ = std::move(other.counter_);
  }
  return *this;
}

BusyToken::~BusyToken() { release(); }

void BusyToken::release() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  // Dropping the pointer makes a second release harmless: the destructor after an earlier release
  // finds no counter.
  counter_.reset();
}

Result<BusyToken> begin_busy_work(BusyKind kind) {
  auto guard = MURMLET_TRY(lock_resource_state());
  if (guard->restarting_for_update) return fail("Murmlet is restarting to install an update.");
  // The token is built while the guard is still held. A restart flag set under the same lock
  // therefore comes either before this check, which refuses the work, or after the count has
  // already gone up.
  return BusyToken(guard->busy_counters[static_cast<std::size_t>(kind)]);
}

void apply_resource_settings(const Settings& settings) {
  // Worker processes started from now on read this switch; it does not wait for the lock.
  crash_dumps_enabled.store(!settings.do_not_save_dictations, std::memory_order_seq_cst);
  if (auto state = lock_resource_state()) {
    const std::uint8_t code = retention_code_of(settings.model_retention);
    (*state)->one_stage_mode = settings.memory_mode == MemoryMode::Sequential;
    (*state)->model_retention = code;
    // Stored under the lock together with the record's copy. When the lock is poisoned, both keep
    // their former value.
    retention_code.store(code, std::memory_order_seq_cst);
    (*state)->erase_text_slots = settings.do_not_save_dictations;
  }
  // Started once per process, after the lock is released: its first cycle takes the lock.
  start_idle_release_thread();
}

std::uint8_t model_retention_code() { return retention_code.load(std::memory_order_acquire); }

bool worker_crash_dumps_enabled() { return crash_dumps_enabled.load(std::memory_order_acquire); }

void mark_model_in_use(InferenceSide side) {
  auto state = lock_resource_state();
  if (!state) return;
  ++(*state)->generation;
  switch (side) {
    case InferenceSide::Text: (*state)->text_idle_since.reset(); break;
    case InferenceSide::Speech:
      (*state)->speech_idle_since.reset();
      (*state)->speech_release_requested = false;
      break;
  }
}

void request_speech_model_release() {
  auto state = lock_resource_state();
  if (state && (*state)->loaded_speech_model) (*state)->speech_release_requested = true;
}

// A poisoned lock reads as resident, so the wait then runs until cancellation or the time limit.
Result<void> wait_for_speech_model_release(const std::atomic<bool>& cancel_flag) {
  // One clock serves the whole wait, so the start and every later reading are comparable.
  const Clock clock = resource_clock();
  const Instant start = now(clock);
  while (true) {
    if (cancel_flag.load(std::memory_order_acquire)) return fail("Meeting operation cancelled.");
    if (!speech_model_resident()) return {};
    // The cast drops fractions: 9.98 s counts as 9 and polls again, 10.0 s counts as 10 and gives
    // up.
    if (std::chrono::duration_cast<std::chrono::seconds>(now(clock) - start).count() > kSpeechReleaseLimitSeconds) {
      return fail("The speech model is still loaded. Wait for idle release, then try again.");
    }
    sleep_for(clock, kSpeechReleasePollInterval);
  }
}

void end_speech_job() {
  // Read before locking, so time spent waiting for the mutex does not shift the idle stamp.
  const Instant ended = now(resource_clock());
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  s.active_speech_job.reset();
  s.speech_reserved_ram = 0;
  s.speech_reserved_vram = 0;
  s.pending_speech_load.reset();
  // The loaded model stays recorded; only the job and its reservation end here.
  s.speech_idle_since = ended;
  ++s.generation;
}

void mark_speech_model_resident(std::string_view model_id) {
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  ++s.generation;
  // With no active job the optional is empty and differs from every id, so a report that arrives
  // after end_speech_job raises the generation and changes nothing else.
  if (s.active_speech_job != model_id) return;
  s.loaded_speech_model = std::string(model_id);
  s.speech_idle_since.reset();
  s.speech_release_requested = false;
  s.speech_reserved_ram = 0;
  s.speech_reserved_vram = 0;
  s.pending_speech_load.reset();
}

void clear_speech_reservation() {
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  ++s.generation;
  s.speech_reserved_ram = 0;
  s.speech_reserved_vram = 0;
  s.pending_speech_load.reset();
}

void release_resident_speech_model() {
  const Instant released = now(resource_clock());
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  ++s.generation;
  s.loaded_speech_model.reset();
  s.speech_release_requested = false;
  // A running job will need its model loaded again, so the estimate goes back from resident to
  // reserved and the load is pending once more.
  if (s.active_speech_job) {
    const MemoryNeed need = model_memory_estimates(*s.active_speech_job);
    s.speech_reserved_ram = need.ram_bytes;
    s.speech_reserved_vram = need.gpu_bytes;
    s.pending_speech_load = s.active_speech_job;
  } else {
    s.speech_reserved_ram = 0;
    s.speech_reserved_vram = 0;
    s.pending_speech_load.reset();
    // A stamp left by end_speech_job is kept, so the idle time counts from the end of the job, not
    // from the unloading.
    if (!s.speech_idle_since) s.speech_idle_since = released;
  }
}

bool speech_model_resident() {
  auto state = lock_resource_state();
  // Cautious: a record that cannot be read may still hold a model in memory.
  if (!state) return true;
  return (*state)->loaded_speech_model.has_value();
}

// A fresh record also starts at 0, so that answer alone does not prove a poisoned lock.
std::uint64_t read_resource_generation() {
  auto state = lock_resource_state();
  return state ? (*state)->generation : 0;
}

bool is_one_stage_mode() {
  auto state = try_lock_resource_state();
  return state && (*state)->one_stage_mode;
}

bool should_erase_text_slots() {
  auto state = try_lock_resource_state();
  // Erasing when in doubt keeps dictated text out of the server's cache.
  return !state || (*state)->erase_text_slots;
}

void forget_local_text_model() {
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  s.loaded_text_model.reset();
  s.text_idle_since.reset();
  s.pending_text_load.reset();
  s.text_reserved_ram = 0;
  s.text_reserved_vram = 0;
  ++s.generation;
}

// Takes no lock itself: the caller passes the record from a guard it already holds.
void clear_resource_state(ResourceState& state) {
  state.active_speech_job.reset();
  state.active_text_job.reset();
  state.loaded_speech_model.reset();
  state.loaded_text_model.reset();
  state.pending_speech_load.reset();
  state.pending_text_load.reset();
  state.speech_idle_since.reset();
  state.text_idle_since.reset();
  state.speech_reserved_ram = 0;
  state.speech_reserved_vram = 0;
  state.text_reserved_ram = 0;
  state.text_reserved_vram = 0;
  state.speech_release_requested = false;
}

}  // namespace murmlet
