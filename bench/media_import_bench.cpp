// Importing a generated 10-minute stereo 48 kHz AAC file through import_media_file (the checks,
// the record, FFmpeg watched every 40 ms with its error stream drained, the inspection, the
// rename and the finished record), set against the same ffmpeg command line on the same file
// run alone in the same run. import_per_ffmpeg is the import's time over FFmpeg's.
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/runtime.h"
#include "child_timing.h"
#include "features/recording/media_import.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

// Takes the first audio stream and writes it as mono 16 kHz 16-bit PCM WAV. The -y flag matters
// here: every iteration writes to the same output path, and with -nostdin FFmpeg could not ask
// before overwriting it.
std::vector<std::string> conversion_arguments(const fs::path& source, const fs::path& output) {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",    "-protocol_whitelist",
          "file,pipe",    "-i",        source,  "-map",     "0:a:0", "-vn",
          "-ac",          "1",         "-ar",   "16000",    "-c:a",  "pcm_s16le",
          "-f",           "wav",       output};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ImportAgainstFfmpegAlone(benchmark::State& state) {
  testing::TempDir temp;
  const fs::path source = temp / "ten minutes.m4a";
  // Two sine tones of 600 seconds become the left and right channels. This runs before the loop,
  // so making the source costs the measurement nothing. A negative time means failure.
  const double made =
      bench::time_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=600:sample_rate=48000", "-f", "lavfi", "-i",
                                     "sine=frequency=660:duration=600:sample_rate=48000", "-filter_complex",
                                     "[0:a][1:a]amerge=inputs=2", "-c:a", "aac", source.native()});
  if (made < 0) return state.SkipWithError("ffmpeg could not make the source file.");

  const fs::path data = temp / "data";
  // The folder must exist before the loop, as the clean-up there iterates over it and
  // directory_iterator throws on a missing path.
  fs::create_directories(data / "meetings");
  auto runtime = std::make_shared<Runtime>(
      make_data_store(data), initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
  const fs::path alone_output = temp / "alone.wav";

  double import_seconds = 0;
  double ffmpeg_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto imported = import_media_file(*runtime, source.native());
    // Taken before PauseTiming, so the sum holds the import and nothing of the reference run.
    import_seconds += seconds_since(started);
    state.PauseTiming();
    if (!imported) return state.SkipWithError(("The import failed: " + imported.error().message).c_str());
    const double alone = bench::time_program("ffmpeg", conversion_arguments(source, alone_output));
    if (alone < 0) return state.SkipWithError("ffmpeg alone failed.");
    ffmpeg_seconds += alone;
    // Empties the folder, so each import starts without the records and audio of the one before.
    for (const auto& entry : fs::directory_iterator(data / "meetings")) fs::remove_all(entry.path());
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_s"] = import_seconds / iterations;
  state.counters["ffmpeg_s"] = ffmpeg_seconds / iterations;
  // Both sums cover the same iterations, so their ratio equals that of the averages: 6 s of
  // imports over 5 s of FFmpeg gives 1.2.
  state.counters["import_per_ffmpeg"] = import_seconds / ffmpeg_seconds;
}
// Real time is needed because the conversion runs in a child process, whose CPU time is not
// counted for this one.
BENCHMARK(BM_ImportAgainstFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
