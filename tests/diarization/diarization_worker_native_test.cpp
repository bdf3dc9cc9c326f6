/*
 * Runs the speaker-labeling worker from WAV file to result, mostly as a child process of the real
 * binary and in places by calling run_diarization_worker directly. The helpers synthesize tones,
 * write them as WAV, generate a small model whose slots answer to those tones, and read the JSON
 * turns back. Around that path the tests check the constants archive, the error file left by a
 * failed run, a refused runtime library, a kill in the middle of a run, and peak memory. Direct
 * calls share one limit: the runtime can be initialized only once per process.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numbers>

#include "diarization/constants.h"
#include "diarization/worker.h"
#include "models/diarization_model.h"
#include "platform/native_runtimes.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A 16-bit PCM WAV file with `samples` interleaved over `channels`, as written, so that an odd
// count of stereo samples can be made.
void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint16_t channels = 1,
               std::uint32_t rate = 16'000) {
  std::string data;
  data.reserve(samples.size() * 2);
  for (float sample : samples) {
    // Clamping first keeps the product within 16 bits, as ±1.0 becomes ±32,767. A tone's peak of
    // 0.5 gives 16,383.5, which lround takes away from zero to 16,384, stored as 00 40.
    const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32'767.0f));
    data += static_cast<char>(value & 0xff);
    data += static_cast<char>((value >> 8) & 0xff);
  }
  // Each char() keeps only the lowest byte, so the shifts write little-endian fields whatever the
  // host's byte order.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own eight leading bytes: 4 for WAVE, 24 for the fmt chunk and 8
  // for the data chunk's head make 36, plus the samples. Format 1 is PCM, and mono at 16 kHz gives
  // 32,000 bytes per second.
  std::string bytes = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) +
                      u16(channels) + u32(rate) + u32(rate * channels * 2) + u16(channels * 2) + u16(16) + "data" +
                      u32(static_cast<std::uint32_t>(data.size())) + data;
  testing::write_file(path, bytes);
}

// Tones of `seconds` each at 16 kHz: 400 Hz drives the generated model's slot 0, 3,000 Hz slot 1.
std::vector<float> tones(const std::vector<std::pair<double, double>>& parts) {
  std::vector<float> samples;
  for (auto [frequency, seconds] : parts) {
    // The count is cut to whole samples, and `i` starts again at 0 for each part, so every tone
    // begins at phase zero.
    const auto count = static_cast<std::size_t>(seconds * 16'000);
    for (std::size_t i = 0; i < count; ++i) {
      samples.push_back(frequency == 0 ? 0.0f
                                       : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency *
                                                                           static_cast<double>(i) / 16'000.0)));
    }
  }
  return samples;
}

// A models folder holding the generated model (its graphs broken as `broken` says).
fs::path install_generated_model(const fs::path& work, const std::string& broken = "") {
  const fs::path models = work / "models";
  const fs::path folder = diarization_model_dir(models);
  std::vector<std::string> arguments = {"graphs", folder.string()};
  // The argument is left out altogether for a sound model, not passed as an empty string.
  if (!broken.empty()) arguments.push_back(broken);
  testing::run_generator("diarization_model.py", arguments);
  testing::run_generator("diarization_model.py", {"constants", (work / "constants").string()});
  // The generator writes many variants of the archive, and only the plain one is installed.
  // copy_file makes no folders, so the graphs, which are written into `folder`, have to come
  // first.
  fs::copy_file(work / "constants" / "savez" / "constants.npz", folder / "constants.npz");
  return models;
}

testing::ProgramRun run_worker(const fs::path& models, const fs::path& audio, const fs::path& output) {
  // The path appears twice because the first list entry is the child's argv[0].
  return testing::run_program(
      MURMLET_BINARY, {MURMLET_BINARY, "--diarization-worker", models.string(), audio.string(), output.string()});
}

std::vector<SpeakerTurn> turns_in(const fs::path& file) {
  // at() throws on a missing key, so a malformed result fails the test instead of giving default
  // values.
  const auto parsed = nlohmann::json::parse(testing::read_file(file));
  EXPECT_EQ(parsed.at("version"), 1);
  std::vector<SpeakerTurn> turns;
  for (const auto& turn : parsed.at("turns")) {
    turns.push_back(
        {turn.at("start").get<double>(), turn.at("end").get<double>(), turn.at("speaker").get<std::uint32_t>()});
  }
  return turns;
}

TEST(DiarizationConstantsArchive, ReadsOnlyThePinnedConstantsStoredAsNumpyWritesThem) {
  TempDir work;
  testing::run_generator("diarization_model.py", {"constants", work.path().string()});
  struct Case {
    const char* folder;
    // Compared in full with the error message, so a change of wording in the reader has to be made
    // here too.
    std::string failure;  // empty: read, with the derived values
  };
  const std::string npy = "Invalid or unsupported diarization .npy constant.";
  const std::string entry = "Unexpected diarization constants ZIP entry.";
  // The boost_next value is one double step above 0.05, and both round to the same float. It can
  // be refused only if the comparison is made before the value is narrowed.
  const Case cases[] = {
      {"savez", ""},
      {"shape_spaced", ""},
      {"double_quotes", ""},
      {"version_2", ""},
      {"header_4096", ""},
      {"compressed", entry},
      {"sixteen", "Unexpected number of diarization constants."},
      {"renamed", "Missing diarization constant fifo_length."},
      {"chunk_341", "Unexpected diarization constant chunk_length: 341."},
      {"boost_next", "Unexpected diarization constant latest_frames_score_boost: 0.05000000000000001."},
      {"shape_no_comma", npy},
      {"fortran_true", npy},
      {"short", npy},
      {"nan", "Unexpected diarization constants or non-finite silence embeddings."},
      {"minor_1", npy},
      {"header_4097", npy},
      {"oversize_entry", entry},
      {"oversize_archive", "Diarization constants archive is too large."},
      {"duplicate", "Duplicate diarization constant."},
      {"crc", "CRC error"},
      {"absent", "Cannot open diarization constants: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto constants = read_diarization_constants(work / c.folder);
    if (!c.failure.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failing one are not run.
      ASSERT_FALSE(constants.has_value());
      EXPECT_EQ(constants.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(constants.has_value()) << constants.error().message;
    EXPECT_EQ(constants->chunk_length, 340);
    EXPECT_EQ(constants->speaker_cache_length, 264);
    EXPECT_EQ(constants->prediction_score_threshold, 0.25f);
    EXPECT_EQ(constants->latest_frames_score_boost, 0.05f);
    // 264 cache places over 8 speakers are 33 each, and one silence frame apiece leaves 32. The
    // three counts below are a half, three quarters and one and a half times that.
    EXPECT_EQ(constants->speaker_cache_length_per_speaker, 32);
    EXPECT_EQ(constants->min_positive_scores, 16);
    EXPECT_EQ(constants->strong_boost_count, 24);
    EXPECT_EQ(constants->weak_boost_count, 48);
    EXPECT_FLOAT_EQ(constants->silence_embeds[1], std::sin(1.0f) * 0.01f);
  }
}

TEST(DiarizationWorkerProcess, LabelsAlternatingTonesAsTwoSpeakers) {
  TempDir work;
  const fs::path models = install_generated_model(work.path());
  write_wav(work / "tones.wav", tones({{400, 3}, {3000, 3}, {400, 3}}));
  const testing::ProgramRun run = run_worker(models, work / "tones.wav", work / "out.json");
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  const std::vector<SpeakerTurn> turns = turns_in(work / "out.json");
  ASSERT_EQ(turns.size(), 3u) << testing::read_file(work / "out.json");
  // The third tone must get speaker 0 again, not a new number, so the label has to survive the
  // three seconds of the other speaker.
  const std::uint32_t speakers[] = {0, 1, 0};
  const double starts[] = {0.0, 3.0, 6.0};
  // Nine seconds are 144,000 samples, or 901 rows of 10 ms, which puts the last end at 9.01.
  const double ends[] = {3.0, 6.0, 9.01};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(turns[i].speaker, speakers[i]) << i;
    // An encoder frame covers eight rows, 80 ms, so the tolerance lets a boundary fall one frame
    // off.
    EXPECT_NEAR(turns[i].start_seconds, starts[i], 0.1) << i;
    EXPECT_NEAR(turns[i].end_seconds, ends[i], 0.1) << i;
  }
  EXPECT_EQ(turns.back().end_seconds, 9.01);  // the last run closes at the number of rows

  // The same pipeline in this process gives the same turns.
  auto here = run_diarization_worker(models, work / "tones.wav");
  // This needs a test process in which no earlier call has initialized the runtime.
  ASSERT_TRUE(here.has_value()) << here.error().message;
  ASSERT_EQ(here->size(), turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Exact equality also shows that the times come through the JSON text without losing a bit.
    EXPECT_EQ((*here)[i].start_seconds, turns[i].start_seconds);
    EXPECT_EQ((*here)[i].end_seconds, turns[i].end_seconds);
    EXPECT_EQ((*here)[i].speaker, turns[i].speaker);
  }
  // The runtime's environment is made once per process.
  auto again = run_diarization_worker(models, work / "tones.wav");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Speaker-labeling runtime was already initialized in this process.");
}

TEST(DiarizationWorkerProcess, FailsWithTheErrorFileAndNoResult) {
  struct Case {
    const char* what;
    // Empty means a sound model, with the fault in the audio instead.
    std::string broken;
    std::string failure;
  };
  const Case cases[] = {
      {"output renamed", "renamed", "Diarization preprocessor did not return log_mel."},
      {"a frame missing", "frames", "Unexpected diarization log-mel output."},
      {"NaN in logits", "nan", "Unexpected diarization graph output."},
      {"embeds too narrow", "width", "Unexpected diarization graph output."},
      {"stereo with an odd sample count", "", "WAV ends with an incomplete interleaved audio frame."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that a file left by one cannot satisfy or fail the next.
    TempDir work;
    const fs::path models = install_generated_model(work.path(), c.broken);
    if (c.broken.empty()) {
      // Two channels split 16,001 samples into 8,000 whole frames and one sample over.
      write_wav(work / "audio.wav", std::vector<float>(16'001, 0.25f), 2);
    } else {
      write_wav(work / "audio.wav", tones({{400, 1}}));
    }
    const testing::ProgramRun run = run_worker(models, work / "audio.wav", work / "out.json");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_FALSE(fs::exists(work / "out.json"));
    // The message goes beside the requested output with the extension changed, and holds nothing
    // else, not even a line feed.
    EXPECT_EQ(testing::read_file(work / "out.error"), c.failure);
  }
}

TEST(DiarizationWorkerProcess, CutsALongErrorTo2048Characters) {
  TempDir work;
  // A models folder deep enough that the runtime's message naming the unreadable graph is long.
  fs::path deep = work.path();
  // Twelve names of 200 characters with their separators add 2,412 characters, past the 2,048
  // limit, while each name stays under the usual 255 bytes and the path under Linux's 4,096.
  for (int i = 0; i < 12; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  const fs::path models = install_generated_model(deep);
  // Written after the install, so that it replaces the good graph.
  testing::write_file(diarization_model_dir(models) / "preprocessor_core.onnx", "not a graph");
  write_wav(work / "audio.wav", tones({{400, 1}}));
  const testing::ProgramRun run = run_worker(models, work / "audio.wav", work / "out.json");
  EXPECT_EQ(run.exit_status, 1);
  const std::string error = testing::read_file(work / "out.error");
  EXPECT_TRUE(error.starts_with("Cannot load diarization graph preprocessor_core.onnx: ")) << error.substr(0, 200);
  // The start of the message is kept and the tail is cut. size() counts bytes, which equals
  // characters for this ASCII path.
  EXPECT_EQ(error.size(), 2048u);
}

TEST(DiarizationWorkerProcess, RefusesALibraryThatIsNotOnnxRuntime) {
  TempDir work;
  const fs::path models = install_generated_model(work.path());
  write_wav(work / "audio.wav", tones({{400, 1}}));
  platform::NativeRuntimes runtimes = *platform::installed_native_runtimes();
  runtimes.onnx_runtime_library = FAKE_CONSTRUCTOR_MARKER_LIBRARY;
  auto previous = platform::replace_installed_native_runtimes(runtimes);
  auto result = run_diarization_worker(models, work / "audio.wav");
  // Restored before any ASSERT, since a failing one returns at once and would leave the
  // replacement in place for later tests.
  platform::restore_installed_native_runtimes(previous);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("Cannot load speaker-labeling runtime: ")) << result.error().message;

  // A path that does not exist gets its own message, apart from that of a file which exists but
  // cannot serve as the runtime.
  runtimes.onnx_runtime_library = work / "absent" / "libonnxruntime.so";
  previous = platform::replace_installed_native_runtimes(runtimes);
  result = run_diarization_worker(models, work / "audio.wav");
  platform::restore_installed_native_runtimes(previous);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Speaker labeling requires the installed ONNX Runtime.");
}

TEST(DiarizationWorkerProcess, LeavesNoResultWhenKilledMidRun) {
  TempDir work;
  const fs::path models = install_generated_model(work.path());
  write_wav(work / "long.wav", tones({{400, 300}, {3000, 300}}));
  const std::string binary = MURMLET_BINARY;
  const std::vector<std::string> arguments = {binary, "--diarization-worker", models.string(),
                                              (work / "long.wav").string(), (work / "out.json").string()};
  // Forked by hand because the test needs the process id while the worker is still running;
  // run_worker comes back only with a finished run.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<char*> argv;
    // execv takes non-const pointers but does not change the strings. They point into `arguments`,
    // which was built before the fork.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // Mid-run: the runtime library is loaded, and the ten minutes of audio are still ahead.
  const bool running = testing::eventually(
      [&] {
        std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
          if (line.find("libonnxruntime") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::minutes(2));
  // SIGKILL cannot be caught, so the worker gets no chance to clean up. The child is killed and
  // reaped before `running` is checked, so a failed wait leaves no process behind.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(running) << "the worker never loaded ONNX Runtime";
  // False if the worker had already finished by itself, in which case the kill proved nothing.
  EXPECT_TRUE(WIFSIGNALED(status));
  // The full listing also rules out an error file or a half-written temporary. The constants and
  // models folders come from install_generated_model.
  EXPECT_EQ(testing::names_in(work.path()), (std::vector<std::string>{"constants", "long.wav", "models"}));
}

// Peak memory of the worker on `seconds` of alternating tones, in bytes.
long worker_peak_bytes(const TempDir& work, const fs::path& models, double seconds) {
  // The length is part of the name, so the two recordings do not overwrite each other, while
  // out.json is shared and holds the latest run's turns.
  const fs::path audio = work / ("audio-" + std::to_string(int(seconds)) + ".wav");
  write_wav(audio, tones({{400, seconds / 2}, {3000, seconds / 2}}));
  const std::string binary = MURMLET_BINARY;
  const std::vector<std::string> arguments = {binary, "--diarization-worker", models.string(), audio.string(),
                                              (work / "out.json").string()};
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child; a total over all children would carry the largest
  // earlier peak into later measurements. A failed run gives -1, which the caller's check for a
  // positive peak catches.
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux gives ru_maxrss in kilobytes.
  return usage.ru_maxrss * 1024;
}

TEST(DiarizationWorkerProcess, HoldsLittleMoreThanTheSignalOnALongRecording) {
  TempDir work;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds up to 256 MB of freed memory back from reuse to catch late uses, which
  // the peak would count as the recording's; the workers run without that quarantine.
  const char* options = std::getenv("ASAN_OPTIONS");
  // Appended to what the variable already holds, so the other options stay in force.
  const std::string without_quarantine =
      std::string(options != nullptr ? options : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  // Declared at the test's own scope, so it lasts for both workers, which inherit the environment
  // through fork and execv.
  testing::ScopedEnv quarantine("ASAN_OPTIONS", without_quarantine.c_str());
#endif
  const fs::path models = install_generated_model(work.path());
  const long short_peak = worker_peak_bytes(work, models, 30);
  // The long run goes second, because the turns read at the end come from the out.json it leaves.
  const long long_peak = worker_peak_bytes(work, models, 600);
  ASSERT_GT(short_peak, 0);
  ASSERT_GT(long_peak, 0);
  // Ten minutes against thirty seconds add 570 s of 16 kHz floats (36.5 MB) and a byte per 10 ms;
  // the chunks, the cache and the FIFO stay the same size.
  const long added_signal = 570L * 16'000 * 4;
  // The difference cancels what both runs need, such as the runtime and the graphs. The bound is
  // 72,960,000 bytes, so holding a second whole copy of the added signal would already break it.
  EXPECT_LT(long_peak - short_peak, 2 * added_signal) << short_peak << " then " << long_peak;
  const auto turns = turns_in(work / "out.json");
  ASSERT_FALSE(turns.empty());
  // Each tone lasts five minutes, many chunks of 27.2 seconds, so the labels must hold while the
  // cache is refilled again and again.
  EXPECT_EQ(turns.front().speaker, 0u);
  EXPECT_EQ(turns.back().speaker, 1u);
}

}  // namespace
}  // namespace murmlet
