#pragma once
// Microphone capture: the state a capture shares with whoever asks it to stop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "clock.h"

namespace murmlet {

// State shared by a capture's threads and its holders; lives as long as its last holder.
struct CaptureShared {
  std::atomic<bool> abort_flag = false;
  // Nanoseconds from the start instant to the first stop request, plus one; 0: no stop yet.
  std::atomic<std::uint64_t> stop_time = 0;
  std::atomic<bool> stopped = false;
};

// What a starter keeps of its capture in order to stop it.
struct CaptureControl {
  std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<Instant> start;
};

// Records the stop time once (an earlier stop time stays), then raises the stop flag.
void mark_capture_stopped(const CaptureControl& control, const Clock& clock = system_clock());

// Stores `elapsed` nanoseconds + 1 into stop_time unless a stop time is already there; returns
// the stop time that stands.
std::uint64_t record_capture_stop_time(CaptureShared& shared, Duration elapsed);

}  // namespace murmlet
