/*
 * Replaces the output side of an audio backend with closures that report to one shared sink.
 * Building a stream stores its callbacks there, playing it wakes waiters, and closing it drops the
 * callbacks. A test waits for playback and then pulls buffers itself through render_sink, which
 * stands in for the device's audio thread.
 */
#include "support/fake_output_sink.h"

#include <chrono>
#include <span>

#include "base/threads.h"
#include "support/eventually.h"

namespace murmlet::testing {

platform::AudioBackend output_backend(std::shared_ptr<FakeOutputSink> sink) {
  return with_output_sink(platform::AudioBackend{}, std::move(sink));
}

platform::AudioBackend with_output_sink(platform::AudioBackend backend, std::shared_ptr<FakeOutputSink> sink) {
  backend.default_output_device = [sink]() -> std::optional<platform::AudioDevice> {
    if (!sink->has_device) return std::nullopt;
    return platform::AudioDevice{"out", "Speakers", 0};
  };
  backend.default_output_config = [sink](const platform::AudioDevice&) { return sink->config; };
  backend.build_output_stream = [sink](const platform::AudioDevice&, const platform::StreamConfig&,
                                       platform::OutputCallbacks callbacks) -> Result<platform::OutputStream> {
    std::lock_guard guard(sink->mutex);
    // Counted before the error check, so builds includes the attempts that fail.
    sink->builds += 1;
    sink->building_thread = std::string(current_thread_name());
    if (sink->build_error) return fail(*sink->build_error);
    sink->callbacks = std::move(callbacks);
    return platform::OutputStream(
        [sink]() -> Result<void> {
          std::lock_guard guard(sink->mutex);
          if (sink->play_error) return fail(*sink->play_error);
          sink->playing = true;
          sink->changed.notify_all();
          return {};
        },
        []() -> Result<void> { return {}; },
        [sink]() {
          std::lock_guard guard(sink->mutex);
          sink->closed = true;
          sink->playing = false;
          // Dropping the callbacks releases whatever they captured. The mutex keeps this from
          // happening in the middle of a render.
          sink->callbacks = {};
          sink->changed.notify_all();
        });
  };
  return backend;
}

std::optional<std::vector<float>> render_sink(FakeOutputSink& sink, std::size_t frames, Instant at) {
  std::lock_guard guard(sink.mutex);
  if (!sink.playing || sink.closed) return std::nullopt;
  // Two interleaved samples per frame. The fill of -1 makes samples the callback left unwritten
  // show up in the result instead of passing for silence.
  std::vector<float> bytes(frames * 2, -1.0f);
  platform::OutputBuffer buffer{std::as_writable_bytes(std::span(bytes)), frames, at};
  // Runs with the sink's mutex held, so the callback must not play or close this stream itself:
  // those take the same non-recursive mutex.
  if (!sink.callbacks.on_buffer(buffer)) return std::nullopt;
  std::vector<float> left;
  // Channel 0 sits at the even indexes, so frame 3 is read from index 6.
  for (std::size_t f = 0; f < frames; ++f) left.push_back(bytes[f * 2]);
  return left;
}

bool wait_for_sink_playing(FakeOutputSink& sink) {
  std::unique_lock lock(sink.mutex);
  return sink.changed.wait_for(lock, kThreadWaitBound, [&] { return sink.playing; });
}

}  // namespace murmlet::testing
