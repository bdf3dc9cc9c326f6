// Our sherpa-onnx binding on the library this installation carries (2.0.3), with the random-weight
// Qwen3-ASR set the tests generate and the real Silero v5 detector. Every call into the library
// runs in a child process of this binary: on a model it cannot use it may return a null handle,
// exit the process or abort it.
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "models/test_pins_override.h"
#include "platform/native_library.h"
#include "platform/native_runtimes.h"
#include "recognition/engines/sherpa_onnx_api.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/engines/sherpa_session.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/sherpa_onnx_c_api.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

constexpr int kLoadFailed = 3;

std::vector<float> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

Result<OptionalSherpaRuntime> bind_carried(const fs::path& root, std::string_view id) {
  auto library = platform::open_native_library(platform::installed_native_runtimes()->sherpa_onnx_library.native());
  if (!library) return fail(platform::format_runtime_load_error(library.error()));
  return bind_optional_sherpa_runtime(std::move(*library), root, id);
}

// argv: model root, wav. Two decodes through our runtime: text, token count and piece count each.
MURMLET_CHILD_ROUTINE(binding_decode) {
  (void)argc;
  auto runtime = bind_carried(argv[0], "qwen3-asr-1.7b");
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
    return kLoadFailed;
  }
  const std::vector<float> samples = read_wav(argv[1]);
  for (int run = 0; run < 2; ++run) {
    auto completion = run_optional_sherpa_recognizer(*runtime, samples);
    if (!completion) {
      std::printf("error %s\n", completion.error().message.c_str());
      continue;
    }
    std::printf("%s\n%d %zu\n", completion->text.c_str(), completion->native_token_count,
                completion->token_pieces ? completion->token_pieces->size() : 0);
  }
  release_optional_sherpa_runtime(*runtime);
  return 0;
}

// argv: model root, wav, max_new_tokens, seed. Our filled configuration with two values changed,
// debug on, created and decoded directly: the library logs what it parsed.
MURMLET_CHILD_ROUTINE(binding_config_dump) {
  (void)argc;
  testing::sherpa::Api api{};
  if (!testing::sherpa::open_api(platform::installed_native_runtimes()->sherpa_onnx_library.c_str(), api)) return 2;
  CStringKeepAlive strings;
  sherpa_onnx::OfflineRecognizerConfig config;
  if (!sherpa_onnx::fill_optional_recognizer_config(strings, argv[0], "qwen3-asr-1.7b", config)) return 2;
  config.model_config.debug = 1;
  config.model_config.qwen3_asr.max_new_tokens = std::atoi(argv[2]);
  config.model_config.qwen3_asr.seed = std::atoi(argv[3]);
  const auto* recognizer = reinterpret_cast<const testing::sherpa::Recognizer*>(api.create_recognizer(&config));
  if (recognizer == nullptr) return kLoadFailed;
  const std::vector<float> samples = read_wav(argv[1]);
  const auto* stream = api.create_stream(recognizer);
  api.accept_waveform(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
  api.decode(recognizer, stream);
  const auto* result = api.get_result(stream);
  std::printf("%s\n%d\n", result->text, result->count);
  api.destroy_result(result);
  api.destroy_stream(stream);
  api.destroy_recognizer(recognizer);
  return 0;
}

// argv: model root, wav, model id. The detector's segments through our Qwen window session without
// a sectioner, every segment decoded at once: "start end" per segment, then the section base.
MURMLET_CHILD_ROUTINE(binding_sections) {
  (void)argc;
  auto runtime = bind_carried(argv[0], argv[2]);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
    return kLoadFailed;
  }
  QwenWindowSession session = begin_qwen_window_session(*runtime, std::nullopt);
  session.sectioner.reset();
  const std::vector<float> samples = read_wav(argv[1]);
  for (std::size_t at = 0; at < samples.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, samples.size() - at);
    session.source_pending.insert(session.source_pending.end(), samples.begin() + at, samples.begin() + at + n);
    if (!push_qwen_window_audio(session, false)) return 4;
  }
  const std::uint64_t base_before_final = session.state.section_base;
  if (!push_qwen_window_audio(session, true)) return 4;
  for (const auto& [id, segment] : session.state.segments) {
    std::printf("%.3f %.3f\n", segment.start_seconds, segment.end_seconds.value_or(-1));
  }
  std::printf("base %llu\n", static_cast<unsigned long long>(base_before_final));
  return 0;
}

using GeneratedInstall = testing::GeneratedQwenAsrInstall;

TEST(SherpaBindingRuntime, DecodesTheGeneratedSetThroughOurCreateAcceptDecodeAndResult) {
  GeneratedInstall install;
  const auto run = install.child("binding_decode", {install.root.string(), install.wav.string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error.substr(0, 3000);
  std::istringstream lines(run.standard_output);
  std::string first, first_counts, second, second_counts;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, first_counts) && std::getline(lines, second) &&
              std::getline(lines, second_counts))
      << run.standard_output;
  // 25 prompt tokens and 39 audio tokens; the model ends the turn at cache position 100.
  EXPECT_EQ(first_counts, "37 37");
  ASSERT_FALSE(first.empty());
  for (char c : first) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == ' ') << first;
  // Every call is a fresh stream: the same audio gives the same text.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second_counts, first_counts);
}

TEST(SherpaBindingRuntime, TheConfigurationWeFillLandsWhereTheLibraryReadsIt) {
  GeneratedInstall install;
  const auto run = install.child("binding_config_dump", {install.root.string(), install.wav.string(), "5", "4242"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error.substr(0, 3000);
  const std::string& log = run.standard_error;
  const fs::path models = optional_model_dir(install.root, "qwen3-asr-1.7b");
  for (const std::string& expected :
       {(models / "conv_frontend.onnx").string(), (models / "encoder.int8.onnx").string(),
        (models / "decoder.int8.onnx").string(), (models / "tokenizer").string(), std::string("max_total_len=512"),
        std::string("max_new_tokens=5"), std::string("seed=4242"), std::string("top_p=0.8"),
        std::string("num_threads=2"), std::string("debug=True"), std::string("provider=\"cpu\""),
        std::string("greedy_search")}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log.substr(0, 4000);
  }
  std::istringstream lines(run.standard_output);
  std::string text, count;
  ASSERT_TRUE(std::getline(lines, text) && std::getline(lines, count));
  EXPECT_EQ(count, "5");
}

// Where a 16 kHz clip is louder than 300 / 32768, in runs split by at least half a second.
std::vector<std::pair<double, double>> loud_runs_of(const fs::path& wav) {
  const std::vector<float> samples = read_wav(wav.string());
  std::vector<std::pair<double, double>> runs;
  std::optional<std::size_t> start;
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) * 32768 <= 300) continue;
    if (start && i - last > 8000) {
      runs.emplace_back(*start / 16000.0, last / 16000.0);
      start.reset();
    }
    if (!start) start = i;
    last = i;
  }
  if (start) runs.emplace_back(*start / 16000.0, last / 16000.0);
  return runs;
}

std::vector<std::pair<double, double>> parse_segments(const std::string& output, std::uint64_t& base) {
  std::vector<std::pair<double, double>> segments;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("base ")) {
      base = std::stoull(line.substr(5));
      continue;
    }
    double start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lf %lf", &start, &end) == 2) segments.emplace_back(start, end);
  }
  return segments;
}

TEST(SherpaBindingRuntime, TheDetectorCutsSegmentsAtThePausesThroughOurSession) {
  GeneratedInstall install;
  const fs::path wav = install.folder / "two.wav";
  testing::write_speech_wav(
      wav, {"The quick brown fox jumps over the lazy dog.", "Voice activity detection should find two segments."}, 1.0);
  const auto speech = loud_runs_of(wav);
  ASSERT_EQ(speech.size(), 2u);
  const auto run = install.child("binding_sections", {install.root.string(), wav.string(), "qwen3-asr-1.7b"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error.substr(0, 3000);
  std::uint64_t base = 1;
  const auto segments = parse_segments(run.standard_output, base);
  ASSERT_EQ(segments.size(), 2u) << run.standard_output;
  const double clip_seconds = static_cast<double>(read_wav(wav.string()).size()) / 16000.0;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(segments[i].first, speech[i].first, 0.3) << run.standard_output;
  EXPECT_NEAR(segments[0].second, speech[0].second, 0.3) << run.standard_output;
  // The second utterance is open at the end of the clip: the final, zero-padded frame and the
  // flush close it there.
  EXPECT_GE(segments[1].second, speech[1].second) << run.standard_output;
  EXPECT_LE(segments[1].second, clip_seconds + 512.0 / 16000.0 + 0.001) << run.standard_output;
  EXPECT_EQ(base, 0u);
}

TEST(SherpaBindingRuntime, TwentyOneSecondsOfSpeechEndInAForcedSection) {
  GeneratedInstall install;
  const fs::path wav = install.folder / "long.wav";
  // One sentence without a stop, spoken slowly: no pause of half a second for 21 s.
  std::string words;
  for (int i = 0; i < 4; ++i) {
    words +=
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
        "seventeen eighteen nineteen twenty ";
  }
  testing::write_speech_wav(wav, {words}, 0, 21.0);
  const auto run = install.child("binding_sections", {install.root.string(), wav.string(), "qwen3-asr-1.7b"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error.substr(0, 3000);
  std::uint64_t base = 0;
  const auto segments = parse_segments(run.standard_output, base);
  EXPECT_EQ(base, 320'000u) << run.standard_output;
  ASSERT_FALSE(segments.empty()) << run.standard_output;
}

// The detector model the factory pins has the x, h, c schema, not Silero v5's input, state, sr.
// sherpa-onnx 2.0.3 neither refuses it nor ends the process: it loads it and runs it, and the
// segments follow what the model answers (here the generated model's energy probability).
TEST(SherpaBindingRuntime, ThePinnedDetectorSchemaLoadsAndRuns) {
  testing::TempDir models;
  const fs::path pinned_schema = models / "silero_vad.onnx";
  testing::run_generator("silero_vad_onnx.py", {pinned_schema.string()});
  GeneratedInstall install(pinned_schema);
  const auto decoded = install.child("binding_decode", {install.root.string(), install.wav.string()});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.standard_error.substr(0, 2000);
  const auto sections =
      install.child("binding_sections", {install.root.string(), install.wav.string(), "qwen3-asr-1.7b"});
  ASSERT_EQ(sections.exit_status, 0) << sections.standard_error.substr(0, 2000);
  std::uint64_t base = 1;
  EXPECT_FALSE(parse_segments(sections.standard_output, base).empty()) << sections.standard_output;
}

using WorkerInstall = testing::QwenAsrWorkerInstall;

TEST(SherpaBindingRuntime, TheRecognitionWorkerServesAStreamOnTheOptionalRuntime) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerInstall install;
  std::atomic<bool> cancel{false};
  auto recognizer = load_recognizer(install.root, "qwen3-asr-1.7b", cancel);
  ASSERT_TRUE(recognizer) << recognizer.error().message;
  const fs::path wav = install.folder / "two.wav";
  testing::write_speech_wav(
      wav, {"The quick brown fox jumps over the lazy dog.", "Voice activity detection should find two segments."}, 1.0);
  const std::vector<float> samples = read_wav(wav.string());
  auto stream = begin_recognition_stream(*recognizer, cancel);
  ASSERT_TRUE(stream) << stream.error().message;
  for (std::size_t at = 0; at < samples.size(); at += 8000) {
    const std::size_t n = std::min<std::size_t>(8000, samples.size() - at);
    ASSERT_TRUE(push_recognition_audio(*stream, std::span(samples).subspan(at, n), 16'000));
  }
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result) << result.error().message;
  // Qwen3-ASR decodes the planner's windows: whatever the random model says, each window is a
  // segment and the text is theirs.
  EXPECT_FALSE(result->segments.empty());
  EXPECT_FALSE(result->text.empty());
  drop_recognizer(*recognizer);
}

TEST(SherpaBindingRuntime, AnExitInsideTheLibraryIsAReportedLoadFailure) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // A tokenizer without <asr_text>: the library ends the worker while it creates the recognizer.
  WorkerInstall install([](const fs::path& models) {
    nlohmann::json config = nlohmann::json::parse(testing::read_file(models / "tokenizer/tokenizer_config.json"));
    for (auto& [id, token] : config["added_tokens_decoder"].items()) {
      if (token["content"] == "<asr_text>") token["content"] = "<not_asr_text>";
    }
    testing::write_file(models / "tokenizer/tokenizer_config.json", config.dump());
  });
  std::atomic<bool> cancel{false};
  auto recognizer = load_recognizer(install.root, "qwen3-asr-1.7b", cancel);
  ASSERT_FALSE(recognizer);
  // The worker is gone before it answers Load, on both attempts.
  EXPECT_EQ(recognizer.error().message, "Recognition worker disconnected.");
}

}  // namespace
}  // namespace murmlet
