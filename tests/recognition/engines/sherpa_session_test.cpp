// The VAD-sectioned and Qwen window sessions on the scripted stand-in library, whose detector
// releases the segments the test chooses and whose decodes answer with the samples they got.
#include "recognition/engines/sherpa_session.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "recognition/engines/gpu_asr.h"
#include "recognition/native_recognizer.h"
#include "support/model_fixtures.h"
#include "support/scripted_sherpa.h"
#include "support/test_tones.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Keeps the matches in call order, so the result can be compared with an expected log as well as
// counted. The match is on the leading text alone: "vad_accept" also takes the sample count that
// follows it in the log.
std::vector<std::string> with_prefix(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (call.starts_with(prefix)) out.push_back(call);
  }
  return out;
}

// The session of either engine over the stand-in, with the same pending-samples door.
struct EngineSession {
  std::string name;
  // Members are destroyed from the last to the first, so the sessions go before the runtimes they
  // point at, and the runtimes before the fixtures above them. Moving a session above its runtime
  // would turn that order round.
  std::unique_ptr<testing::ScriptedSherpa> optional;
  std::unique_ptr<testing::ScriptedGpuRuntime> gpu;
  std::unique_ptr<testing::ScopedModelPins> pins;
  OptionalSherpaRuntime optional_runtime;
  GpuSherpaRuntime gpu_runtime;
  // Either factory fills one of these two and leaves the other empty. push and state test qwen
  // first and otherwise use vad unchecked, so an engine with neither must not be used.
  std::optional<QwenWindowSession> qwen;
  std::optional<VadSectionedSession> vad;
  std::filesystem::path record;

  // The sessions point at the runtimes beside them: an engine stays where it was made.
  static std::unique_ptr<EngineSession> optional_cpu(std::string_view id, std::string_view script) {
    // The engine lives on the heap, so returning it moves a pointer while the runtime and the
    // session that refers to it keep their addresses.
    auto engine = std::make_unique<EngineSession>();
    engine->name = "optional " + std::string(id);
    engine->optional = std::make_unique<testing::ScriptedSherpa>(script);
    engine->record = engine->optional->record;
    engine->optional_runtime = engine->optional->bind(id).value();
    engine->qwen = begin_qwen_window_session(engine->optional_runtime, std::nullopt);
    return engine;
  }

  // Order matters here: the script, the library and the pins are in place before load_gpu_runtime,
  // and the session begins last, on the runtime already stored in the engine.
  static std::unique_ptr<EngineSession> gpu_runtime_of(std::string_view id, std::string_view script) {
    auto engine = std::make_unique<EngineSession>();
    engine->name = "gpu " + std::string(id);
    engine->gpu = std::make_unique<testing::ScriptedGpuRuntime>(id);
    engine->record = engine->gpu->folder / "calls.txt";
    // The record line comes first in the script and names the log that calls() reads back; the
    // test's own script lines follow it.
    testing::write_file(engine->gpu->script, "record " + engine->record.string() + "\n" + std::string(script));
    engine->gpu->install_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
    engine->pins = std::make_unique<testing::ScopedModelPins>(engine->gpu->pins);
    engine->gpu_runtime = load_gpu_runtime(engine->gpu->root, id).value();
    engine->vad = begin_vad_sectioned_session(engine->gpu_runtime);
    return engine;
  }

  // Appends to the session's pending samples and then lets the session take what it can. An empty
  // span with final set adds no audio and just ends the stream, which is how a test asks for the
  // flush.
  Result<void> push(std::span<const float> samples, bool final) {
    if (qwen) {
      qwen->source_pending.insert(qwen->source_pending.end(), samples.begin(), samples.end());
      return push_qwen_window_audio(*qwen, final);
    }
    vad->pending.insert(vad->pending.end(), samples.begin(), samples.end());
    return push_vad_sectioned_audio(*vad, final);
  }

  const SectionedSessionState& state() const { return qwen ? qwen->state : vad->state; }

  // Reads the log from the start on each call, so a test can look between two pushes. A log that
  // does not exist yet gives an empty list rather than an error.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Made one after the other: the stand-in library is one per process and keeps one script.
std::vector<std::function<std::unique_ptr<EngineSession>()>> both_engines(std::string script) {
  // Each function holds its own copy of the script and makes its engine when called. The tests
  // call it inside the loop body, so the first engine is destroyed at the end of its round, before
  // the second is made.
  return {[script] { return EngineSession::optional_cpu("whisper-tiny", script); },
          [script] { return EngineSession::gpu_runtime_of("whisper-tiny-fp32-cuda", script); }};
}

// A detector frame is 512 samples, so 511 stay pending after the first push and no vad_accept is
// logged. The final call adds one zero, feeds a single frame of 512 and flushes; the scripted
// segment of 511 samples is then decoded, and %n in its result gives that length.
TEST(SherpaSessions, TheFinalCallFeedsTheLastPartialFrameZeroPaddedAndFlushes) {
  for (const auto& make : both_engines("segment 0 -1 0 511\nresult 1 heard %n\n")) {
    auto engine_ptr = make();
    EngineSession& engine = *engine_ptr;
    const std::vector<float> samples(511, 0.2f);
    ASSERT_TRUE(engine.push(samples, false)) << engine.name;
    EXPECT_TRUE(with_prefix(engine.calls(), "vad_accept").empty()) << engine.name;
    ASSERT_TRUE(engine.push({}, true)) << engine.name;
    EXPECT_EQ(with_prefix(engine.calls(), "vad_accept"), std::vector<std::string>{"vad_accept 512"}) << engine.name;
    EXPECT_EQ(with_prefix(engine.calls(), "vad_flush").size(), 1u) << engine.name;
    // The optional runtime counts the real samples; the GPU session leaves its counters.
    EXPECT_EQ(engine.state().total_samples, engine.qwen ? 511u : 0u) << engine.name;
    ASSERT_EQ(engine.state().segments.size(), 1u) << engine.name;
    const Segment& segment = engine.state().segments.begin()->second;
    EXPECT_EQ(segment.text, "heard 511") << engine.name;
    EXPECT_EQ(segment.start_seconds, 0.0f);
    EXPECT_EQ(segment.end_seconds, 511.0f / 16000.0f);
  }
}

// 21 pushes bring 336,000 samples. The forced section comes after 625 frames, and 625 x 512 =
// 320,000 samples, exactly 20 s. The 16,000 samples left give 31 more frames, enough to reach the
// 4,096 samples after which the scripted segment is released in the new epoch.
TEST(SherpaSessions, TwentyOneSecondsWithoutAPauseForceASectionAtFrame625) {
  // The detector closes nothing in its first epoch; after the reset it reports a segment 1,000
  // samples into the new section.
  for (const auto& make : both_engines("segment 1 4096 1000 3000\nresult 1 heard %n\n")) {
    auto engine_ptr = make();
    EngineSession& engine = *engine_ptr;
    const std::vector<float> second = sine(16'000, 440.0, 0.3);
    for (int s = 0; s < 21; ++s) ASSERT_TRUE(engine.push(second, false)) << engine.name;
    const std::vector<std::string> calls = engine.calls();
    std::size_t accepts_before_flush = 0;
    std::size_t at = 0;
    // Counts the frames before the first flush by adding the comparison as 0 or 1. If no flush was
    // logged, at ends on the size of the log and the ASSERT_LT below stops the test before it
    // indexes past the end.
    for (; at < calls.size() && calls[at] != "vad_flush"; ++at)
      accepts_before_flush += calls[at].starts_with("vad_accept");
    EXPECT_EQ(accepts_before_flush, 625u) << engine.name;
    ASSERT_LT(at + 1, calls.size());
    EXPECT_EQ(calls[at + 1], "vad_reset") << engine.name;
    EXPECT_EQ(engine.state().section_base, 320'000u) << engine.name;
    ASSERT_EQ(engine.state().segments.size(), 1u) << engine.name;
    // Detector positions restart at zero after a reset, so the session must add section_base:
    // 320,000 + 1,000 = 321,000 samples, or 20.0625 s. With 3,000 samples of length the end is
    // 20.25 s. These values are exact in binary, which allows EXPECT_EQ on floats.
    const Segment& segment = engine.state().segments.begin()->second;
    EXPECT_EQ(segment.start_seconds, static_cast<float>(321'000.0 / 16'000.0)) << engine.name;
    EXPECT_EQ(segment.end_seconds, static_cast<float>(321'000.0 / 16'000.0) + 3000.0f / 16000.0f) << engine.name;
    EXPECT_EQ(segment.text, "heard 3000");
  }
}

TEST(SherpaSessions, WithQwen3AsrTheWindowPlannersHardCapAlsoForcesASection) {
  // A span at the very start, popped after the 4th frame, and speech that goes on: the planner's
  // hard cap (20 s after the window start) comes four frames before 20 s since that segment.
  auto engine_ptr = EngineSession::optional_cpu("qwen3-asr-1.7b", "segment 0 2048 0 1024\ndetected\nresult 0 words\n");
  EngineSession& engine = *engine_ptr;
  const std::vector<float> second = sine(16'000, 440.0, 0.3);
  for (int s = 0; s < 21; ++s) ASSERT_TRUE(engine.push(second, false));
  const std::vector<std::string> calls = engine.calls();
  // The count tells the two limits apart: 20 s since the segment popped after frame 4 would be due
  // at frame 629, while the planner's cap falls at frame 625.
  std::size_t accepts_before_flush = 0;
  for (std::size_t at = 0; at < calls.size() && calls[at] != "vad_flush"; ++at) {
    accepts_before_flush += calls[at].starts_with("vad_accept");
  }
  EXPECT_EQ(accepts_before_flush, 625u);
  EXPECT_EQ(engine.state().section_base, 320'000u);
  // The planner then releases its hard-cap window, which is decoded.
  ASSERT_EQ(engine.state().segments.size(), 1u);
  EXPECT_EQ(engine.state().segments.begin()->second.text, "words");
  EXPECT_EQ(engine.state().segments.begin()->second.start_seconds, 0.0f);
}

// The scripted null stream makes the decode fail, yet push still succeeds: the failure travels
// through the state, as needs_review and a warning, so the session can go on.
// sectioned_session_result then turns that state into an Incomplete result.
TEST(SherpaSessions, AFailedGpuDecodeAddsNoSegmentButAReviewAndItsWarning) {
  auto engine_ptr = EngineSession::gpu_runtime_of("whisper-tiny-fp32-cuda", "segment 0 1024 0 1024\nnull_stream 1\n");
  EngineSession& engine = *engine_ptr;
  ASSERT_TRUE(engine.push(std::vector<float>(2048, 0.1f), false));
  EXPECT_TRUE(engine.state().segments.empty());
  EXPECT_TRUE(engine.state().needs_review);
  EXPECT_EQ(engine.state().warnings,
            std::vector<std::string>{"whisper-tiny-fp32-cuda GPU segment decode failed (Cannot start GPU "
                                     "recognition.); available text was retained for review."});
  RecognitionResult result = sectioned_session_result(engine.state());
  EXPECT_EQ(result.completeness, RecognitionCompleteness::Incomplete);
}

// Gives the gate and the decoder the same samples. The copy for the gate must come before the
// move, and the end is taken from the moved-to vector, since samples no longer holds the audio by
// then. Start and end are absolute positions: 2,048 samples from 16,000 end at 18,048.
QwenWindow window_of(std::vector<float> samples, std::uint64_t start) {
  QwenWindow window;
  window.gate_samples = samples;
  window.source_samples = std::move(samples);
  window.start = start;
  window.end = start + window.source_samples.size();
  window.boundary = "stop";
  return window;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The gate looks at frames of 512 samples: a 512-sample tone followed by silence fills one
// speech-like frame and is skipped, a 1,024-sample tone fills two in a row and is decoded.
TEST(SherpaSessions, OnlyWindowsWithTwoSpeechLikeFramesInARowAreDecoded) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    bool decoded;
  };
  const std::vector<float> zeros(1024, 0.0f);
  const std::vector<Case> cases = {
      {"digital silence", std::vector<float>(4096, 0.0f), false},
      {"below the silence floor", std::vector<float>(4096, 0.0000009f), false},
      {"one speech-like frame", concat({sine(512, 1000.0, 0.1), zeros, zeros}), false},
      {"two speech-like frames", concat({sine(1024, 1000.0, 0.1), zeros}), true},
  };
  for (const Case& c : cases) {
    auto engine_ptr = EngineSession::optional_cpu("qwen3-asr-1.7b", "result 0 hello there\n");
    EngineSession& engine = *engine_ptr;
    ASSERT_TRUE(engine.qwen->sectioner) << c.name;
    // A window that the gate holds back is still a success, so the skip has to be seen in the
    // missing create_stream call and the missing segment.
    ASSERT_TRUE(decode_gated_window(*engine.qwen, window_of(c.samples, 16'000))) << c.name;
    EXPECT_EQ(with_prefix(engine.calls(), "create_stream").size(), c.decoded ? 1u : 0u) << c.name;
    EXPECT_EQ(engine.state().segments.size(), c.decoded ? 1u : 0u) << c.name;
    if (!c.decoded) continue;
    // Segment ids start at 1, and the window's own positions set the times: 16,000 samples is 1.0
    // s and 18,048 is 1.128 s, silence at the end included.
    const Segment& segment = engine.state().segments.at(1);
    EXPECT_EQ(segment.text, "hello there");
    EXPECT_EQ(segment.start_seconds, 1.0f);
    EXPECT_EQ(segment.end_seconds, static_cast<float>((16'000.0 + 2048.0) / 16'000.0));
    EXPECT_EQ(engine.qwen->window_transcripts.size(), 1u);
  }
}

// Both windows pass the gate with four tone frames. The empty answer still takes id 1 and a place
// in window_transcripts, so the next window gets id 2 and next_segment_id ends at 3; an id must
// not be reused because its text is empty.
TEST(SherpaSessions, AWindowWhoseDecodeIsEmptyStillBecomesASegment) {
  auto engine_ptr = EngineSession::optional_cpu("qwen3-asr-1.7b", "result 0 \nresult 0 ok then\n");
  EngineSession& engine = *engine_ptr;
  ASSERT_TRUE(decode_gated_window(*engine.qwen, window_of(sine(2048, 1000.0, 0.1), 0)));
  ASSERT_TRUE(decode_gated_window(*engine.qwen, window_of(sine(2048, 1000.0, 0.1), 4096)));
  ASSERT_EQ(engine.state().segments.size(), 2u);
  EXPECT_EQ(engine.state().segments.at(1).text, "");
  EXPECT_EQ(engine.state().segments.at(2).text, "ok then");
  EXPECT_EQ(engine.qwen->window_transcripts.size(), 2u);
  EXPECT_EQ(engine.state().next_segment_id, 3u);
}

// The same detector segment has two effects. With a sectioner it is stored as the span 0 to 1,024
// and nothing is decoded yet, as the window is released later by the planner; without one it is
// decoded at once.
TEST(SherpaSessions, WithQwen3AsrADetectorSegmentOnlyRegistersASpan) {
  const std::string script = "segment 0 2048 0 1024\nresult 0 words\n";
  const std::vector<float> speech = sine(4096, 300.0, 0.3);
  {
    auto qwen_ptr = EngineSession::optional_cpu("qwen3-asr-1.7b", script);
    EngineSession& qwen = *qwen_ptr;
    ASSERT_TRUE(qwen.push(speech, false));
    EXPECT_TRUE(with_prefix(qwen.calls(), "create_stream").empty());
    EXPECT_TRUE(qwen.state().segments.empty());
    EXPECT_EQ(qwen.qwen->sectioner->speech_spans, (std::vector<SampleRange>{{0, 1024}}));
  }
  // The stand-in library is one per process: the second engine comes after the first is gone.
  auto whisper_ptr = EngineSession::optional_cpu("whisper-tiny", script);
  EngineSession& whisper = *whisper_ptr;
  ASSERT_TRUE(whisper.push(speech, false));
  EXPECT_EQ(with_prefix(whisper.calls(), "create_stream").size(), 1u);
  EXPECT_EQ(whisper.state().segments.size(), 1u);
  EXPECT_FALSE(whisper.qwen->sectioner);
}

// The stream door: 48 kHz audio resampled once per stream, whatever the chunking.
TEST(SherpaSessions, ChunksAt48kHzGiveTheSamplesAndSegmentsOfOneWholeBuffer) {
  const std::string script = "segment 0 -1 100 47000\nresult 1 heard %n\n";
  // A sawtooth between 0 and 0.2 that repeats every 97 samples. As 512 is not a multiple of 97,
  // chunks begin at changing points of the wave, so the audio does not line up with the chunk
  // borders.
  const std::vector<float> audio = [] {
    std::vector<float> samples(144'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i % 97) / 97.0 * 0.2);
    return samples;
  }();
  auto run = [&](std::size_t chunk) {
    testing::ScriptedSherpa fake(script);
    NativeRecognizer recognizer = fake.bind("whisper-tiny").value();
    std::atomic<bool> cancel{false};
    NativeStream stream = begin_recognition_stream(recognizer, cancel).value();
    for (std::size_t at = 0; at < audio.size(); at += chunk) {
      const std::size_t n = std::min(chunk, audio.size() - at);
      EXPECT_TRUE(push_recognition_audio(stream, std::span(audio).subspan(at, n), 48'000));
    }
    // Has to be read before the stream is moved into finish_recognition_stream.
    const std::uint64_t fed = std::get<QwenWindowStream>(stream).session.state.total_samples;
    RecognitionResult result = finish_recognition_stream(std::move(stream)).value();
    std::size_t accepted = 0;
    // "vad_accept " with its space is 11 characters long, so the substring starts at the number.
    for (const std::string& call : with_prefix(fake.calls(), "vad_accept ")) accepted += std::stoul(call.substr(11));
    drop_recognizer(recognizer);
    return std::tuple{fed, accepted, result};
  };
  const auto [whole_fed, whole_accepted, whole] = run(audio.size());
  const auto [chunked_fed, chunked_accepted, chunked] = run(512);
  EXPECT_EQ(chunked_fed, whole_fed);
  EXPECT_EQ(chunked_accepted, whole_accepted);
  // 48,000 samples fill 93 frames and leave 384, so a 94th frame gets 128 zeros: 94 x 512 =
  // 48,128.
  EXPECT_EQ(whole_accepted, 48'128u);  // 48,000 samples at 16 kHz, the last frame padded
  EXPECT_EQ(chunked, whole);
  ASSERT_EQ(whole.segments.size(), 1u);
  EXPECT_EQ(whole.text, "heard 47000");
  EXPECT_EQ(whole.segments[0].start_seconds, 100.0f / 16000.0f);

  testing::ScriptedSherpa fake(script);
  NativeRecognizer recognizer = fake.bind("whisper-tiny").value();
  std::atomic<bool> cancel{false};
  NativeStream stream = begin_recognition_stream(recognizer, cancel).value();
  EXPECT_EQ(fake.count("vad_reset"), 1u);
  // Rates of 0 and just above 384,000 are refused with an error, and the stream stays usable: the
  // next push, at the upper limit itself, succeeds.
  for (std::uint32_t rate : {0u, 384'001u}) {
    EXPECT_EQ(push_recognition_audio(stream, audio, rate).error().message, "Invalid input sample rate.");
  }
  EXPECT_TRUE(push_recognition_audio(stream, std::span(audio).first(10), 384'000));
  // Gives the stream up without asking for a result. As in run, the stream is ended before its
  // recognizer is dropped.
  reset_recognition_stream(std::move(stream));
  drop_recognizer(recognizer);
}

}  // namespace
}  // namespace murmlet
