// One Silero frame through the binding (input copies, tensors, run, outputs read by name and
// checked, state copied back) against the same frame through direct ONNX Runtime C API calls
// (tensors made once over fixed buffers, run, state copied back), on the same generated graph
// with the same session options and the same library, measured in the same run: the tiny graph
// of the tests, where the per-frame calls are nearly all there is, and the same graph with about
// the real model's work per frame.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "platform/native_library.h"
#include "platform/native_runtimes.h"
#include "platform/onnx_runtime_api.h"
#include "recognition/engines/mac_vad.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;
using namespace murmlet::platform::ort;
using murmlet::platform::OnnxRuntimeLibrary;

// The steady clock cannot jump when the system time is set, so the sums of short blocks stay
// meaningful.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the generator in a fresh temporary folder, reads the whole graph into memory and removes
// the folder before returning. The result is empty when the generator exits with anything but 0 or
// its file cannot be read, and the caller tests for that.
std::vector<std::uint8_t> generated_model(const std::string& variant) {
  std::string pattern = (fs::temp_directory_path() / "silero-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const fs::path model = folder / "silero.onnx";
  std::vector<std::uint8_t> bytes;
  if (bench::run_program({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/silero_vad_onnx.py", model.string(), variant}) ==
      0) {
    std::ifstream in(model, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(folder);
  return bytes;
}

// The direct path: the library's own calls and nothing else.
struct DirectSilero {
  // Holds the loaded library and its table of API functions; open() has to fill both before at()
  // can be used.
  OnnxRuntimeLibrary ort;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // The input tensors made in open() point straight at these three arrays, so the object must stay
  // where it is afterwards: a copy or a move would leave the tensors on the old buffers. h and c
  // start as zeros and then carry the recurrent state from frame to frame.
  std::array<float, 512> x{};
  std::array<float, 128> h{};
  std::array<float, 128> c{};
  std::array<OrtValue*, 3> inputs{};

  // The caller spells out the function's C signature as F. Nothing here checks it against the
  // slot, so the two must be changed together.
  template <typename F>
  F at(ApiSlot slot) const {
    return ort.entry<F>(slot);
  }
  // ONNX Runtime reports success as a null status. The null test is needed beside the message
  // test, since a failure with an empty message would otherwise pass.
  bool ok(OrtStatus* status) const { return take_status_message(ort, status).empty() && status == nullptr; }

  bool open(const fs::path& library, const std::vector<std::uint8_t>& model) {
    auto native = platform::open_native_library(library.native());
    if (!native) return false;
    // The handle moves into the member so that the library stays loaded as long as the function
    // pointers taken from it are in use.
    ort.native = std::move(*native);
    auto entries = platform::bind_native_symbols(ort.native, platform::kOnnxRuntimeSymbols);
    if (!entries) return false;
    // Asks for version 17 of the C API, and the result is then read as a plain array of pointers
    // indexed by slot.
    ort.api = static_cast<const void* const*>(reinterpret_cast<GetApiBaseFunction>(entries->front())()->GetApi(17));
    if (!ok(at<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLoggingLevelWarning, "bench", &env)))
      return false;
    OrtSessionOptions* options = nullptr;
    at<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options);
    // One thread and sequential execution keep the graph's work on the calling thread, so no
    // hand-over between threads enters the times.
    at<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options, 1);
    at<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options, 1);
    at<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetSessionExecutionMode)(options, kExecutionSequential);
    auto add = at<OrtStatus* (*)(OrtSessionOptions*, const char*, const char*)>(kAddSessionConfigEntry);
    add(options, "session.intra_op.allow_spinning", "0");
    add(options, "session.inter_op.allow_spinning", "0");
    const bool made =
        ok(at<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*, OrtSession**)>(
            kCreateSessionFromArray)(env, model.data(), model.size(), options, &session));
    // The session no longer needs the options once it is created, so they are released here
    // whether or not that succeeded.
    at<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(options);
    if (!made) return false;
    at<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault, &memory);
    // The shapes must multiply out to the array lengths: 1 x 512 = 512 samples, and 2 x 1 x 64 =
    // 128 floats for each state.
    const std::array<std::int64_t, 2> frame_shape = {1, 512};
    const std::array<std::int64_t, 3> state_shape = {2, 1, 64};
    // This call wraps the caller's memory without copying it, and takes the length in bytes, hence
    // sizeof: 2048 for x and 512 for each state.
    auto tensor =
        at<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int, OrtValue**)>(
            kCreateTensorWithDataAsOrtValue);
    return ok(tensor(memory, x.data(), sizeof x, frame_shape.data(), 2, kElementFloat, &inputs[0])) &&
           ok(tensor(memory, h.data(), sizeof h, state_shape.data(), 3, kElementFloat, &inputs[1])) &&
           ok(tensor(memory, c.data(), sizeof c, state_shape.data(), 3, kElementFloat, &inputs[2]));
  }

  float frame(const std::array<float, 512>& samples) {
    static constexpr std::array<const char*, 3> kIn = {"x", "h", "c"};
    static constexpr std::array<const char*, 3> kOut = {"prob", "new_h", "new_c"};
    // Filling x is all it takes to set the input, as the first tensor already refers to it.
    x = samples;
    // Null entries make the run allocate the output tensors itself, so they have to be released
    // after every frame.
    std::array<OrtValue*, 3> outputs{};
    at<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                      const char* const*, std::size_t, OrtValue**)>(kRun)(session, nullptr, kIn.data(), inputs.data(),
                                                                          3, kOut.data(), 3, outputs.data());
    std::array<float*, 3> data{};
    for (std::size_t i = 0; i < 3; ++i) {
      at<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(outputs[i], reinterpret_cast<void**>(&data[i]));
    }
    const float probability = data[0][0];
    // data points into the output tensors, so the probability and both states must be copied out
    // before the release below. Writing to h and c also feeds the next frame.
    std::memcpy(h.data(), data[1], sizeof h);
    std::memcpy(c.data(), data[2], sizeof c);
    for (OrtValue* output : outputs) at<void (*)(OrtValue*)>(kReleaseValue)(output);
    return probability;
  }
};

// Builds both sessions from the same model bytes and library outside the timed loop, then sums the
// time of each path separately. Any setup failure skips the benchmark with a message.
void BM_SileroFrameAgainstDirectOrt(benchmark::State& state, const std::string& variant) {
  const std::vector<std::uint8_t> model = generated_model(variant);
  if (model.empty()) return state.SkipWithError("The Silero graph could not be generated.");
  const fs::path library = platform::installed_native_runtimes()->onnx_runtime_library;
  auto runtime = bind_silero_runtime(library);
  if (!runtime) return state.SkipWithError(runtime.error().message.c_str());
  auto session = create_silero_session(*runtime, model);
  if (!session) return state.SkipWithError(session.error().message.c_str());
  DirectSilero direct;
  if (!direct.open(library, model)) return state.SkipWithError("The direct session could not be made.");

  std::array<float, 512> samples{};
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.2f * static_cast<float>(i));
  SileroFrameState binding = begin_silero_stream(*session);
  binding.frame = samples;
  // Blocks of 50 frames taken in turn, so that a busy machine slows both paths alike.
  constexpr int kBlocks = 40;
  // One iteration runs 40 x 50 = 2,000 frames along each path.
  constexpr int kBlockFrames = 50;
  constexpr int kFrames = kBlocks * kBlockFrames;
  double binding_seconds = 0;
  double direct_seconds = 0;
  for (auto _ : state) {
    for (int block = 0; block < kBlocks; ++block) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlockFrames; ++i) {
        Result<float> probability = run_silero_vad(binding);
        if (!probability) return state.SkipWithError(probability.error().message.c_str());
        benchmark::DoNotOptimize(*probability);
      }
      binding_seconds += seconds_since(start);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlockFrames; ++i) benchmark::DoNotOptimize(direct.frame(samples));
      direct_seconds += seconds_since(start);
    }
  }
  // Scales the sums to microseconds per frame: 5 iterations make 10,000 frames, so 0.05 s in total
  // would give 5 us.
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["binding_us_per_frame"] = binding_seconds / frames * 1e6;
  state.counters["direct_us_per_frame"] = direct_seconds / frames * 1e6;
  state.counters["binding_per_direct"] = binding_seconds / direct_seconds;
}
BENCHMARK_CAPTURE(BM_SileroFrameAgainstDirectOrt, tiny_graph, std::string("good"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
// Three iterations still time 6,000 frames along each path.
BENCHMARK_CAPTURE(BM_SileroFrameAgainstDirectOrt, silero_sized_graph, std::string("heavy"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
