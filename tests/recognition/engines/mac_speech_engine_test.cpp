// The Local Metal engine's "baseline" sectioning with a scripted section decoder in place of
// whisper.cpp: where the energy rule cuts, what each decode receives, how segments are placed,
// the limit warning, cancellation, and the Local Metal stream's refusals and resampling. Then the
// window decode on the stand-in llama-server, for the answers the generated model cannot give.
#include "recognition/engines/mac_speech_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "recognition/native_recognizer.h"
#include "support/speech_server_stand_in.h"
#include "support/test_tones.h"

namespace murmlet {
namespace {

constexpr std::size_t kSecond = 16'000;

// A 440 Hz sine of amplitude 0.1 has a mean energy of about 0.005, far above the quiet level near
// 0.00001, so the energy rule counts each of its full frames as loud.
std::vector<float> speech(double seconds) { return sine(static_cast<std::size_t>(seconds * kSecond), 440.0, 0.1); }
std::vector<float> silence_for(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * kSecond), 0.0f);
}

// Plain concatenation without a fade, so a change from tone to silence falls on an exact sample
// and the cut positions below can be worked out by hand.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The 1-based count of samples after which the builder first reports a complete section.
std::optional<std::size_t> first_cut(const std::vector<float>& samples, BaselineSections& sections) {
  // Returns at the first cut and feeds nothing after it, which leaves the builder in the state it
  // had at that cut for the caller to inspect.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (push_baseline_sample(sections, samples[i])) return i + 1;
  }
  return std::nullopt;
}

// The expected cuts follow from two lengths: at least 48,000 samples buffered and 9,600 quiet
// samples (0.6 s) at the end. For 3.2 s of speech that gives 51,200 + 9,600 = 60,800. For 2.0 s
// the quiet is long enough at 41,600, but the cut waits for 48,000. Without any quiet the section
// ends at 320,000.
TEST(BaselineSections, CutsAtPausesAfterThreeSecondsOrAtTwentySeconds) {
  // One frame of the given level after every 159 zeros, i.e. one sample in each 10-ms frame.
  auto one_loud_sample_per_frame = [](double seconds, float level) {
    std::vector<float> samples = silence_for(seconds);
    // Stepping by 160 puts exactly one loud sample in each 10-ms frame. At 0.02 the mean energy is
    // 0.0004 / 160 = 0.0000025, which the mean test alone would call quiet, so these cases show
    // that the peak of a frame counts too.
    for (std::size_t i = 0; i < samples.size(); i += 160) samples[i] = level;
    return samples;
  };
  auto constant = [](double seconds, float level) {
    return std::vector<float>(static_cast<std::size_t>(seconds * kSecond), level);
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    // Empty means that the whole input passes without a cut. In the 0.8 s pause case speech is
    // back at sample 44,800, before the 48,000 minimum is reached, and that ends the quiet.
    std::optional<std::size_t> cut;
    bool limit = false;
  };
  const std::vector<Case> cases = {
      {"2.0 s of speech then digital silence: cut once 3.0 s are buffered", joined({speech(2.0), silence_for(2.0)}),
       48'000},
      {"3.2 s of speech then silence: cut after 0.6 s of quiet frames", joined({speech(3.2), silence_for(2.0)}),
       60'800},
      {"a 0.8 s pause inside speech is not cut", joined({speech(2.0), silence_for(0.8), speech(3.0)}), std::nullopt},
      {"25 s of speech: cut at the 20-second limit", speech(25.0), 320'000, true},
      // sqrt(0.00001): a mean energy just above the quiet level.
      {"frames of mean energy 0.00001 are not quiet", joined({speech(3.0), constant(1.0, 0.0031623f)}), std::nullopt},
      {"frames just under the quiet energy are quiet", joined({speech(3.0), constant(1.0, 0.0029f)}), 57'600},
      {"one sample of 0.02 in each frame is not quiet", joined({speech(3.0), one_loud_sample_per_frame(1.0, 0.02f)}),
       std::nullopt},
      {"one sample of 0.015 in each frame is quiet", joined({speech(3.0), one_loud_sample_per_frame(1.0, 0.015f)}),
       57'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, because buffered samples and the count of quiet frames would
    // otherwise run on into the next one.
    BaselineSections sections;
    EXPECT_EQ(first_cut(c.samples, sections), c.cut);
    // Without a cut there is no position to compare, and reading the empty optional below would be
    // undefined.
    if (!c.cut) continue;
    EXPECT_TRUE(sections.section_ready);
    EXPECT_EQ(sections.section_end, *c.cut);
    // Tells a forced cut at 20 s from a cut at a pause; only the forced one leads to the limit
    // warning.
    EXPECT_EQ(sections.limit_cut, c.limit);
  }
}

// A decoder in place of whisper.cpp: it keeps what each call received and answers from a script.
struct ScriptedDecoder {
  struct Call {
    std::size_t samples = 0;
    bool padded_with_zeros = false;  // the last 3,200 samples are zero
    // The first sample handed over, or 0 for an empty span. It shows that the audio begins the
    // span and that the padding comes after it.
    float first = 0;
  };
  std::vector<Call> calls;
  // The script gets the zero-based number of the call, so a test can answer each section
  // differently. The samples are only a view and must not be kept after the call. Times are in
  // hundredths of a second from the start of the section: the default 0 to 100 covers its first
  // second.
  std::function<Result<std::vector<DecodedSegment>>(std::size_t call, std::span<const float> samples)> answer =
      [](std::size_t call, std::span<const float>) -> Result<std::vector<DecodedSegment>> {
    return std::vector<DecodedSegment>{{.text = " section " + std::to_string(call), .t0 = 0, .t1 = 100}};
  };
};

// The lambda holds its own shared pointer to the script, so the script lives as long as the
// recognizer that may call it, while the test reads the same object to see the calls.
NativeRecognizer scripted_recognizer(const std::shared_ptr<ScriptedDecoder>& script) {
  SectionDecoder decode = [script](std::span<const float> samples,
                                   const std::atomic<bool>*) -> Result<std::vector<DecodedSegment>> {
    ScriptedDecoder::Call call{.samples = samples.size(), .first = samples.empty() ? 0.0f : samples.front()};
    // The length is tested first, because stepping back by the padding from the end of a shorter
    // span would leave the span.
    call.padded_with_zeros =
        samples.size() >= kLocalSectionPaddingSamples &&
        std::all_of(samples.end() - kLocalSectionPaddingSamples, samples.end(), [](float x) { return x == 0.0f; });
    // The call is recorded before the script answers, so failed decodes are counted as well and
    // the size minus one is the number of the current call.
    script->calls.push_back(call);
    return script->answer(script->calls.size() - 1, samples);
  };
  // The gate is not applied here, so no speech check stands between a cut section and the scripted
  // decoder.
  return LocalMetalRecognizer{.engine = WhisperEngine{.decode_section = std::move(decode)},
                              .sectioning = SectioningMode::baseline,
                              .gate_mode = SpeechGateMode::not_applied,
                              .model_id = "whisper-small-metal"};
}

// Declaration order matters: the recognizer needs the script, and the stream needs both the
// recognizer and the flag. The reverse order of destruction ends the stream first, while the flag
// it was begun with still exists.
struct ScriptedStream {
  std::shared_ptr<ScriptedDecoder> script = std::make_shared<ScriptedDecoder>();
  NativeRecognizer recognizer = scripted_recognizer(script);
  // Tests set this flag after the stream has begun and expect the stream to see the change, so it
  // must stay at one address for the stream's whole life.
  std::atomic<bool> cancel{false};
  NativeStream stream = begin_recognition_stream(recognizer, cancel).value();

  // Throws if the variant holds another kind of stream, so a recognizer that began the wrong kind
  // fails the test at once.
  LocalMetalStream& local() { return std::get<LocalMetalStream>(stream); }
  const SegmentMap& segments() { return local().session.state.segments; }
};

// 45 s are 720,000 samples: two sections of 320,000 and a rest of 80,000. With 3,200 samples of
// padding the decoder sees 323,200 twice and then 83,200.
TEST(LocalSectionDecode, DecodesEachSectionPaddedAndTheRestAtFinish) {
  ScriptedStream s;
  // The buffer has room from the start for the longest section and its padding together, 320,000 +
  // 3,200 samples.
  EXPECT_GE(std::get<BaselineSections>(s.local().session.sections).buffer.capacity(), 323'200u);
  // 45 s of speech: two sections cut at the limit while audio arrives, the rest at finish.
  const std::vector<float> audio = speech(45.0);
  // Chunks of 16,384 do not divide 320,000, so both limit cuts fall in the middle of a push and
  // the remainder of that chunk has to open the next section.
  for (std::size_t at = 0; at < audio.size(); at += 16'384) {
    const std::size_t count = std::min<std::size_t>(16'384, audio.size() - at);
    ASSERT_TRUE(push_recognition_audio(s.stream, std::span(audio).subspan(at, count), 16'000));
  }
  // Two calls before the finish prove that full sections are decoded while audio is still being
  // pushed.
  ASSERT_EQ(s.script->calls.size(), 2u);
  auto result = finish_recognition_stream(std::move(s.stream));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(s.script->calls.size(), 3u);
  const std::vector<std::size_t> lengths = {323'200, 323'200, 83'200};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.script->calls[i].samples, lengths[i]) << i;
    EXPECT_TRUE(s.script->calls[i].padded_with_zeros) << i;
  }
  // Joining puts one space between segments and does not trim them. Each scripted text already
  // begins with a space, hence the two spaces in between.
  EXPECT_EQ(result->text, " section 0  section 1  section 2");
  ASSERT_EQ(result->segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Segment times are moved by the start of their section, 20 s each, and the scripted end of
    // 100 hundredths adds one second. The padding does not shift later sections.
    EXPECT_FLOAT_EQ(result->segments[i].start_seconds, 20.0f * static_cast<float>(i));
    EXPECT_FLOAT_EQ(result->segments[i].end_seconds.value(), 20.0f * static_cast<float>(i) + 1.0f);
    EXPECT_TRUE(result->segments[i].complete);
  }
  // The limit was reached twice; the warning is given once.
  EXPECT_EQ(result->warnings, std::vector<std::string>{std::string(kSectionLimitWarning)});
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
}

// Decoder times are limited to the section's real length before they are moved to stream time, so
// the padding or a wild timestamp cannot push a segment into the next section.
TEST(LocalSectionDecode, ClampsSegmentsToTheSectionAndSkipsEmptyOnes) {
  ScriptedStream s;
  s.script->answer = [](std::size_t call, std::span<const float>) -> Result<std::vector<DecodedSegment>> {
    if (call == 0) {
      return std::vector<DecodedSegment>{{" before", -50, 120},     // starts before the section
                                         {"", 130, 140},            // empty: skipped
                                         {" beyond", 200, 3'000}};  // t1 past the 3.6 s section
    }
    return std::vector<DecodedSegment>{{" late", 500, 900}};  // wholly past the 1.0 s section
  };
  // 3.0 s and 0.6 s of quiet make exactly 57,600 samples, so the section is cut and decoded on the
  // last sample of this push and the next push starts a new one.
  ASSERT_TRUE(push_recognition_audio(s.stream, joined({speech(3.0), silence_for(0.6)}), 16'000));
  ASSERT_EQ(s.script->calls.size(), 1u);
  ASSERT_TRUE(push_recognition_audio(s.stream, speech(1.0), 16'000));
  auto result = finish_recognition_stream(std::move(s.stream));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->segments.size(), 3u);
  struct Expected {
    std::string text;
    float start;
    float end;
  };
  // " before" starts at -0.5 s and is raised to 0; " beyond" ends at 30 s and is lowered to 3.6. "
  // late" lies at 5 to 9 s of a 1.0 s section, so both of its ends become 3.6 + 1.0 = 4.6, and it
  // is kept with zero length.
  const std::vector<Expected> expected = {{" before", 0.0f, 1.2f}, {" beyond", 2.0f, 3.6f}, {" late", 4.6f, 4.6f}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result->segments[i].text, expected[i].text);
    EXPECT_FLOAT_EQ(result->segments[i].start_seconds, expected[i].start) << i;
    EXPECT_FLOAT_EQ(result->segments[i].end_seconds.value(), expected[i].end) << i;
  }
  EXPECT_TRUE(result->warnings.empty());
}

// A failed decode must lose no audio: the section stays buffered, and the next push decodes it
// again before the new samples go in. The byte in the second message counts from zero: the broken
// lead byte follows five valid ones.
TEST(LocalSectionDecode, DecoderFailuresAndInvalidTextFailThePushAndTheSectionIsTriedAgain) {
  struct Case {
    const char* name;
    Result<std::vector<DecodedSegment>> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a decoder failure", fail("whisper.cpp could not decode the audio (status -7)."),
       "Whisper speech recognition failed: whisper.cpp could not decode the audio (status -7)."},
      {"a text that is not UTF-8", std::vector<DecodedSegment>{{" fine", 0, 10}, {" bad \xC3", 10, 20}},
       "Whisper returned invalid text: invalid UTF-8 at byte 5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.script->answer = [&](std::size_t call, std::span<const float>) -> Result<std::vector<DecodedSegment>> {
      // Only the first call fails, so the second call is the retry of the same section.
      if (call == 0) return c.answer;
      return std::vector<DecodedSegment>{{" again", 0, 10}};
    };
    auto pushed = push_recognition_audio(s.stream, joined({speech(3.0), silence_for(0.6)}), 16'000);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, c.error);
    // The valid " fine" is not stored either: one bad text rejects the whole answer, so the retry
    // cannot leave a segment twice.
    EXPECT_TRUE(s.segments().empty());
    // The next push decodes the section before it takes new audio.
    ASSERT_TRUE(push_recognition_audio(s.stream, speech(0.5), 16'000));
    ASSERT_EQ(s.script->calls.size(), 2u);
    // The retry carries the 57,600 samples of the first section and none of the 8,000 just pushed.
    // It is padded once, so the failed attempt left no padding in the buffer.
    EXPECT_EQ(s.script->calls[1].samples, 57'600u + kLocalSectionPaddingSamples);
    auto result = finish_recognition_stream(std::move(s.stream));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->segments.size(), 2u);
    ASSERT_EQ(s.script->calls.size(), 3u);
    // The half second pushed along with the retry arrives at the finish as a section of its own,
    // 8,000 samples and padding.
    EXPECT_EQ(s.script->calls[2].samples, 8'000u + kLocalSectionPaddingSamples);
  }
}

// A cancel wins over whatever the decoder returns: its error is replaced by the cancel message,
// and a decode that did complete is thrown away. The section stored before the cancel stays in the
// stream's state.
TEST(LocalSectionDecode, ACancelDuringADecodeFailsThePushAndKeepsEarlierSections) {
  struct Case {
    const char* name;
    bool decoder_fails;  // as whisper.cpp does when its abort callback stops it
  };
  for (const Case c : {Case{"the decode is aborted", true}, Case{"the decode completes", false}}) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.script->answer = [&](std::size_t call, std::span<const float>) -> Result<std::vector<DecodedSegment>> {
      if (call == 1) {
        // The flag is raised inside the second decode, so only a check made after the decoder
        // returns can notice it in this push.
        s.cancel.store(true);
        if (c.decoder_fails) return fail("whisper.cpp could not decode the audio (status -6).");
      }
      return std::vector<DecodedSegment>{{" section " + std::to_string(call), 0, 100}};
    };
    ASSERT_TRUE(push_recognition_audio(s.stream, joined({speech(3.0), silence_for(0.6)}), 16'000));
    auto pushed = push_recognition_audio(s.stream, joined({speech(3.0), silence_for(0.6)}), 16'000);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, "Transcription cancelled.");
    ASSERT_EQ(s.segments().size(), 1u);
    EXPECT_EQ(s.segments().begin()->second.text, " section 0");
    // The cancel lasts: later updates and the finish fail with the same message instead of
    // returning the text of the first section.
    auto update = update_recognition_stream(s.stream);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message, "Transcription cancelled.");
    auto finished = finish_recognition_stream(std::move(s.stream));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "Transcription cancelled.");
  }
}

// Each chunk is checked as a whole before any of it is used. In the 1.01 case the valid 0.5 before
// the bad sample must not be consumed either.
TEST(LocalMetalStream, RefusesAudioOutsideItsContract) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<float>, std::uint32_t>> pushes;
    std::string error;  // of the last push
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"a NaN sample", {{{0.1f, nan, 0.2f}, 16'000}}, "Invalid normalized audio."},
      {"an infinite sample", {{{std::numeric_limits<float>::infinity()}, 16'000}}, "Invalid normalized audio."},
      {"a sample of 1.01", {{{0.5f, 1.01f}, 16'000}}, "Invalid normalized audio."},
      {"a sample of -1.01", {{{-1.01f}, 16'000}}, "Invalid normalized audio."},
      {"a second rate", {{{0.1f}, 48'000}, {{0.1f}, 44'100}}, "The input sample rate changed during recognition."},
      {"a rate of 0", {{{0.1f}, 0}}, "Invalid input sample rate."},
      {"a rate of 384,001 Hz", {{{0.1f}, 384'001}}, "Invalid input sample rate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    // Every push but the last has to succeed. Only the case of the second rate has one, which
    // fixes the stream's rate at 48,000.
    for (std::size_t i = 0; i + 1 < c.pushes.size(); ++i) {
      ASSERT_TRUE(push_recognition_audio(s.stream, c.pushes[i].first, c.pushes[i].second));
    }
    // Taken just before the refused push, since the rate case has consumed one sample by then and
    // the others none.
    const std::size_t consumed = s.local().resampler.input_count;
    auto pushed = push_recognition_audio(s.stream, c.pushes.back().first, c.pushes.back().second);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, c.error);
    EXPECT_EQ(s.local().resampler.input_count, consumed) << "a refused chunk takes no sample";
  }
  // The limits themselves are allowed: samples of exactly 1 and -1, and a rate of 384,000.
  ScriptedStream edges;
  EXPECT_TRUE(push_recognition_audio(edges.stream, std::vector<float>{1.0f, -1.0f, 0.0f}, 384'000));
}

// The output length must be input count × 16,000 / rate, for example 8,001 × 2 = 16,002 at 8 kHz.
// No input reaches 3 s, so nothing is cut early and the finish makes the only decode.
TEST(LocalMetalStream, ResamplesToSixteenKilohertzAndFinishesWithTheLastSample) {
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
    std::size_t expected;  // 16 kHz samples that reach the section
  };
  for (const Case c : {Case{48'000, 48'000, 16'000}, Case{44'100, 44'100, 16'000}, Case{22'050, 11'025, 8'000},
                       Case{8'000, 8'001, 16'002}, Case{16'000, 12'345, 12'345}}) {
    SCOPED_TRACE(c.rate);
    ScriptedStream s;
    // The last input sample stands out, so the finish's repeats of it can be counted.
    std::vector<float> input(c.samples, 0.25f);
    input.back() = 0.75f;
    s.script->answer = [](std::size_t, std::span<const float> samples) -> Result<std::vector<DecodedSegment>> {
      // The zero padding is taken off first, so only resampled audio is searched. Interpolated
      // values lie between 0.25 and 0.75 and are not counted.
      const auto body = samples.first(samples.size() - kLocalSectionPaddingSamples);
      const auto last = static_cast<std::int64_t>(std::count(body.begin(), body.end(), 0.75f));
      return std::vector<DecodedSegment>{{std::to_string(last), 0, 10}};
    };
    // Two pushes that split the input anywhere give what one would.
    const std::size_t half = c.samples / 2 + 1;
    ASSERT_TRUE(push_recognition_audio(s.stream, std::span(input).first(half), c.rate));
    ASSERT_TRUE(push_recognition_audio(s.stream, std::span(input).subspan(half), c.rate));
    auto result = finish_recognition_stream(std::move(s.stream));
    ASSERT_TRUE(result);
    ASSERT_EQ(s.script->calls.size(), 1u);
    EXPECT_EQ(s.script->calls[0].samples, c.expected + kLocalSectionPaddingSamples);
    EXPECT_FLOAT_EQ(s.script->calls[0].first, 0.25f);
    // The emitted last sample and its repeats up to count × 16,000 / rate.
    const std::size_t expected_last =
        c.expected -
        static_cast<std::size_t>((static_cast<std::uint64_t>(c.samples - 1) * 16'000 + c.rate - 1) / c.rate);
    EXPECT_EQ(result->text, std::to_string(expected_last));
  }
}

// The positions are set by hand, because no test could push enough audio to reach them. The first
// count exceeds 64 bits once multiplied by 16,000. The second product still fits, but it lies only
// 15,615 below the largest value, too close for one more output step at 48 kHz.
TEST(LocalMetalStream, AResamplerPositionThatWouldOverflowFailsThePush) {
  struct Case {
    const char* name;
    std::uint64_t input_count;
    std::uint64_t output_position;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"the input index times 16,000", max / 16'000 + 1, 0},
      {"the next output position", max / 16'000, max / 16'000 * 16'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    // An ordinary push first, so the stream has its rate and the failing push below gets as far as
    // the position arithmetic.
    ASSERT_TRUE(push_recognition_audio(s.stream, std::vector<float>{0.1f}, 48'000));
    s.local().resampler.input_count = c.input_count;
    s.local().resampler.output_position = c.output_position;
    auto pushed = push_recognition_audio(s.stream, std::vector<float>{0.1f}, 48'000);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, "Recognition audio duration overflowed.");
  }
}

// One push can complete several sections: the cut at 57,600 and the one at 115,200 are both
// decoded before the call returns.
TEST(LocalMetalStream, InterimTextIsTheJoinedSegmentsAndNothingIsCommitted) {
  ScriptedStream s;
  ASSERT_TRUE(
      push_recognition_audio(s.stream, joined({speech(3.0), silence_for(0.6), speech(3.0), silence_for(0.6)}), 16'000));
  EXPECT_EQ(update_recognition_stream(s.stream).value(), " section 0  section 1");
  EXPECT_EQ(stream_committed_seconds(s.stream), std::nullopt);
  EXPECT_TRUE(stream_warnings(s.stream).empty());
  reset_recognition_stream(std::move(s.stream));
}

// Zero is what std::thread::hardware_concurrency reports when it cannot tell, and it gets two
// threads rather than none. Known counts pass through up to four.
TEST(WhisperDecodeThreads, UsesTheMachineUpToFourAndTwoWhenUnknown) {
  EXPECT_EQ(whisper_decode_threads(0), 2);
  EXPECT_EQ(whisper_decode_threads(1), 1);
  EXPECT_EQ(whisper_decode_threads(3), 3);
  EXPECT_EQ(whisper_decode_threads(4), 4);
  EXPECT_EQ(whisper_decode_threads(64), 4);
}

// A "qwen_windows" recognizer on the stand-in llama-server, whose answers the test sets.
struct StandInWindows {
  // Declared first, so it is destroyed last and the server side outlives the recognizer that talks
  // to it.
  testing::SpeechServerStandIn stand_in;
  NativeRecognizer recognizer;
  std::atomic<bool> cancel{false};

  StandInWindows() {
    auto server = stand_in.start();
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. After a failed start the recognizer keeps an empty engine.
    EXPECT_TRUE(server) << server.error().message;
    // The recorded Silero failure stands for a missing optional model: windows are judged by the
    // energy rule instead, and the message has to show up in their gate evidence.
    LocalMetalRecognizer local{.sectioning = SectioningMode::qwen_windows,
                               .gate_mode = SpeechGateMode::silero,
                               .silero = {.sectioning_method = "energy",
                                          .silero_failure = "Optional Silero model does not match its pinned size."},
                               .model_id = "qwen3-asr-1.7b-q4-metal"};
    if (server) local.engine = std::move(*server);
    recognizer = std::move(local);
  }
  ~StandInWindows() { drop_recognizer(recognizer); }

  // The session gets the address of this object's flag, so it must not outlive the object.
  LocalMetalSession session() {
    return begin_local_metal_session(std::get<LocalMetalRecognizer>(recognizer), &cancel).value();
  }
};

// Models a window with a pause cut out: the ranges hold 6,000 + 10,000 = 16,000 samples, as many
// as the tone, while the window spans 30,000 samples of the stream. Sample counts and times must
// therefore come from different fields. The steady 1 kHz tone passes the speech gate.
QwenWindow voiced_window(std::uint64_t start) {
  const std::vector<float> tone = sine(16'000, 1'000.0, 0.1);
  return QwenWindow{.source_samples = tone,
                    .gate_samples = tone,
                    .source_sample_ranges = {{start, start + 6'000}, {start + 20'000, start + 30'000}},
                    .boundary = "gap",
                    .start = start,
                    .end = start + 30'000};
}

TEST(LocalMetalWindows, TheDetailsObjectNamesTheWindowTheGateAndTheDecode) {
  StandInWindows windows;
  LocalMetalSession session = windows.session();
  // The spaces around the sentence are there to be trimmed, and the language prefix must end up in
  // its own field and not in the text.
  windows.stand_in.answer("language English<asr_text> we will ship it today ", "stop", 9);
  auto details = decode_window_with_gate_evidence(session, voiced_window(32'000));
  ASSERT_TRUE(details) << details.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : details->items()) keys.push_back(key);
  const std::vector<std::string> leading = {
      "decoded",  "skipped",        "speech_gate_evidence", "samples",      "start_seconds", "end_seconds",
      "boundary", "recovered_tail", "source_sample_ranges", "audio_samples"};
  // Makes sure that the first ten and the last three keys exist without overlapping before
  // iterators are formed from both ends. Keys in between are left open.
  ASSERT_GE(keys.size(), leading.size() + 3);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(leading.size())),
            leading);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"qwen_fragment_guard", "window_id", "text"}));
  EXPECT_EQ(json::write_compact((*details)["source_sample_ranges"]).value(), "[[32000,38000],[52000,62000]]");
  EXPECT_EQ((*details)["samples"], 16'000);
  // Times come from the window's span: 32,000 / 16,000 = 2.0 and 62,000 / 16,000 = 3.875, although
  // only one second of samples was decoded.
  EXPECT_EQ((*details)["start_seconds"], 2.0);
  EXPECT_EQ((*details)["end_seconds"], 3.875);
  EXPECT_EQ((*details)["boundary"], "gap");
  EXPECT_EQ((*details)["detected_language"], "English");
  EXPECT_EQ((*details)["text"], "we will ship it today");
  EXPECT_EQ((*details)["window_id"], 1);
  const json::Record& gate = (*details)["speech_gate_evidence"];
  // The recognizer's mode is silero, yet the evidence names confirmation, the rule by which the
  // window was judged.
  EXPECT_EQ(gate["requested"], "confirmation");
  EXPECT_EQ(gate["reason"], "speech_like_energy");
  EXPECT_EQ(gate["failure"], "Optional Silero model does not match its pinned size.");
  ASSERT_EQ(session.state.segments.size(), 1u);
  // Segments are keyed by window id, which starts at 1.
  const Segment& segment = session.state.segments.at(1);
  EXPECT_EQ(segment.text, "we will ship it today");
  EXPECT_FLOAT_EQ(segment.start_seconds, 2.0f);
  EXPECT_FLOAT_EQ(segment.end_seconds.value(), 3.875f);
  EXPECT_TRUE(segment.complete);
}

TEST(LocalMetalWindows, TheLanguageFilterBlanksAForeignFragmentAmongEnglishWindows) {
  StandInWindows windows;
  LocalMetalSession session = windows.session();
  windows.stand_in.answer("language English<asr_text>we will ship it today", "stop", 9);
  // These three windows build up the English history against which the next one is compared; each
  // must pass the guard with no reason given.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto details = decode_window_with_gate_evidence(session, voiced_window(100'000 * i));
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ((*details)["qwen_fragment_guard"]["reason"], nullptr);
  }
  windows.stand_in.answer("language Spanish<asr_text>Hola amigo", "stop", 4);
  auto details = decode_window_with_gate_evidence(session, voiced_window(300'000));
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ((*details)["text"], "");
  EXPECT_EQ((*details)["qwen_fragment_guard"]["reason"], "short_cross_language_fragment");
  // The guard keeps what it removed, so the details still show the text that was blanked.
  EXPECT_EQ((*details)["qwen_fragment_guard"]["original_text"], "Hola amigo");
  EXPECT_EQ((*details)["window_id"], 4);
  // The blanked window keeps its id and its place in the map with empty text. Joining skips it
  // without leaving a trailing space, while the original text still has the fragment.
  ASSERT_EQ(session.state.segments.size(), 4u);
  EXPECT_EQ(session.state.segments.at(4).text, "");
  EXPECT_EQ(join_segment_text(session.state.segments),
            "we will ship it today we will ship it today we will ship it today");
  EXPECT_EQ(session.state.original_text,
            "we will ship it today we will ship it today we will ship it today Hola amigo");
}

// A vowel-like sound that the denoised gate copy keeps as speech: a 140 Hz fundamental with its
// harmonics, its loudness moving like syllables.
std::vector<float> vowels(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kSecond));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kSecond;
    double x = 0;
    // Harmonics of strength 1/h sum to at most about 2.72, so after the factor 0.05 the samples
    // stay below 0.14, well within the allowed range.
    for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
    // The loudness swings between 0.2 and 1.0 three times a second and never reaches zero, so the
    // sound has syllables but no pause.
    samples[i] = static_cast<float>(0.05 * x * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t)));
  }
  return samples;
}

TEST(LocalMetalWindows, ContinuousSpeechIsCutAtTheHardCapAndTheRestAtTheEnd) {
  StandInWindows windows;
  windows.stand_in.answer("language English<asr_text>ok", "stop", 3);
  NativeStream stream = begin_recognition_stream(windows.recognizer, windows.cancel).value();
  const std::vector<float> audio = vowels(45.0);
  // Chunks of 0.3 s, so the hard cap at 320,000 samples falls inside a push.
  for (std::size_t at = 0; at < audio.size(); at += 4'800) {
    ASSERT_TRUE(push_recognition_audio(
        stream, std::span(audio).subspan(at, std::min<std::size_t>(4'800, audio.size() - at)), 16'000));
    // The first window is decoded while the audio still arrives.
    if (at <= 22 * kSecond && 22 * kSecond < at + 4'800) {
      // Reached once, in the chunk that starts at 350,400 and holds sample 352,000. By then the
      // window ending at 20 s must have been decoded, and the second one is not yet due.
      EXPECT_EQ(update_recognition_stream(stream).value(), "ok");
      EXPECT_EQ(stream_warnings(stream), std::vector<std::string>{std::string(kSectionLimitWarning)});
    }
  }
  auto result = finish_recognition_stream(std::move(stream));
  ASSERT_TRUE(result) << result.error().message;
  // No pause ever closes the speech run: the run in progress is registered at 20 s, and the
  // windows end at the hard cap, then at the end of the stream.
  ASSERT_EQ(result->segments.size(), 3u) << result->text;
  const std::vector<std::pair<float, float>> expected = {{0.0f, 20.0f}, {20.0f, 40.0f}, {40.0f, 45.0f}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The small tolerance allows for a window that does not start or end exactly on the second.
    EXPECT_NEAR(result->segments[i].start_seconds, expected[i].first, 0.05);
    EXPECT_NEAR(result->segments[i].end_seconds.value(), expected[i].second, 0.05);
    EXPECT_EQ(result->segments[i].text, "ok");
  }
  // Two windows end at the cap, but the warning is given once for the stream.
  EXPECT_EQ(result->warnings, std::vector<std::string>{std::string(kSectionLimitWarning)});
}

}  // namespace
}  // namespace murmlet
