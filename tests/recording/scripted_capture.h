#pragma once
// Stand-ins for the recorder's tests: capture sources that deliver scripted SourceEvents at
// chosen times on the recording clock, openers that answer as scripted, and a sink that keeps
// the capture trace lines.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio.h"
#include "recording/recorder.h"
#include "recording/supervisor.h"

namespace murmlet::testing {

inline CaptureTime capture_seconds(double seconds) {
  return capture_time_from_ns(static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1e9)));
}

// An event the source hands out once the recording clock has reached `due`.
struct ScriptedEvent {
  double due = 0.0;
  SourceEvent event;
};

// A chunk of `seconds` of a quiet tone at `rate` that starts at `start` and, as from a real
// device, becomes available once it has been captured.
inline ScriptedEvent scripted_chunk(double start, double seconds, std::uint32_t rate, std::uint64_t dropped = 0,
                                    bool gap = false, double phase_rate = 0.0) {
  const auto count = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> samples(count);
  const double tone_rate = phase_rate > 0 ? phase_rate : rate;
  const auto first = static_cast<std::uint64_t>(std::llround(start * tone_rate));
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979 * 440.0 * (first + i) / tone_rate));
  }
  return ScriptedEvent{start + seconds, SourceAudio{std::move(samples), capture_seconds(start), dropped, rate, gap}};
}

// Back-to-back chunks of `chunk` seconds from `from` to `to`.
inline std::vector<ScriptedEvent> scripted_run(double from, double to, double chunk, std::uint32_t rate) {
  std::vector<ScriptedEvent> events;
  for (double at = from; at + chunk <= to + 1e-9; at += chunk) events.push_back(scripted_chunk(at, chunk, rate));
  return events;
}

inline ScriptedEvent scripted_report(double due, double start, double end, double lost, std::uint64_t count,
                                     IssueKind kind) {
  return ScriptedEvent{due, SourceIssue{CaptureIssue{capture_seconds(start), capture_seconds(end),
                                                     capture_seconds(lost), count, static_cast<std::uint64_t>(kind)}}};
}

// A device that delivers a 440 Hz tone in chunks for as long as it runs, stamped with the true
// time of their first sample. `speed` above 1 is a device clock running fast: it delivers more
// samples per second than the rate it names.
struct LiveTone {
  std::uint32_t rate = 48'000;
  std::size_t chunk_samples = 960;
  double speed = 1.0;
  double next_start = 0.0;
  double jitter = 0.0;          // the largest lateness of a delivery, in seconds, pseudo-random
  std::uint64_t delivered = 0;  // samples so far
  std::uint32_t seed = 1;
  std::uint64_t skip_every = 0;  // after every so many chunks three are lost, never delivered
  std::uint64_t chunks = 0;
};

struct ScriptedSource {
  std::mutex mutex;
  std::optional<LiveTone> live;
  std::deque<ScriptedEvent> events;
  bool ignores_stop = false;
  bool stop_requested = false;
  std::atomic<bool> released = false;
  std::atomic<int> polls = 0;
};

// Dropping the handle marks the source released.
inline CaptureHandle scripted_capture(std::shared_ptr<ScriptedSource> source) {
  struct ReleaseMark {
    std::shared_ptr<ScriptedSource> source;
    ~ReleaseMark() { source->released = true; }
  };
  auto mark = std::make_shared<ReleaseMark>(ReleaseMark{source});
  return CaptureHandle{
      [source, mark](double now) -> std::optional<SourceEvent> {
        ++source->polls;
        std::lock_guard hold(source->mutex);
        if (!source->events.empty() && source->events.front().due <= now) {
          SourceEvent event = std::move(source->events.front().event);
          source->events.pop_front();
          return event;
        }
        if (source->live && !source->stop_requested) {
          LiveTone& tone = *source->live;
          const double true_rate = tone.rate * tone.speed;
          const double length = static_cast<double>(tone.chunk_samples) / true_rate;
          tone.seed = tone.seed * 1'103'515'245u + 12'345u;
          const double late = tone.jitter * static_cast<double>((tone.seed >> 16) % 1000) / 1000.0;
          if (now >= tone.next_start + length + late) {
            // The tone turned on by one rotation per sample, from its true phase at the start.
            std::vector<float> samples(tone.chunk_samples);
            const double phase = 2.0 * 3.14159265358979 * 440.0 * tone.next_start;
            const double step = 2.0 * 3.14159265358979 * 440.0 / true_rate;
            double sine = std::sin(phase);
            double cosine = std::cos(phase);
            const double step_sine = std::sin(step);
            const double step_cosine = std::cos(step);
            for (float& sample : samples) {
              sample = static_cast<float>(0.25 * sine);
              const double next_sine = sine * step_cosine + cosine * step_sine;
              cosine = cosine * step_cosine - sine * step_sine;
              sine = next_sine;
            }
            SourceAudio chunk{std::move(samples), capture_seconds(tone.next_start), 0, tone.rate, false};
            tone.delivered += tone.chunk_samples;
            tone.next_start += length;
            if (tone.skip_every != 0 && ++tone.chunks % tone.skip_every == 0) {
              tone.next_start += 3 * length;  // the next three chunks are lost on the way
            }
            return chunk;
          }
        }
        // A source that was asked to stop ends once it has handed out what it had captured.
        if (source->stop_requested && !source->ignores_stop) return SourceEnd{};
        return std::nullopt;
      },
      [source] {
        std::lock_guard hold(source->mutex);
        source->stop_requested = true;
      }};
}

inline std::shared_ptr<ScriptedSource> make_scripted_source(std::vector<ScriptedEvent> events,
                                                            bool ignores_stop = false) {
  auto source = std::make_shared<ScriptedSource>();
  source->events.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  source->ignores_stop = ignores_stop;
  return source;
}

struct TraceLine {
  std::string event;
  std::uint64_t value = 0;
  bool operator==(const TraceLine&) const = default;
};

struct TraceSink {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<TraceLine>> lines = std::make_shared<std::vector<TraceLine>>();

  CaptureTraceSink sink() const {
    return [mutex = mutex, lines = lines](std::string_view event, std::uint64_t value) {
      std::lock_guard hold(*mutex);
      lines->push_back(TraceLine{std::string(event), value});
    };
  }
  std::vector<TraceLine> snapshot() const {
    std::lock_guard hold(*mutex);
    return *lines;
  }
  std::size_t count(std::string_view event) const {
    std::lock_guard hold(*mutex);
    return static_cast<std::size_t>(
        std::count_if(lines->begin(), lines->end(), [&](const TraceLine& line) { return line.event == event; }));
  }
};

}  // namespace murmlet::testing

#include <filesystem>
#include <gtest/gtest.h>

#include "recording/track_writer.h"

namespace murmlet::testing {

inline std::filesystem::path mixed_track_path(const std::filesystem::path& folder) { return folder / "m.wav"; }
inline std::filesystem::path microphone_track_path(const std::filesystem::path& folder) { return folder / "m.mic.wav"; }
inline std::filesystem::path system_track_path(const std::filesystem::path& folder) { return folder / "m.system.wav"; }

// A mixer over three fresh track files in `folder`.
inline TimelineMixer make_track_mixer(const std::filesystem::path& folder, RecorderMode mode) {
  TimelineMixer mixer;
  mixer.mode = mode;
  auto mixed = create_track_file(mixed_track_path(folder));
  auto microphone = create_track_file(microphone_track_path(folder));
  auto system = create_track_file(system_track_path(folder));
  EXPECT_TRUE(mixed && microphone && system) << "the three track files must be created";
  if (mixed) mixer.mixed = std::move(*mixed);
  if (microphone) mixer.microphone = std::move(*microphone);
  if (system) mixer.system = std::move(*system);
  return mixer;
}

}  // namespace murmlet::testing
