#pragma once
// A scripted system-audio tap for tests: whether the interface exists, the failure of any
// start-up step (with its status code), the tap's format, a create step held until the test
// lets it go, and the I/O procedure it registered, through which a test delivers buffers with
// chosen time stamps as the audio thread would. Host time is the manual clock in nanoseconds.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/system_audio_tap.h"

namespace murmlet::testing {

struct FakeTap {
  std::mutex mutex;
  std::condition_variable changed;
  ManualClock clock = make_manual_clock();

  // The script.
  bool interface_available = true;
  std::optional<platform::TapDescriptionFailure> description_failure;
  std::optional<platform::TapStatus> create_tap_status;
  std::optional<platform::TapStatus> read_format_status;
  std::optional<platform::TapStatus> create_device_status;
  std::optional<platform::TapStatus> create_io_proc_status;
  std::optional<platform::TapStatus> start_status;
  bool timebase_missing = false;
  bool hold_create_tap = false;  // create_tap waits until release_fake_tap
  platform::TapFormat format{platform::kTapLinearPcm, true, 32, 48'000.0, 2, true};

  // What happened, in order: "describe", "create_tap", "read_format", "create_device",
  // "create_io_proc", "start", "stop", "destroy_io_proc", "destroy_device", "destroy_tap".
  std::vector<std::string> calls;
  std::optional<platform::TapDeviceDescription> device_description;
  platform::TapIoProc proc;
  bool running = false;
};

platform::SystemAudioTapBackend fake_tap_backend(std::shared_ptr<FakeTap> tap);

// The manual clock now, as the fake's host time.
std::uint64_t fake_host_time(const FakeTap& tap);

// Calls the registered I/O procedure as the audio thread would; false while none is running.
bool deliver_tap_buffers(FakeTap& tap, std::optional<std::span<const platform::TapBufferEntry>> input,
                         const platform::TapTimeStamp* time);

// Interleaved float samples as one buffer-list entry (the vector must outlive the call).
platform::TapBufferEntry tap_entry(const std::vector<float>& samples, std::uint32_t channels);

void release_fake_tap(FakeTap& tap);
void wait_for_fake_tap_call(FakeTap& tap, const std::string& call);
std::vector<std::string> fake_tap_calls(FakeTap& tap);

}  // namespace murmlet::testing
