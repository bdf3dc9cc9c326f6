// The diarization worker end to end against the bare runtime, on ten minutes of generated audio
// (alternating tones) with the generated graphs: the whole worker process (this build's
// Murmlet: constants, audio, both graphs chunk by chunk, turns, out.json), against the same
// ONNX Runtime sessions run here, in this process, on the inputs the worker's pipeline gave them,
// captured in a first pass. The ratio is the worker's own overhead over its graph runs; the
// real-time factor is the worker's time over the audio's length.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "diarization/constants.h"
#include "diarization/pipeline.h"
#include "diarization/worker.h"
#include "models/diarization_model.h"
#include "models/text_models.h"
#include "platform/onnx_runtime.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600;

// The samples are 16-bit mono at 16,000 a second, so ten minutes give 9,600,000 samples and
// 19,200,000 bytes, which fit the 32-bit size fields of the header.
void write_tones_wav(const fs::path& path) {
  const auto count = static_cast<std::size_t>(kAudioSeconds * 16'000);
  std::string data(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const double second = static_cast<double>(i) / 16'000.0;
    // The whole number of 20-second spans picks the tone: at second 25, 25 / 20 is cut to 1, which
    // is odd, so 3000 Hz. Both tones complete whole cycles in 20 seconds, so the wave has no jump
    // where they change.
    const double frequency = static_cast<int>(second / 20) % 2 == 0 ? 400 : 3000;  // 20-second turns
    const auto value = static_cast<std::int16_t>(16'000 * std::sin(2 * std::numbers::pi * frequency * second));
    // WAV samples are stored low byte first, whatever the byte order of the machine; a value of -2
    // becomes fe ff.
    data[2 * i] = static_cast<char>(value & 0xff);
    data[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's head make the 36 added to the samples. The byte rate of 32,000 is 16,000
  // samples of 2 bytes.
  const std::string header = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) +
                             u16(1) + u16(1) + u32(16'000) + u32(32'000) + u16(2) + u16(16) + "data" +
                             u32(static_cast<std::uint32_t>(data.size()));
  testing::write_file(path, header + data);
}

// Holds its own copies of one model call's inputs, because the pipeline hands them over as spans,
// and the timed replay needs them after that call has ended.
struct CapturedModelRun {
  std::vector<float> chunk_mel;
  std::int64_t mel_length = 0;
  std::vector<float> context;
  std::int64_t context_frames = 0;
};

int run() {
  testing::TempDir work;
  const fs::path models = work / "models";
  const fs::path folder = diarization_model_dir(models);
  // The graphs are generated straight into the model folder, the constants into a side folder from
  // which only constants.npz is taken.
  for (const char* what : {"graphs", "constants"}) {
    const fs::path out = std::string(what) == "graphs" ? folder : work / "constants";
    if (bench::run_program({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/diarization_model.py", what, out.string()}) !=
        0) {
      std::fprintf(stderr, "The model generator failed.\n");
      return 1;
    }
  }
  fs::copy_file(work / "constants" / "savez" / "constants.npz", folder / "constants.npz");
  const fs::path audio = work / "tones.wav";
  write_tones_wav(audio);

  // The worker process.
  const auto worker_start = Clock::now();
  // The time runs from before the launch until the process has ended, so it includes start-up and
  // loading, while the bare figure further down starts with its sessions already created.
  const int status = bench::run_program(
      {MURMLET_BINARY, "--diarization-worker", models.string(), audio.string(), (work / "out.json").string()});
  const double worker_seconds = std::chrono::duration<double>(Clock::now() - worker_start).count();
  if (status != 0) {
    std::fprintf(stderr, "The worker failed: %s\n", testing::read_file(work / "out.error").c_str());
    return 1;
  }

  // The same sessions here, first through the pipeline to capture the graphs' inputs.
  auto builder = platform::open_onnx_runtime_environment(onnx_runtime_library_path(models, WaitForDigest::Yes));
  if (!builder || !platform::commit_onnx_runtime_environment(*builder)) return 1;
  // Half the hardware threads, kept between 1 and 8: 10 give 5, 32 give 8. The lower bound also
  // covers a reported count of 0 or 1, where the halving gives 0.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
  const platform::OnnxSessionSettings settings{.discard_log = true, .intra_op_threads = threads};
  auto preprocessor = platform::create_onnx_session(folder / "preprocessor_core.onnx", settings);
  auto model = platform::create_onnx_session(folder / "model.int8.onnx", settings);
  if (!preprocessor || !model) return 1;
  const std::vector<std::string> mel_outputs = {"log_mel"};
  const std::vector<std::string> model_outputs = {"logits", "embeds"};
  auto preprocess_once = [&](std::span<const float> window) {
    const platform::OnnxFloatInput input{
        .name = "preemphasized", .shape = {1, static_cast<std::int64_t>(window.size())}, .values = window};
    return platform::run_onnx_session(*preprocessor, std::span(&input, 1), {}, mel_outputs);
  };
  // The tensors are views into `captured`, down to the two single-element lengths, so it must stay
  // alive and unmoved until the run returns. The frame count comes from the data at 128 values a
  // frame: 12,800 values make 100 frames.
  auto model_once = [&](const CapturedModelRun& captured) {
    const platform::OnnxFloatInput floats[] = {
        {.name = "chunk_mel",
         .shape = {1, static_cast<std::int64_t>(captured.chunk_mel.size() / 128), 128},
         .values = captured.chunk_mel},
        {.name = "context_embeds", .shape = {1, captured.context_frames, 512}, .values = captured.context}};
    const platform::OnnxInt64Input integers[] = {
        {.name = "chunk_mel_length", .shape = {1}, .values = std::span(&captured.mel_length, 1)},
        {.name = "context_length", .shape = {1}, .values = std::span(&captured.context_frames, 1)}};
    return platform::run_onnx_session(*model, floats, integers, model_outputs);
  };
  // `outputs` is gone once this returns, so the run takes `outputs.values` along in its holder
  // beside the tensors.
  auto as_run = [](platform::OnnxRunOutputs outputs) {
    DiarizationGraphRun run;
    for (const platform::OnnxOutput& output : outputs.outputs) {
      run.outputs.emplace_back(output.name,
                               DiarizationTensor{.float32 = true, .shape = output.shape, .values = output.values});
    }
    run.holder = outputs.values;
    return run;
  };
  // Both graph callbacks append here by reference, so these lists must outlive the pipeline run.
  std::vector<std::vector<float>> windows;
  std::vector<CapturedModelRun> model_runs;
  DiarizationGraphs graphs;
  graphs.preprocess = [&](std::span<const float> window) -> Result<DiarizationGraphRun> {
    windows.emplace_back(window.begin(), window.end());
    auto ran = preprocess_once(window);
    if (!ran) return fail(ran.error().text);
    return as_run(std::move(*ran));
  };
  graphs.model = [&](std::span<const float> mel, std::int64_t mel_length, std::span<const float> context,
                     std::int64_t context_frames) -> Result<DiarizationGraphRun> {
    // The model runs on the stored copy, the same data that is replayed later. The reference from
    // back() is used up before the next push_back can move the elements.
    model_runs.push_back({{mel.begin(), mel.end()}, mel_length, {context.begin(), context.end()}, context_frames});
    auto ran = model_once(model_runs.back());
    if (!ran) return fail(ran.error().text);
    return as_run(std::move(*ran));
  };
  auto constants = read_diarization_constants(folder);
  auto signal = read_diarization_audio(audio);
  // Only success matters here: the turns are dropped, and the call serves to fill the two lists.
  // It also means both sessions have already run before the timing starts.
  if (!constants || !signal || !diarize_signal(*signal, *constants, graphs)) return 1;

  // The bare session runs on the captured inputs, timed.
  const auto bare_start = Clock::now();
  // All the windows go first, then all the model inputs, not interleaved as in the pipeline. That
  // works because each input was recorded, so no run waits for another's output.
  for (const auto& window : windows) {
    if (!preprocess_once(window)) return 1;
  }
  for (const auto& captured : model_runs) {
    if (!model_once(captured)) return 1;
  }
  const double bare_seconds = std::chrono::duration<double>(Clock::now() - bare_start).count();

  std::printf("audio_seconds=%.0f chunks=%zu\n", kAudioSeconds, model_runs.size());
  std::printf("worker_seconds=%.3f bare_session_seconds=%.3f\n", worker_seconds, bare_seconds);
  // With 3 s for the worker and 2 s for the bare runs, this prints 1.500 and 3 / 600 = 0.00500; a
  // real-time factor below 1 is faster than the audio plays.
  std::printf("worker_per_bare=%.3f real_time_factor=%.5f\n", worker_seconds / bare_seconds,
              worker_seconds / kAudioSeconds);
  return 0;
}

}  // namespace
}  // namespace murmlet

int main() { return murmlet::run(); }
