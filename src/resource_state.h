#pragma once
// The process-wide record of local inference: which jobs hold it, which models are resident or
// about to load, the busy-work counters an update restart waits for, and the flags copied from
// the settings. One value, made on first use, under one mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "sync.h"

namespace murmlet {

// Long-running kinds of work, in the order of the counters.
enum class BusyKind : std::uint8_t { Dictation, Meeting, AiWork, ModelInstallation, MediaSupport };
inline constexpr std::size_t kBusyKindCount = 5;

using BusyCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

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
  std::optional<std::chrono::steady_clock::time_point> speech_idle_since;
  std::optional<std::chrono::steady_clock::time_point> text_idle_since;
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

// Waits for the lock; a poisoned lock answers kResourceStateLockFailedMessage.
Result<LockGuard<ResourceState>> lock_resource_state();

// Takes the lock only when it is free at this moment.
std::expected<LockGuard<ResourceState>, TryLockFailure> try_lock_resource_state();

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

}  // namespace murmlet
