// sherpa-onnx 2.0.3 and its ONNX Runtime as this installation carries them, with a random-weight
// Qwen3-ASR model set that the test generates and the real Silero v5 voice-activity model. Every
// call into sherpa-onnx runs in a child process of this binary: on a model it cannot use the
// library may return a null handle, exit the process or abort it.
#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/native_runtimes.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/sherpa_onnx_c_api.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
namespace sherpa = testing::sherpa;

// Exit status by which a child reports a null handle, from the recognizer and the voice-activity
// detector alike. It must differ from 2, which the children return when open_api fails.
constexpr int kNullRecognizer = 3;

// Reads a whole sound file as floats. The buffer has one float per frame while sf_readf_float
// writes one per frame and channel, so the file must be mono. A file that cannot be opened gives
// an empty vector and leaves sample_rate as it was, which is why callers set it to 0 first.
std::vector<float> read_samples(const char* path, int& sample_rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  sample_rate = info.samplerate;
  return samples;
}

// argv: library, model folder, wav, threads, debug (0/1), then option=value pairs for the stream.
// Prints the text and the token count on standard output.
MURMLET_CHILD_ROUTINE(sherpa_qwen3_decode) {
  sherpa::Api api{};
  if (!sherpa::open_api(argv[0], api)) return 2;
  const std::string folder = argv[1];
  // The configuration holds only the c_str() pointers of these strings, so they have to stay alive
  // and unchanged until create_recognizer has returned.
  const std::string conv = folder + "/conv_frontend.onnx", encoder = folder + "/encoder.onnx",
                    decoder = folder + "/decoder.onnx", tokenizer = folder + "/tokenizer";
  sherpa::OfflineRecognizerConfig config;
  // Fields not set below must read as 0 or null, for which the library puts in its defaults:
  // max_total_len is not set here, yet the debug dump checked further down shows it as 512.
  std::memset(&config, 0, sizeof config);
  config.model_config.qwen3_asr.conv_frontend = conv.c_str();
  config.model_config.qwen3_asr.encoder = encoder.c_str();
  config.model_config.qwen3_asr.decoder = decoder.c_str();
  config.model_config.qwen3_asr.tokenizer = tokenizer.c_str();
  config.model_config.num_threads = std::atoi(argv[3]);
  config.model_config.debug = std::atoi(argv[4]);
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  const sherpa::Recognizer* recognizer = api.create_recognizer(&config);
  if (recognizer == nullptr) return kNullRecognizer;
  int sample_rate = 0;
  std::vector<float> samples = read_samples(argv[2], sample_rate);
  const sherpa::Stream* stream = api.create_stream(recognizer);
  // The first five arguments are fixed, so options start at index 5. They are set before the
  // decode call, which is the step that has to see them.
  for (int i = 5; i < argc; ++i) {
    std::string option = argv[i];
    const std::size_t equals = option.find('=');
    // Splits at the first equals sign, so a value may contain more of them: "max_new_tokens=5"
    // becomes the key "max_new_tokens" and the value "5". Each argument needs at least one equals
    // sign.
    api.set_option(stream, option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
  }
  api.accept_waveform(stream, sample_rate, samples.data(), static_cast<std::int32_t>(samples.size()));
  api.decode(recognizer, stream);
  const sherpa::OfflineRecognizerResult* result = api.get_result(stream);
  // decode() in the parent reads exactly this layout, the text on the first line and the count on
  // the second, so nothing else may be printed to standard output before it.
  std::printf("%s\n%d\n", result->text, result->count);
  // Released in the reverse order of creation, so that nothing is destroyed while an object made
  // from it still exists.
  api.destroy_result(result);
  api.destroy_stream(stream);
  api.destroy_recognizer(recognizer);
  return 0;
}

// argv: library, Silero model, wav. Prints each speech segment as "start end" in seconds.
MURMLET_CHILD_ROUTINE(sherpa_silero_segments) {
  sherpa::Api api{};
  if (!sherpa::open_api(argv[0], api)) return 2;
  sherpa::VadModelConfig config;
  std::memset(&config, 0, sizeof config);
  // A window of 512 samples is 32 ms at 16 kHz. The loop that feeds the detector steps by the same
  // 512, so the two have to be changed together.
  config.silero_vad = {.model = argv[1],
                       .threshold = 0.5f,
                       .min_silence_duration = 0.5f,
                       .min_speech_duration = 0.25f,
                       .window_size = 512,
                       .max_speech_duration = 20.f};
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  // The second argument is the length of the detector's audio buffer in seconds.
  const sherpa::Vad* vad = api.create_vad(&config, 30.f);
  if (vad == nullptr) return kNullRecognizer;
  int sample_rate = 0;
  std::vector<float> samples = read_samples(argv[2], sample_rate);
  // Prints and removes every finished segment. Start and length are counted in samples, so a start
  // of 16000 with 8000 samples prints "1.000 1.500". Without the pop the queue would never become
  // empty and the loop would not end.
  auto drain = [&] {
    while (!api.vad_empty(vad)) {
      const sherpa::SpeechSegment* segment = api.vad_front(vad);
      std::printf("%.3f %.3f\n", segment->start / 16000.0, (segment->start + segment->n) / 16000.0);
      api.destroy_segment(segment);
      api.vad_pop(vad);
    }
  };
  // Only full windows are fed, and a shorter rest is left out: 1300 samples give two windows and
  // leave 276 unused.
  for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
    api.vad_accept(vad, samples.data() + at, 512);
    drain();
  }
  // Speech that runs up to the end of the clip has no closing silence, so the flush ends that
  // segment and the second drain prints it.
  api.vad_flush(vad);
  drain();
  api.destroy_vad(vad);
  return 0;
}

// What one decode child left behind. The count stays -1 unless both output lines arrived, which
// keeps a child that died early apart from one that generated no tokens.
struct Decoded {
  testing::ProgramRun run;
  std::string text;
  int count = -1;
};

// Runs sherpa_qwen3_decode in a child of this test binary and parses its output. The routine's own
// argv starts after the --child argument, so the library path is its argv[0] and the options begin
// at its argv[5]. A failed child is not reported here: callers check run.exit_status themselves.
Decoded decode(const fs::path& models, const fs::path& wav, int threads, bool debug = false,
               const std::vector<std::string>& options = {}) {
  const std::string binary = testing::test_binary_path();
  std::vector<std::string> argv = {binary,
                                   "--child=sherpa_qwen3_decode",
                                   platform::installed_native_runtimes()->sherpa_onnx_library.string(),
                                   models.string(),
                                   wav.string(),
                                   std::to_string(threads),
                                   debug ? "1" : "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  Decoded decoded{.run = testing::run_program(binary, argv)};
  std::istringstream lines(decoded.run.standard_output);
  std::string count;
  if (std::getline(lines, decoded.text) && std::getline(lines, count)) {
    // from_chars leaves the count untouched when the line does not start with a number, so it
    // stays -1 then as well.
    std::from_chars(count.data(), count.data() + count.size(), decoded.count);
  }
  return decoded;
}

// A generated model set and a spoken clip in a temporary folder. The folder must be declared
// first, because the two paths are built from it during initialization.
struct Qwen3Set {
  testing::TempDir folder;
  fs::path models = folder / "qwen3";
  fs::path wav = folder / "speech.wav";
  Qwen3Set() {
    testing::run_generator("qwen3_asr_onnx.py", {models.string()});
    testing::write_speech_wav(wav, {"Hello world, this is a short test of speech recognition."}, 0, 3.0);
  }
};

TEST(SherpaOnnxRuntime, DecodesAGeneratedQwen3AsrSetEndToEnd) {
  Qwen3Set set;
  const Decoded one = decode(set.models, set.wav, 1);
  ASSERT_EQ(one.run.exit_status, 0) << one.run.standard_error;
  // 3 s of audio: 25 prompt tokens and 39 audio tokens before the generated ones; the model ends
  // the turn at cache position 100, so 37 tokens of lower-case letters and spaces are generated.
  EXPECT_EQ(one.count, 37);
  ASSERT_FALSE(one.text.empty());
  // islower is undefined for negative values, which a plain char can have, hence the cast.
  for (char c : one.text) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == ' ') << one.text;
  EXPECT_EQ(one.run.standard_error.find("truncated"), std::string::npos) << one.run.standard_error;

  // Greedy search picks the best token without any randomness, so neither a second thread nor a
  // repeated run may change the text.
  const Decoded two_threads = decode(set.models, set.wav, 2);
  EXPECT_EQ(two_threads.text, one.text);
  const Decoded again = decode(set.models, set.wav, 1);
  EXPECT_EQ(again.text, one.text);

  // Stream options reach the decoder.
  const Decoded five = decode(set.models, set.wav, 1, false, {"max_new_tokens=5"});
  ASSERT_EQ(five.run.exit_status, 0) << five.run.standard_error;
  EXPECT_EQ(five.count, 5);
  // Each token depends only on what precedes it, so a lower limit cuts the text short without
  // changing its beginning.
  EXPECT_TRUE(one.text.starts_with(five.text)) << five.text << " / " << one.text;
  // With random weights no particular wording can be expected from the hint, only that the text
  // differs from the run without it.
  const Decoded hinted = decode(set.models, set.wav, 1, false, {"hotwords=user sys"});
  EXPECT_NE(hinted.text, one.text);

  // The declared configuration lands where the library reads it: with debug on it prints the
  // whole parsed configuration, which names our files and its defaults.
  const Decoded dumped = decode(set.models, set.wav, 1, true);
  ASSERT_EQ(dumped.run.exit_status, 0) << dumped.run.standard_error;
  const std::string& log = dumped.run.standard_error;
  EXPECT_NE(log.find((set.models / "conv_frontend.onnx").string()), std::string::npos) << log;
  EXPECT_NE(log.find((set.models / "decoder.onnx").string()), std::string::npos) << log;
  EXPECT_NE(log.find("greedy_search"), std::string::npos) << log;
  EXPECT_NE(log.find("max_total_len=512"), std::string::npos) << log;
  EXPECT_EQ(dumped.text, one.text);
}

TEST(SherpaOnnxRuntime, ItsOwnFailureModesEndOnlyTheChildProcess) {
  Qwen3Set set;
  // A second set whose encoder writes rows of another width than the first set's decoder takes.
  testing::TempDir wide_folder;
  testing::run_generator("qwen3_asr_onnx.py", {(wide_folder / "qwen3").string()}, {{"QWEN_HD", "32"}});
  // Copies the working set and applies one change to the copy, so each case fails for that change
  // alone and the original set stays usable for the others.
  auto variant = [&](const std::string& name, const std::function<void(const fs::path&)>& change) {
    const fs::path copy = set.folder / name;
    fs::copy(set.models, copy, fs::copy_options::recursive);
    change(copy);
    return copy;
  };
  const fs::path no_merges = variant("no-merges", [](const fs::path& m) { fs::remove(m / "tokenizer/merges.txt"); });
  const fs::path garbage = variant("garbage", [](const fs::path& m) { testing::write_file(m / "decoder.onnx", "x"); });
  const fs::path no_asr_text = variant("no-asr-text", [](const fs::path& m) {
    nlohmann::json config = nlohmann::json::parse(testing::read_file(m / "tokenizer/tokenizer_config.json"));
    // The token is a reference into the parsed document, so the assignment changes what
    // config.dump() writes back.
    for (auto& [id, token] : config["added_tokens_decoder"].items()) {
      if (token["content"] == "<asr_text>") token["content"] = "<not_asr_text>";
    }
    testing::write_file(m / "tokenizer/tokenizer_config.json", config.dump());
  });
  // Both files are valid models by themselves, so loading succeeds and the mismatch only shows
  // once the encoder's output reaches the decoder.
  const fs::path mixed = variant("mixed", [&](const fs::path& m) {
    fs::copy_file(wide_folder / "qwen3/encoder.onnx", m / "encoder.onnx", fs::copy_options::overwrite_existing);
  });
  // An exit status of -1 goes with a child ended by a signal, and a signal of 0 with one that
  // exited by itself.
  struct Case {
    const char* name;
    fs::path models;
    int exit_status;
    int signal;
  };
  const Case cases[] = {
      {"a missing tokenizer file gives a null recognizer", no_merges, kNullRecognizer, 0},
      {"a decoder that is no model gives a null recognizer", garbage, kNullRecognizer, 0},
      {"a tokenizer without <asr_text> exits the process", no_asr_text, 255, 0},
      {"an encoder of another width aborts the decode", mixed, -1, SIGABRT},
  };
  for (const Case& c : cases) {
    const Decoded decoded = decode(c.models, set.wav, 1);
    EXPECT_EQ(decoded.run.exit_status, c.exit_status) << c.name << "\n" << decoded.run.standard_error.substr(0, 3000);
    EXPECT_EQ(decoded.run.signal, c.signal) << c.name;
  }
}

// Where a 16 kHz clip is louder than 300 / 32768, in runs split by at least half a second.
std::vector<std::pair<double, double>> loud_runs(const fs::path& wav) {
  int rate = 0;
  const std::vector<float> samples = read_samples(wav.c_str(), rate);
  std::vector<std::pair<double, double>> runs;
  std::optional<std::size_t> start;
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples run from -1 to 1, so they are scaled to the 16-bit range before the comparison with
    // 300.
    if (std::fabs(samples[i]) * 32768 <= 300) continue;
    // 8000 samples are half a second. With a run from 16000 to 20000 and the next loud sample at
    // 30000, the gap of 10000 closes the run as 1.0 to 1.25 s and a new one starts at 30000.
    if (start && i - last > 8000) {
      runs.emplace_back(*start / 16000.0, last / 16000.0);
      start.reset();
    }
    if (!start) start = i;
    last = i;
  }
  // The last run has no later loud sample to close it, so it is added here; a silent clip adds
  // none.
  if (start) runs.emplace_back(*start / 16000.0, last / 16000.0);
  return runs;
}

// The loudness of the clip serves as the reference: the detector must report the same two
// stretches of speech, give or take about a third of a second.
TEST(SherpaOnnxRuntime, SileroFindsBothUtterancesOfASpokenClip) {
  testing::TempDir folder;
  const fs::path wav = folder / "two.wav";
  testing::write_speech_wav(
      wav, {"The quick brown fox jumps over the lazy dog.", "Voice activity detection should find two segments."}, 1.0);
  const auto speech = loud_runs(wav);
  ASSERT_EQ(speech.size(), 2U);
  const std::string binary = testing::test_binary_path();
  auto run = testing::run_program(binary, {binary, "--child=sherpa_silero_segments",
                                           platform::installed_native_runtimes()->sherpa_onnx_library.string(),
                                           testing::silero_vad_model().string(), wav.string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::vector<std::pair<double, double>> segments;
  std::istringstream lines(run.standard_output);
  // Extraction stops at the end of the output or at the first thing that is not a number, so stray
  // text shows up as a wrong segment count below.
  for (double start, end; lines >> start >> end;) segments.emplace_back(start, end);
  ASSERT_EQ(segments.size(), 2U) << run.standard_output;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(segments[i].first, speech[i].first, 0.3) << i;
    EXPECT_NEAR(segments[i].second, speech[i].second, 0.35) << i;
  }
}

}  // namespace
}  // namespace murmlet
