// Cue tones on a real PulseAudio server (support/pulse_audio_server.h): the tone is played on
// the default output, a null sink, and recorded from that sink's monitor, which is the default
// input, so what the test measures is what a listener would hear.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/cue_tone.h"
#include "audio/microphone_capture.h"
#include "base/result.h"
#include "platform/audio_backend.h"
#include "support/eventually.h"
#include "support/pulse_audio_server.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

class CueToneOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_speakers sink_properties=device.description=Speakers"};
  }
};

// Every sample a capture delivered until its end, in frame order from its first chunk.
struct Heard {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// Reads chunks until `enough` returns true, then stops the capture and reads to its end.
Heard listen(MicrophoneCapture& capture, Receiver<CaptureEvent>& receiver, const std::function<bool()>& enough) {
  Heard heard;
  bool stopping = false;
  for (;;) {
    if (!stopping && enough()) {
      capture.stop_flag->store(true);
      stopping = true;
    }
    auto event = receiver.recv_until(system_clock(), now(system_clock()) + testing::kProcessWaitBound);
    if (!event || std::holds_alternative<CaptureEnd>(*event)) break;
    if (auto* chunk = std::get_if<CaptureChunk>(&*event)) {
      heard.rate = chunk->sample_rate;
      heard.samples.insert(heard.samples.end(), chunk->samples.begin(), chunk->samples.end());
    }
  }
  return heard;
}

// The first and one-past-last frame above `threshold`; nothing when none is.
std::optional<std::pair<std::size_t, std::size_t>> loud_span(const std::vector<float>& samples, float threshold) {
  auto loud = [&](float x) { return std::fabs(x) > threshold; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return std::nullopt;
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  return std::pair{static_cast<std::size_t>(first - samples.begin()), static_cast<std::size_t>(samples.rend() - last)};
}

// The frames of `span` less every quiet run longer than a millisecond. A starved machine can run
// the output callback late, and the server then plays silence in the middle of the tone: what
// was rendered is the tone's length, the gaps are the machine's. A sine is quiet only for a few
// frames around each zero crossing, far less than a millisecond at the cues' pitches.
std::size_t sounding_frames(const std::vector<float>& samples, std::pair<std::size_t, std::size_t> span,
                            float threshold, std::uint32_t rate) {
  const std::size_t longest_quiet = rate / 1000;
  std::size_t frames = span.second - span.first;
  std::size_t quiet = 0;
  for (std::size_t i = span.first; i < span.second; ++i) {
    if (std::fabs(samples[i]) > threshold) {
      if (quiet > longest_quiet) frames -= quiet;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return frames;
}

// Plays one tone on a thread of its own 150 ms after the first call, and tells when it has been
// over for 200 ms. Connecting to the server may take a while on a busy machine, so the stop of
// the recording waits for the cue rather than for a fixed time.
struct CuePlayer {
  Instant created = now(system_clock());
  std::optional<std::thread> thread;
  std::atomic<bool> done = false;
  std::optional<Instant> done_at;

  bool ended_a_while_ago(double frequency, double seconds, std::optional<CueCaptureLink> link) {
    if (!thread && now(system_clock()) - created > 150ms) {
      thread.emplace([this, frequency, seconds, link] {
        run_cue_player(platform::pulse_audio_backend(), static_cast<float>(frequency), seconds, link);
        done = true;
      });
    }
    if (!done) return false;
    if (!done_at) done_at = now(system_clock());
    return now(system_clock()) - *done_at > 200ms;
  }
  ~CuePlayer() {
    if (thread) thread->join();
  }
};

// What one recording of a tone heard: its length without the lower half of its fades, its peak
// and its pitch from the zero crossings.
struct HeardTone {
  double seconds = 0;
  float peak = 0;
  double frequency = 0;
};

Result<HeardTone> record_tone(double frequency, double seconds) {
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()));
  if (!capture) return std::unexpected(capture.error());
  auto receiver = take_audio_receiver(*capture);
  if (!receiver) return fail("The capture gave no receiver.");
  // Some audio first, so that the tone is not cut by the start of the recording; the stop comes a
  // while after the cue thread has ended, so that all of the tone is recorded.
  CuePlayer cue;
  Heard heard = listen(*capture, *receiver, [&] { return cue.ended_a_while_ago(frequency, seconds, std::nullopt); });
  capture->owner.join();
  if (heard.rate == 0) return fail("Nothing was recorded.");
  // Above a tenth of the peak: the tone without the lower half of its 5 ms fades.
  auto span = loud_span(heard.samples, 0.006f);
  if (!span) return fail("The tone was not heard.");
  HeardTone tone;
  tone.seconds = static_cast<double>(sounding_frames(heard.samples, *span, 0.006f, heard.rate)) / heard.rate;
  std::size_t crossings = 0;
  for (std::size_t i = span->first; i < span->second; ++i) {
    tone.peak = std::max(tone.peak, std::fabs(heard.samples[i]));
    if (i > span->first && (heard.samples[i - 1] < 0.0f) != (heard.samples[i] < 0.0f)) ++crossings;
  }
  tone.frequency = static_cast<double>(crossings) / 2.0 / tone.seconds;
  return tone;
}

TEST_F(CueToneOnPulseAudio, EachToneIsHeardWithItsPitchLengthAndLevel) {
  struct Case {
    std::string kind;
    double frequency;
    double seconds;
  };
  // A starved machine can lose a few milliseconds between the sound server and the recording: a
  // tone counts as heard right when one of three recordings of it is. A tone of the wrong length,
  // level or pitch is wrong in all three.
  constexpr int kAttempts = 3;
  for (const Case& c : std::vector<Case>{{"start", 660.0, 0.055}, {"error", 220.0, 0.14}}) {
    SCOPED_TRACE(c.kind);
    std::string heard_so_far;
    bool right = false;
    for (int attempt = 0; attempt < kAttempts && !right; ++attempt) {
      Result<HeardTone> tone = record_tone(c.frequency, c.seconds);
      ASSERT_TRUE(tone) << tone.error().message;
      right = std::fabs(tone->seconds - c.seconds) <= 0.006 && std::fabs(tone->peak - 0.06f) <= 0.003f &&
              std::fabs(tone->frequency - c.frequency) <= c.frequency * 0.05;
      heard_so_far += fmt::format("\n  {:.4f} s, peak {:.4f}, {:.1f} Hz", tone->seconds, tone->peak, tone->frequency);
    }
    EXPECT_TRUE(right) << "wanted " << c.seconds << " s, peak 0.06, " << c.frequency << " Hz; heard:" << heard_so_far;
  }
}

TEST_F(CueToneOnPulseAudio, LinkedStartToneMarksTheFramesWhereTheCaptureHearsIt) {
  Instant start = now(system_clock());
  auto capture = open_microphone_capture(std::nullopt, start);
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  ASSERT_TRUE(receiver);
  CueCaptureLink link{capture->shared, capture->stop_flag, start};
  CuePlayer cue;
  Heard heard = listen(*capture, *receiver, [&] { return cue.ended_a_while_ago(660.0, 0.055, link); });
  capture->owner.join();

  CaptureStopSummary summary = describe_microphone_stop_outcome(*capture->shared);
  ASSERT_TRUE(summary.cue_start_frame && summary.cue_end_frame) << "the linked tone was not placed";
  EXPECT_EQ(*summary.cue_end_frame - *summary.cue_start_frame, (heard.rate * 155 + 999) / 1000);
  auto span = loud_span(heard.samples, 0.0005f);
  ASSERT_TRUE(span) << "the tone was not heard";
  // The whole tone, fades included, lies inside the marked window, which the dictation silences.
  // The two streams' latency figures place it to within a few milliseconds: a null sink renders
  // ahead in blocks, so its monitor receives the tone up to about 10 ms before the playback
  // latency says it is heard.
  std::size_t slack = heard.rate * 12 / 1000;
  EXPECT_GE(span->first + slack, *summary.cue_start_frame)
      << "the tone began " << (double(*summary.cue_start_frame) - double(span->first)) * 1000.0 / heard.rate
      << " ms before its window";
  EXPECT_LE(span->second, *summary.cue_end_frame)
      << "the tone ended " << (double(span->second) - double(*summary.cue_end_frame)) * 1000.0 / heard.rate
      << " ms after its window";
}

}  // namespace
}  // namespace murmlet
