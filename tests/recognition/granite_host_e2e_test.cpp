// The WAV transcription host. The Granite path runs the real worker (this build's Murmlet) on the
// fake transcribe library, whose record shows every section it was asked to transcribe; the
// recognizer path runs the real recognition worker on the fake Moonshine library, whose record
// shows every push. The tracks are WAV files the tests write.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/model_folders.h"
#include "models/test_pins_override.h"
#include "recognition/granite_sectioning.h"
#include "recognition/granite_worker.h"
#include "recognition/recognition_stream.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/granite_package.h"
#include "support/moonshine_worker_models.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::WavEncoding;

constexpr std::uint32_t k16k = 16'000;

// A speech-like tone: the speech gate passes every 512-sample block of it, and none of silence.
double tone(std::uint64_t frame, std::uint32_t rate) {
  return 0.4 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(frame) / rate);
}

// A 16 kHz mono track of tone and silence: `pattern` lists the lengths in samples of tone,
// silence, tone, and so on.
void write_bursts(const fs::path& path, const std::vector<std::uint64_t>& pattern) {
  std::uint64_t frames = 0;
  for (std::uint64_t length : pattern) frames += length;
  testing::write_generated_wav_file(path, k16k, 1, frames, [&](std::uint64_t frame, std::uint16_t) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      at += pattern[i];
      if (frame < at) return i % 2 == 0 ? tone(frame, k16k) : 0.0;
    }
    return 0.0;
  });
}

// The real Granite worker with the fake library, and a host that launches it.
class GraniteHost : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv home{"HOME", (temp / "home").c_str()};
  testing::ScopedEnv data{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  testing::GranitePackageFixture package = testing::make_granite_package(temp.path(), FAKE_TRANSCRIBE_LIBRARY);
  testing::ScopedEnv pins{std::string(kTestModelPinsVariable), package.pins_document.c_str()};
  testing::ScopedEnv script_env{"FAKE_TRANSCRIBE_SCRIPT", (temp / "script.txt").c_str()};
  testing::ScopedEnv record_env{"FAKE_TRANSCRIBE_RECORD", (temp / "record.txt").c_str()};
  std::atomic<bool> cancel{false};
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;
  int published = 0;

  void SetUp() override { write_script("text=words\n"); }
  void TearDown() override {
    if (granite) drop_granite_worker(std::move(*granite));
  }

  void write_script(const std::string& lines) {
    testing::write_file(temp / "script.txt", "commit=" + std::string(kGraniteRuntimeCommit) + "\n" + lines);
  }

  WavTranscriptionHost host() {
    return {.models_folder = package.models,
            .publish_app_state = [this] { ++published; },
            .granite_launch = {.executable = MURMLET_BINARY}};
  }

  Result<RecognitionResult> transcribe(const fs::path& wav) {
    return transcribe_wav_file(granite, recognizer, host(), wav, kGraniteModelId, cancel);
  }

  std::vector<std::string> recorded(std::string_view prefix) const {
    std::vector<std::string> rows;
    if (!fs::exists(temp / "record.txt")) return rows;
    std::istringstream lines(testing::read_file(temp / "record.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) rows.push_back(line);
    }
    return rows;
  }
  // The sample count of every section the library was asked to transcribe, in order.
  std::vector<std::size_t> section_lengths() const {
    std::vector<std::size_t> lengths;
    for (const std::string& row : recorded("run ")) {
      const std::size_t at = row.find("samples=") + 8;
      lengths.push_back(std::stoul(row.substr(at, row.find(' ', at) - at)));
    }
    return lengths;
  }
  // The first sample of every section, as the library printed it.
  std::vector<std::string> section_first_samples() const {
    std::vector<std::string> firsts;
    for (const std::string& row : recorded("run ")) firsts.push_back(row.substr(row.find("first=") + 6));
    return firsts;
  }

  GraniteWorker& launched() {
    if (!granite) {
      auto worker = launch_granite_worker(package.models, cancel, {.executable = MURMLET_BINARY});
      EXPECT_TRUE(worker) << worker.error().message;
      granite.emplace(std::move(*worker));
    }
    return *granite;
  }
};

TEST_F(GraniteHost, DigitalSilenceMakesNoRequestAndGivesAnEmptyTranscript) {
  const fs::path wav = temp / "silence.wav";
  testing::write_wav_file(wav, 44'100, 2, WavEncoding::Pcm16, std::vector<double>(2 * 44'100 * 25, 0.0));
  auto audible = wav_has_audible_audio(wav, cancel);
  ASSERT_TRUE(audible) << audible.error().message;
  EXPECT_FALSE(*audible);

  auto result = transcribe(wav);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, RecognitionResult{});
  EXPECT_EQ(recorded("load ").size(), 1u) << "the worker was launched and loaded";
  EXPECT_TRUE(section_lengths().empty());
  EXPECT_EQ(published, 1);
}

TEST_F(GraniteHost, TellsAudibleTracksFromSilentOnes) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<double> samples;
    bool audible;
  };
  std::vector<double> click_at_the_end(2 * 8'000 + 4'000, 0.0);
  click_at_the_end.back() = 0.9;
  const Case cases[] = {
      {"no samples", 16'000, {}, false},
      {"a click in the last part-second", 8'000, click_at_the_end, true},
      {"a faint level", 48'000, std::vector<double>(48'000, 0.00005), false},  // mean power 2.5e-9
      {"a quiet level", 48'000, std::vector<double>(48'000, 0.0002), true},    // mean power 4e-8
  };
  for (const Case& c : cases) {
    const fs::path wav = temp / "a.wav";
    testing::write_wav_file(wav, c.rate, 1, WavEncoding::Float32, c.samples);
    auto audible = wav_has_audible_audio(wav, cancel);
    ASSERT_TRUE(audible) << c.name << ": " << audible.error().message;
    EXPECT_EQ(*audible, c.audible) << c.name;
  }
  cancel = true;
  auto cancelled = wav_has_audible_audio(temp / "a.wav", cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "AI operation cancelled.");
}

TEST_F(GraniteHost, ContinuousSpeechIsCutAtExactlyTwentySeconds) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    WavEncoding encoding;
  };
  // Each track is 25 s long: at 16 kHz one section of 320,000 samples and the last 80,000.
  const Case cases[] = {{"16 kHz mono", 16'000, 1, WavEncoding::Pcm16},
                        {"44.1 kHz stereo", 44'100, 2, WavEncoding::Pcm16},
                        {"48 kHz float", 48'000, 1, WavEncoding::Float32},
                        {"24-bit", 16'000, 1, WavEncoding::Pcm24}};
  pid_t pid = 0;
  for (const Case& c : cases) {
    std::vector<double> samples;
    for (std::uint64_t frame = 0; frame < 25ull * c.rate; ++frame) {
      for (int channel = 0; channel < c.channels; ++channel) samples.push_back(tone(frame, c.rate));
    }
    const fs::path wav = temp / "speech.wav";
    testing::write_wav_file(wav, c.rate, c.channels, c.encoding, samples);
    fs::remove(temp / "record.txt");
    auto result = transcribe(wav);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    if (pid == 0) pid = granite->child.pid;
    EXPECT_EQ(granite->child.pid, pid) << c.name << ": every track goes to the same worker";
    EXPECT_EQ(section_lengths(), (std::vector<std::size_t>{320'000, 80'000})) << c.name;
    EXPECT_EQ(result->text, "words words") << c.name;
    ASSERT_EQ(result->segments.size(), 2u) << c.name;
    EXPECT_EQ(result->segments[0], (Segment{.id = 0, .start_seconds = 0, .end_seconds = 20.0f, .text = "words"}));
    EXPECT_EQ(result->segments[1], (Segment{.id = 1, .start_seconds = 20.0f, .end_seconds = 25.0f, .text = "words"}));
    EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
  }
}

TEST_F(GraniteHost, AClosedSpeechRunCutsOnlyOnceTheSectionHoldsThreeSeconds) {
  // A run closes 16 silent blocks (8,192 samples) after its last speech block. After 77 blocks of
  // tone it closes at 47,616 samples, after 78 blocks at 48,128.
  struct Case {
    std::uint64_t tone_blocks;
    std::vector<std::size_t> sections;
  };
  const Case cases[] = {{77, {77 * 512 + 32'000 + 16'000}}, {78, {48'128, 78 * 512 + 32'000 + 16'000 - 48'128}}};
  for (const Case& c : cases) {
    const fs::path wav = temp / "bursts.wav";
    write_bursts(wav, {c.tone_blocks * 512, 32'000, 16'000});
    fs::remove(temp / "record.txt");
    auto result = transcribe(wav);
    ASSERT_TRUE(result) << c.tone_blocks << ": " << result.error().message;
    EXPECT_EQ(section_lengths(), c.sections) << c.tone_blocks << " blocks of tone";
    EXPECT_EQ(result->segments.size(), c.sections.size());
  }
}

TEST_F(GraniteHost, ASilentSectionBetweenSpeechIsSkipped) {
  // Speech until a pause cuts at 48,128; 40 s of silence are cut twice at 20 s and never sent; the
  // last section is the closing burst with the silence before it.
  const fs::path wav = temp / "gap.wav";
  write_bursts(wav, {78 * 512, 8'192 + 640'000, 16'000});
  auto result = transcribe(wav);
  ASSERT_TRUE(result) << result.error().message;
  const std::size_t total = 78 * 512 + 8'192 + 640'000 + 16'000;
  EXPECT_EQ(section_lengths(), (std::vector<std::size_t>{48'128, total - 48'128 - 640'000}));
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[1].id, 1u) << "skipped sections take no number";
  EXPECT_EQ(result->segments[1].start_seconds, static_cast<float>((48'128 + 640'000) / 16'000.0));
}

TEST_F(GraniteHost, HalvesOnlySectionsLongerThanOneSecondThatTheModelFindsTooLong) {
  // The first two runs answer InputTooLong, every later one a text.
  write_script("text=half\nstatuses=17,17,0\n");
  GraniteWorker& worker = launched();
  std::vector<float> ramp(16'001);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 32'000;

  auto exact = transcribe_granite_section(worker, cancel, std::span(ramp).first(16'000));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message, "Granite input too long for the model context; use a shorter section.");
  EXPECT_FALSE(worker.stopped) << "the worker stays loaded";

  auto split = transcribe_granite_section(worker, cancel, ramp);
  ASSERT_TRUE(split) << split.error().message;
  EXPECT_EQ(*split, "half half");
  EXPECT_EQ(section_lengths(), (std::vector<std::size_t>{16'000, 16'001, 8'000, 8'001}));
  EXPECT_EQ(section_first_samples(), (std::vector<std::string>{"0.000000", "0.000000", "0.000000", "0.250000"}));
}

TEST_F(GraniteHost, AnOverlongTextOrAReadyAnswerStopsTheWorker) {
  // The stand-in worker under the product's name, for answers the real worker never gives.
  const fs::path named = temp / "bin" / "murmlet";
  fs::create_directories(named.parent_path());
  fs::create_symlink(FAKE_GRANITE_WORKER_BINARY, named);
  for (const char* behaviour : {"text-body:70000", "ready-on-transcribe"}) {
    testing::ScopedEnv chosen{"FAKE_GRANITE_BEHAVIOUR", behaviour};
    auto worker = launch_granite_worker(package.models, cancel, {.executable = named});
    ASSERT_TRUE(worker) << behaviour << ": " << worker.error().message;
    auto text = transcribe_granite_section(*worker, cancel, std::vector<float>(20'000, 0.25f));
    ASSERT_FALSE(text) << behaviour;
    EXPECT_EQ(text.error().message, "Granite worker returned invalid transcript text.") << behaviour;
    EXPECT_TRUE(worker->stopped) << behaviour;
    EXPECT_EQ(worker->child.pid, -1) << behaviour;
  }
  auto empty = transcribe_granite_section(launched(), cancel, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Granite requires an audio section between 1 sample and 60 seconds.");
}

TEST_F(GraniteHost, CollectsOnlyTextThatIsNotBlankAndStopsAtTheTranscriptLimit) {
  struct Case {
    const char* name;
    std::string answer;
    std::string transcript_before;
    std::string transcript_after;
    std::size_t segments_after;
    std::string error;
  };
  const std::string near_limit(kGraniteTranscriptMaxBytes - 4, 'a');
  const Case cases[] = {
      {"spaces", "   ", "before", "before", 1, ""},
      {"an ideographic space and a tab", "\xE3\x80\x80\t", "before", "before", 1, ""},
      {"a text, kept untrimmed", " hello ", "before", "before  hello ", 2, ""},
      {"the first text", "hi", "", "hi", 1, ""},
      {"one byte under the limit", "abc", near_limit, near_limit + " abc", 2, ""},
      {"at the limit", "abcd", near_limit, near_limit, 1, "The Granite transcript reached its saved-text limit."},
  };
  for (const Case& c : cases) {
    write_script("text=" + c.answer + "\n");
    granite.reset();
    GraniteWorker& worker = launched();
    GraniteTranscription transcription;
    transcription.transcript = c.transcript_before;
    if (!c.transcript_before.empty()) transcription.segments.push_back(Segment{.text = "before"});
    auto collected =
        collect_granite_transcript(worker, cancel, transcription, std::vector<float>(1'600, 0.25f), 32'000, 33'600);
    EXPECT_EQ(collected ? "" : collected.error().message, c.error) << c.name;
    EXPECT_EQ(transcription.transcript, c.transcript_after) << c.name;
    ASSERT_EQ(transcription.segments.size(), c.segments_after) << c.name;
    if (c.segments_after > (c.transcript_before.empty() ? 0u : 1u)) {
      const Segment& granite_added = transcription.segments.back();
      EXPECT_EQ(granite_added, (Segment{.id = c.segments_after - 1,
                                        .start_seconds = 2.0f,
                                        .end_seconds = 2.1f,
                                        .text = c.answer,
                                        .complete = true}))
          << c.name;
    }
  }
}

TEST_F(GraniteHost, ASecondTrackReusesTheWorkerAndAFailedRequestLeavesItStoppedUntilItIsDropped) {
  write_script("text=words\nstatuses=0,5\n");
  const fs::path wav = temp / "speech.wav";
  write_bursts(wav, {16'000});
  auto first = transcribe(wav);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text, "words");
  const pid_t pid = granite->child.pid;

  auto failed = transcribe(wav);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Granite transcription failed (native status 5).");
  EXPECT_EQ(recorded("load ").size(), 1u);
  EXPECT_EQ(section_lengths().size(), 2u) << "the second track went to the same worker, pid " << pid;
  ASSERT_TRUE(granite) << "the stopped worker stays in the slot";
  EXPECT_TRUE(granite->stopped);

  for (int track = 0; track < 2; ++track) {
    auto later = transcribe(wav);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "Granite worker is no longer running.");
  }
  EXPECT_EQ(section_lengths().size(), 2u) << "a stopped worker is sent nothing";

  drop_granite_worker(std::move(*granite));
  granite.reset();
  auto relaunched = transcribe(wav);
  ASSERT_TRUE(relaunched) << relaunched.error().message;
  EXPECT_EQ(recorded("load ").size(), 2u);
  EXPECT_EQ(published, 5);
}

TEST_F(GraniteHost, ACancelEndsTheTrackWithTheAiCancelText) {
  const fs::path wav = temp / "speech.wav";
  write_bursts(wav, {48'000});
  cancel = true;
  auto before_launch = transcribe(wav);
  ASSERT_FALSE(before_launch);
  EXPECT_EQ(before_launch.error().message, "AI operation cancelled.");
  EXPECT_FALSE(granite) << "a failed launch leaves the slot empty";

  cancel = false;
  launched();
  cancel = true;
  auto while_reading = transcribe(wav);
  ASSERT_FALSE(while_reading);
  EXPECT_EQ(while_reading.error().message, "AI operation cancelled.");
  EXPECT_TRUE(section_lengths().empty());
}

// The reader's refusals, and the partial frame, on both paths and in the audibility test.
TEST_F(GraniteHost, ATrackTheReaderRefusesFailsWithTheReadersTextOnEveryPath) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The Granite worker first: the Moonshine models name their own pins for the workers started
  // while they exist.
  launched();
  testing::MoonshineWorkerModels moonshine(FAKE_MOONSHINE_LIBRARY, "");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const fs::path good = temp / "good.wav";
  testing::write_wav_file(good, 16'000, 2, WavEncoding::Pcm16, std::vector<double>(2 * 1'000, 0.25));
  const std::string whole = testing::read_file(good);
  std::string one_short = whole.substr(0, whole.size() - 2);
  one_short[40] = static_cast<char>((2 * 2 * 1'000 - 2) & 0xFF);  // the data chunk's size, less one sample
  one_short[41] = static_cast<char>((2 * 2 * 1'000 - 2) >> 8);
  one_short[4] = static_cast<char>(static_cast<unsigned char>(one_short[4]) - 2);  // and the RIFF size
  std::string too_long = whole;
  too_long[4] = static_cast<char>(static_cast<unsigned char>(too_long[4]) + 2);
  const Case cases[] = {
      {"one sample short of a stereo frame", one_short, "WAV ends with an incomplete interleaved audio frame."},
      {"a RIFF size past the file", too_long, "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
  };
  for (const Case& c : cases) {
    const fs::path wav = temp / "bad.wav";
    testing::write_file(wav, c.bytes);
    auto audible = wav_has_audible_audio(wav, cancel);
    ASSERT_FALSE(audible) << c.name;
    EXPECT_EQ(audible.error().message, c.error) << c.name;
    auto on_granite = transcribe(wav);
    ASSERT_FALSE(on_granite) << c.name;
    EXPECT_EQ(on_granite.error().message, c.error) << c.name;
    WavTranscriptionHost recognizer_host = host();
    recognizer_host.models_folder = moonshine.root;
    auto on_recognizer =
        transcribe_wav_file(granite, recognizer, recognizer_host, wav, testing::kWorkerMoonshineModel, cancel);
    ASSERT_FALSE(on_recognizer) << c.name;
    EXPECT_EQ(on_recognizer.error().message, c.error) << c.name;
  }
  EXPECT_TRUE(moonshine.added().empty());
  if (recognizer) drop_recognizer(*recognizer);
}

// ---- A one-hour track ------------------------------------------------------------------------

std::uint64_t peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// In a process of its own, so that the peak it reports is this track's: argv[0] the models
// folder, argv[1] the track. Prints the growth of the peak resident memory in KiB and the number
// of segments.
MURMLET_CHILD_ROUTINE(granite_host_one_hour) {
  std::atomic<bool> cancel{false};
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;
  const WavTranscriptionHost host{
      .models_folder = argv[0], .publish_app_state = {}, .granite_launch = {.executable = MURMLET_BINARY}};
  auto worker = launch_granite_worker(host.models_folder, cancel, host.granite_launch);
  if (!worker) {
    std::printf("%s\n", worker.error().message.c_str());
    return 2;
  }
  granite.emplace(std::move(*worker));
  const std::uint64_t before = peak_resident_kib();
  auto result = transcribe_wav_file(granite, recognizer, host, argv[1], kGraniteModelId, cancel);
  const std::uint64_t after = peak_resident_kib();
  if (!result) {
    std::printf("%s\n", result.error().message.c_str());
    return 3;
  }
  std::printf("%llu %zu %.3f\n", static_cast<unsigned long long>(after - before), result->segments.size(),
              result->segments.back().end_seconds.value_or(0));
  drop_granite_worker(std::move(*granite));
  return 0;
}

TEST_F(GraniteHost, AnHourLongTrackKeepsItsMemoryToASecondAndTheSectioner) {
  // 115 MB of 16-bit audio: ten seconds of tone and two of silence, over and over.
  const fs::path wav = temp / "hour.wav";
  std::vector<double> cycle(12 * k16k, 0.0);
  for (std::uint64_t frame = 0; frame < 10 * k16k; ++frame) cycle[frame] = tone(frame, k16k);
  testing::write_generated_wav_file(wav, k16k, 1, 3'600ull * k16k,
                                    [&](std::uint64_t frame, std::uint16_t) { return cycle[frame % cycle.size()]; });
  const std::string binary = testing::test_binary_path();
  std::map<std::string, std::string> environment;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds up to 256 MB of freed memory back from reuse to catch late uses, which
  // the peak would count as this track's; the child runs without that quarantine.
  const char* options = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] =
      std::string(options != nullptr ? options : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
  auto run = testing::run_program(
      binary, {binary, "--child=granite_host_one_hour", package.models.string(), wav.string()}, environment);
  ASSERT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;
  std::istringstream output(run.standard_output);
  std::uint64_t growth_kib = 0;
  std::size_t segments = 0;
  float end_seconds = 0;
  output >> growth_kib >> segments >> end_seconds;
  EXPECT_EQ(segments, 300u) << "one section per burst";
  // The last burst's section ends half a second into its pause; the silence after it is skipped.
  EXPECT_NEAR(end_seconds, 3'598.5, 0.1);
  // A second of audio, two rings of 352,000 samples, a section's copy and its request: some
  // 10 MB. The file is 115 MB.
  EXPECT_LT(growth_kib, 24u * 1024) << "peak resident memory grew by " << growth_kib << " KiB";
}

// ---- The recognizer path ---------------------------------------------------------------------

// The real recognition worker on the fake Moonshine library.
class WavRecognizerPath : public ::testing::Test {
 protected:
  testing::TempDir temp;
  std::atomic<bool> cancel{false};
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;

  void TearDown() override {
    if (recognizer) drop_recognizer(*recognizer);
  }

  Result<RecognitionResult> transcribe(const testing::MoonshineWorkerModels& models, const fs::path& wav) {
    return transcribe_wav_file(granite, recognizer, {.models_folder = models.root}, wav, testing::kWorkerMoonshineModel,
                               cancel);
  }
  WorkerConnection& connection() { return recognizer->connection; }
};

// The fake's record of `count` added samples at `rate`, all equal to `value`.
std::string granite_added(std::size_t count, std::uint32_t rate, float value) {
  std::ostringstream line;
  line << "add " << count << " rate " << rate << " flags 0 first " << value << " last " << value << " min " << value
       << " max " << value;
  return line.str();
}

TEST_F(WavRecognizerPath, PushesOneSecondOfMonoAtATimeAtTheFilesRate) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "line 1 0 0 1.5 1 hello there\n");
  // 2.5 s of stereo float at 44.1 kHz: left 1.5 is clamped to 1, right NaN counts as 0.
  std::vector<double> samples;
  for (int frame = 0; frame < 110'250; ++frame) {
    samples.push_back(1.5);
    samples.push_back(std::nan(""));
  }
  const fs::path wav = temp / "stereo.wav";
  testing::write_wav_file(wav, 44'100, 2, WavEncoding::Float32, samples);
  auto result = transcribe(models, wav);
  ASSERT_TRUE(result) << result.error().message;
  // Every push of 44,100 goes to the worker in frames of at most 16,384; the half second last.
  const std::vector<std::string> second = {granite_added(16'384, 44'100, 0.5f), granite_added(16'384, 44'100, 0.5f),
                                           granite_added(11'332, 44'100, 0.5f)};
  std::vector<std::string> expected = second;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(granite_added(16'384, 44'100, 0.5f));
  expected.push_back(granite_added(5'666, 44'100, 0.5f));
  EXPECT_EQ(models.added(), expected);
  EXPECT_EQ(result->text, "hello there");
  ASSERT_EQ(result->segments.size(), 1u);
  EXPECT_EQ(result->segments[0].text, "hello there");
  EXPECT_EQ(result->segments[0].end_seconds, 1.5f);
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);

  // The next track reuses the loaded recognizer and its worker.
  const pid_t pid = connection().worker->process_id;
  auto again = transcribe(models, wav);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(connection().worker->process_id, pid);
}

TEST_F(WavRecognizerPath, ACancelInTheMiddleResetsTheStream) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The first worker hangs in its third push, until the cancel ends the exchange. (The fake
  // records a push once it has taken it.)
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
  models.write_script("hang_at 3\nfirst_run_marker " + (models.temp / "hung").string() + "\n");
  const fs::path wav = temp / "long.wav";
  write_bursts(wav, {10 * k16k});
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(models.temp / "hung"); }, testing::kProcessWaitBound))
        << "the worker to hang in its third push";
    cancel = true;
  });
  auto cancelled = transcribe(models, wav);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Transcription cancelled.");
  EXPECT_EQ(models.added().size(), 2u);
  EXPECT_FALSE(connection().worker) << "the reset stream took its worker down";

  cancel = false;
  auto next = transcribe(models, wav);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(models.added().size(), 2u + 10u) << "a fresh worker took the whole track";
}

// The bytes this process has read so far, from files, pipes and sockets alike.
std::uint64_t bytes_read_by_this_process() {
  std::istringstream io(testing::read_file("/proc/self/io"));
  for (std::string name; io >> name;) {
    std::uint64_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  return 0;
}

TEST_F(WavRecognizerPath, StopsReadingOnceTheWorkerSessionTakesNoMoreAudio) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // Every worker ends at its second push, so the replay fails too and the session is interrupted.
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "abort_at 2\n");
  const fs::path wav = temp / "long.wav";
  write_bursts(wav, {600 * k16k});  // 19.2 MB
  const std::uint64_t read_before = bytes_read_by_this_process();
  auto result = transcribe(models, wav);
  const std::uint64_t read = bytes_read_by_this_process() - read_before;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(result->warnings, std::vector<std::string>{std::string(kRecognitionInterruptedWarning)});
  // Each of the two workers took one push and ended in the next. Reading stopped there: the
  // process read the first seconds of the track, the replayed frames and the workers' answers.
  // The reaped workers' own reads count too: under AddressSanitizer each reads its process map
  // (some 1.5 MB) and a library twice the usual size as it starts.
  std::uint64_t bound = 4'000'000;
#if defined(__SANITIZE_ADDRESS__)
  bound += 4'000'000;
#endif
  EXPECT_EQ(models.added().size(), 2u);
  EXPECT_LT(read, bound) << "the track is " << fs::file_size(wav) << " bytes";
}

TEST_F(WavRecognizerPath, ACancelBeforeTheTrackReadsNothing) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
  const fs::path wav = temp / "short.wav";
  write_bursts(wav, {k16k});
  cancel = true;
  auto before = transcribe(models, wav);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "Transcription cancelled.");
  EXPECT_TRUE(models.added().empty());
}

}  // namespace
}  // namespace murmlet
