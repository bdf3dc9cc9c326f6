/*
 * Plays the system-audio tap from a script and logs the start-up and tear-down steps in the order
 * they come. Each logged step notes its name first and then returns the scripted failure or a
 * fixed handle, so failed attempts appear in the log too. The registered I/O procedure is kept in
 * the shared FakeTap, and a test calls it through deliver_tap_buffers while the device runs. One
 * mutex guards the log and the procedure, and one condition variable signals both new calls and
 * the release of a held create step.
 */
#include "support/fake_system_audio_tap.h"

#include <algorithm>

namespace murmlet::testing {

using platform::TapStatus;

namespace {

// The caller must hold tap.mutex, since this changes the log without locking. The notify wakes
// wait_for_fake_tap_call.
void note(FakeTap& tap, std::string call) {
  tap.calls.push_back(std::move(call));
  tap.changed.notify_all();
}

}  // namespace

std::uint64_t fake_host_time(const FakeTap& tap) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now(tap.clock).time_since_epoch()).count());
}

platform::SystemAudioTapBackend fake_tap_backend(std::shared_ptr<FakeTap> tap) {
  platform::SystemAudioTapBackend backend;
  backend.interface_available = [tap] {
    std::lock_guard hold(tap->mutex);
    return tap->interface_available;
  };
  backend.describe_tap = [tap]() -> std::expected<std::string, platform::TapDescriptionFailure> {
    std::lock_guard hold(tap->mutex);
    note(*tap, "describe");
    if (tap->description_failure) return std::unexpected(*tap->description_failure);
    return std::string("tap-uid");
  };
  backend.create_tap = [tap](const std::string&) -> platform::TapResult<std::uint32_t> {
    std::unique_lock hold(tap->mutex);
    note(*tap, "create_tap");
    // The name is logged before this wait, and waiting gives up the mutex. A test can therefore
    // set hold_create_tap, wait for "create_tap" in the log, act while the step is pending, and
    // then call release_fake_tap.
    tap->changed.wait(hold, [&] { return !tap->hold_create_tap; });
    if (tap->create_tap_status) return std::unexpected(*tap->create_tap_status);
    return 7u;
  };
  backend.read_tap_format = [tap](std::uint32_t) -> platform::TapResult<platform::TapFormat> {
    std::lock_guard hold(tap->mutex);
    note(*tap, "read_format");
    if (tap->read_format_status) return std::unexpected(*tap->read_format_status);
    return tap->format;
  };
  backend.create_device =
      [tap](std::uint32_t, const platform::TapDeviceDescription& description) -> platform::TapResult<std::uint32_t> {
    std::lock_guard hold(tap->mutex);
    note(*tap, "create_device");
    // Recorded before the failure check, so a test can inspect the description even when the step
    // is scripted to fail.
    tap->device_description = description;
    if (tap->create_device_status) return std::unexpected(*tap->create_device_status);
    return 9u;
  };
  backend.timebase = [tap]() -> std::optional<platform::TapTimebase> {
    std::lock_guard hold(tap->mutex);
    if (tap->timebase_missing) return std::nullopt;
    // A ratio of 1 to 1 makes one host tick one nanosecond, matching fake_host_time.
    return platform::TapTimebase{1, 1};
  };
  // Raises a clock reading of 0 to 1, so the backend never reports a host time of zero.
  // fake_host_time itself can still return 0.
  backend.host_time = [tap] { return std::max<std::uint64_t>(fake_host_time(*tap), 1); };
  backend.create_io_proc = [tap](std::uint32_t, platform::TapIoProc proc) -> platform::TapResult<std::uint64_t> {
    std::lock_guard hold(tap->mutex);
    note(*tap, "create_io_proc");
    if (tap->create_io_proc_status) return std::unexpected(*tap->create_io_proc_status);
    tap->proc = std::move(proc);
    return 11u;
  };
  backend.start_device = [tap](std::uint32_t, std::uint64_t) -> TapStatus {
    std::lock_guard hold(tap->mutex);
    note(*tap, "start");
    if (tap->start_status) return *tap->start_status;
    tap->running = true;
    return 0;
  };
  backend.stop_device = [tap](std::uint32_t, std::uint64_t) -> TapStatus {
    std::lock_guard hold(tap->mutex);
    note(*tap, "stop");
    // The procedure stays registered, so a later start makes buffers flow again. Only
    // destroy_io_proc clears it.
    tap->running = false;
    return 0;
  };
  backend.destroy_io_proc = [tap](std::uint32_t, std::uint64_t) {
    std::lock_guard hold(tap->mutex);
    note(*tap, "destroy_io_proc");
    tap->running = false;
    tap->proc = nullptr;
  };
  backend.destroy_device = [tap](std::uint32_t) {
    std::lock_guard hold(tap->mutex);
    note(*tap, "destroy_device");
  };
  backend.destroy_tap = [tap](std::uint32_t) {
    std::lock_guard hold(tap->mutex);
    note(*tap, "destroy_tap");
  };
  return backend;
}

bool deliver_tap_buffers(FakeTap& tap, std::optional<std::span<const platform::TapBufferEntry>> input,
                         const platform::TapTimeStamp* time) {
  std::lock_guard hold(tap.mutex);
  if (!tap.running || !tap.proc) return false;
  // Called under the mutex, so the procedure cannot be destroyed while it runs. It must not call
  // back into steps that lock the same mutex, such as stop_device.
  tap.proc(input, time);
  return true;
}

platform::TapBufferEntry tap_entry(const std::vector<float>& samples, std::uint32_t channels) {
  // The entry is a view of the vector's bytes, not a copy: 960 floats with 2 channels are 480
  // frames in 3840 bytes.
  return platform::TapBufferEntry{std::as_bytes(std::span(samples)), channels};
}

void release_fake_tap(FakeTap& tap) {
  std::lock_guard hold(tap.mutex);
  tap.hold_create_tap = false;
  tap.changed.notify_all();
}

void wait_for_fake_tap_call(FakeTap& tap, const std::string& call) {
  std::unique_lock hold(tap.mutex);
  // Searches the whole log, so a call made before the wait counts and returns at once. There is no
  // time limit: a call that never comes blocks the test.
  tap.changed.wait(hold, [&] { return std::ranges::find(tap.calls, call) != tap.calls.end(); });
}

std::vector<std::string> fake_tap_calls(FakeTap& tap) {
  std::lock_guard hold(tap.mutex);
  return tap.calls;
}

}  // namespace murmlet::testing
