#pragma once
// A fake output device for the cue tones: the configuration it reports, failures of building and
// playing, and the stream a cue built, whose render callback a test calls with chosen buffer
// sizes and times, as the audio thread would.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/audio_backend.h"

namespace murmlet::testing {

struct FakeOutputSink {
  std::mutex mutex;
  std::condition_variable changed;
  bool has_device = true;
  Result<platform::StreamConfig> config = platform::StreamConfig{2, 48'000, platform::SampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  platform::OutputCallbacks callbacks;
  int builds = 0;
  std::string building_thread;  // the name of the thread that built the stream
  bool playing = false;
  bool closed = false;
};

// A backend with only the output side, on `sink`.
platform::AudioBackend output_backend(std::shared_ptr<FakeOutputSink> sink);

// `backend` with its output side replaced by `sink`.
platform::AudioBackend with_output_sink(platform::AudioBackend backend, std::shared_ptr<FakeOutputSink> sink);

// The channel-0 samples of one rendered F32 stereo buffer, or nothing while the stream does not
// play or the callback refuses the buffer.
std::optional<std::vector<float>> render_sink(FakeOutputSink& sink, std::size_t frames, Instant at);

// Blocks (up to 10 s) until a cue plays on the sink; false when none did.
bool wait_for_sink_playing(FakeOutputSink& sink);

}  // namespace murmlet::testing
