#pragma once
// A scripted audio system for tests: the devices, default input and configurations it reports,
// failures of listing, building and playing, builds held until the test lets them go, and the
// streams it built, through which a test delivers buffers and device loss as the audio thread
// would.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/audio_backend.h"

namespace murmlet::testing {

// One stream the fake built. Deliveries and close are ordered by a mutex, so no callback runs
// once close has returned, as with a real stream.
struct FakeInputStream {
  platform::AudioDevice device;
  platform::StreamConfig config;
  platform::InputCallbacks callbacks;
  std::mutex mutex;
  bool playing = false;
  bool closed = false;
  int play_calls = 0;
  int pause_calls = 0;
};

struct FakeAudioSystem {
  std::mutex mutex;
  std::condition_variable changed;

  // The script.
  std::vector<platform::AudioDevice> devices;
  std::optional<int> list_error_code;
  // When set, every listing first sleeps `list_delay` on this clock, as a hung audio system does.
  std::optional<ManualClock> list_delay_clock;
  Duration list_delay{};
  std::optional<std::string> default_input_id;                    // the id of one of `devices`
  std::map<std::string, Result<platform::StreamConfig>> configs;  // by device id
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  bool hold_builds = false;  // builds wait until release_fake_builds

  // What happened.
  int builds_waiting = 0;
  std::vector<std::shared_ptr<FakeInputStream>> streams;
};

platform::AudioBackend fake_audio_backend(std::shared_ptr<FakeAudioSystem> system);

// An input device with that name and id "id:<name>", recording at `config`.
void add_fake_input(FakeAudioSystem& system, const std::string& name, platform::StreamConfig config);

// Lets held builds go on (and later ones pass at once).
void release_fake_builds(FakeAudioSystem& system);
// Blocks until `count` builds are held.
void wait_for_held_builds(FakeAudioSystem& system, int count);
// Blocks until the system has built `index` + 1 streams; that stream.
std::shared_ptr<FakeInputStream> wait_for_fake_stream(FakeAudioSystem& system, std::size_t index);

// Hands `bytes` to the stream's callback as the audio thread would; false once it is closed or
// while it does not play.
bool deliver_fake_input(FakeInputStream& stream, std::span<const std::byte> bytes,
                        std::optional<Instant> captured_until);
// Reports a stream error (the device went away).
void fail_fake_stream(FakeInputStream& stream, std::string_view text);
bool is_fake_stream_closed(FakeInputStream& stream);

}  // namespace murmlet::testing
