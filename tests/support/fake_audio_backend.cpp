/*
 * Builds an audio backend whose callbacks answer from one shared script, so a test can change
 * devices, failures and holds while other threads use it. The system's mutex guards the script and
 * the list of built streams, and its condition variable carries news both ways between a held
 * build and the test. Each built stream has a mutex of its own, under which play, pause, close and
 * deliveries run. A buffer reaches the callback only between a successful play and the next pause
 * or close.
 */
#include "support/fake_audio_backend.h"

namespace murmlet::testing {

platform::AudioBackend fake_audio_backend(std::shared_ptr<FakeAudioSystem> system) {
  platform::AudioBackend backend;
  backend.list_devices = [system]() -> std::expected<std::vector<platform::AudioDevice>, platform::AudioSystemError> {
    // The delay is copied out under the lock and slept without it, so a slow listing blocks
    // neither the other callbacks nor the test. The error and the devices are read after the
    // sleep, so changes made meanwhile show in the answer.
    std::optional<ManualClock> delay_clock;
    Duration delay{};
    {
      std::lock_guard hold(system->mutex);
      delay_clock = system->list_delay_clock;
      delay = system->list_delay;
    }
    if (delay_clock) sleep_for(*delay_clock, delay);
    std::lock_guard hold(system->mutex);
    if (system->list_error_code) {
      return std::unexpected(platform::AudioSystemError{*system->list_error_code, "listing failed"});
    }
    return system->devices;
  };
  backend.default_input_device = [system]() -> std::optional<platform::AudioDevice> {
    std::lock_guard hold(system->mutex);
    if (!system->default_input_id) return std::nullopt;
    for (const platform::AudioDevice& device : system->devices) {
      if (device.id == *system->default_input_id) return device;
    }
    // A default id that matches no listed device counts as no default input.
    return std::nullopt;
  };
  backend.default_input_config = [system](const platform::AudioDevice& device) -> Result<platform::StreamConfig> {
    std::lock_guard hold(system->mutex);
    auto found = system->configs.find(device.id);
    if (found == system->configs.end()) return fail("The device has no input stream.");
    return found->second;
  };
  backend.build_input_stream = [system](const platform::AudioDevice& device, const platform::StreamConfig& config,
                                        platform::InputCallbacks callbacks) -> Result<platform::InputStream> {
    std::unique_lock hold(system->mutex);
    // The count goes up before the notify so that wait_for_held_builds sees it, and the wait gives
    // up the mutex so that the test can get in. The build error is read only afterwards: one set
    // during the hold still fails this build, and a failed build adds no stream.
    if (system->hold_builds) {
      ++system->builds_waiting;
      system->changed.notify_all();
      system->changed.wait(hold, [&] { return !system->hold_builds; });
      --system->builds_waiting;
    }
    if (system->build_error) return fail(*system->build_error);
    auto stream = std::make_shared<FakeInputStream>();
    stream->device = device;
    stream->config = config;
    stream->callbacks = std::move(callbacks);
    system->streams.push_back(stream);
    system->changed.notify_all();
    // Copied at build time: a later change of the script does not alter how a stream already built
    // plays.
    std::optional<std::string> play_error = system->play_error;
    return platform::InputStream(
        [stream, play_error]() -> Result<void> {
          std::lock_guard held(stream->mutex);
          // Counted before the error check, so refused plays count too.
          ++stream->play_calls;
          if (play_error) return fail(*play_error);
          stream->playing = true;
          return ok();
        },
        [stream]() -> Result<void> {
          std::lock_guard held(stream->mutex);
          ++stream->pause_calls;
          stream->playing = false;
          return ok();
        },
        [stream] {
          std::lock_guard held(stream->mutex);
          stream->playing = false;
          stream->closed = true;
        });
  };
  return backend;
}

void add_fake_input(FakeAudioSystem& system, const std::string& name, platform::StreamConfig config) {
  std::lock_guard hold(system.mutex);
  // "Mic" gets the id "id:Mic". Adding a name again replaces its configuration but lists the
  // device a second time. The default input is left as it was.
  std::string id = "id:" + name;
  system.devices.push_back(platform::AudioDevice{id, name, config.channels});
  system.configs.insert_or_assign(id, Result<platform::StreamConfig>(config));
}

void release_fake_builds(FakeAudioSystem& system) {
  std::lock_guard hold(system.mutex);
  system.hold_builds = false;
  system.changed.notify_all();
}

void wait_for_held_builds(FakeAudioSystem& system, int count) {
  std::unique_lock hold(system.mutex);
  system.changed.wait(hold, [&] { return system.builds_waiting >= count; });
}

std::shared_ptr<FakeInputStream> wait_for_fake_stream(FakeAudioSystem& system, std::size_t index) {
  std::unique_lock hold(system.mutex);
  // Nothing here removes closed streams, so an index keeps its meaning; failed builds take none.
  // The wait has no time limit.
  system.changed.wait(hold, [&] { return system.streams.size() > index; });
  return system.streams[index];
}

bool deliver_fake_input(FakeInputStream& stream, std::span<const std::byte> bytes,
                        std::optional<Instant> captured_until) {
  // The lock stays held through the callback, so the callback must not play, pause or close this
  // stream on the same thread: the mutex is not recursive.
  std::lock_guard hold(stream.mutex);
  if (stream.closed || !stream.playing) return false;
  stream.callbacks.on_buffer(platform::InputBuffer{bytes, captured_until});
  return true;
}

void fail_fake_stream(FakeInputStream& stream, std::string_view text) {
  std::lock_guard hold(stream.mutex);
  // Unlike a buffer, an error also gets through to a stream that is paused or was never played.
  if (!stream.closed) stream.callbacks.on_error(text);
}

bool is_fake_stream_closed(FakeInputStream& stream) {
  std::lock_guard hold(stream.mutex);
  return stream.closed;
}

}  // namespace murmlet::testing
