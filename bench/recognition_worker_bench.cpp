// The recognition worker's client against the floors it stands on, each measured in the same run:
// - launch to ready: launch_recognition_worker on the stand-in worker (tests/fakes), which
//   connects and sends its token at once, against starting the same program as a child that
//   exits at once and reaping it;
// - one 16,384-sample Audio exchange (request frame out, the worker's decode and Text answer
//   back) against a plain loopback TCP echo of the same frame bytes;
// - the streaming resampler over an hour of 48 kHz audio in 512-sample chunks against
//   resample_to_16k of the whole buffer;
// - 60 s of 48 kHz audio in 20 ms chunks pushed through a worker session (the real worker, this
//   build's Murmlet, running the fake Moonshine library of the tests) against the same pushes
//   into a Moonshine stream on the same fake library inside this process: the ratio is the cost
//   of the worker boundary; also the p50 and p99 of one Audio round trip.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library.
// The worker takes the fake library's pin from the test-build override, so the build needs
// MURMLET_TEST_HOOKS (on by default outside Release: configure Release with -DMURMLET_TEST_HOOKS=ON).
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_timing.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/test_pins_override.h"
#include "platform/child_process.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "recognition/engines/moonshine_engine.h"
#include "recognition/native_recognizer.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "recognition/worker_client.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

platform::ChildLaunch fake_worker(const std::string& plan) {
  return platform::ChildLaunch{.program = FAKE_RECOGNITION_WORKER_BINARY,
                               .extra_environment = {{"FAKE_RECOGNITION_PLANS", plan}}};
}

void BM_LaunchToReadyAgainstSpawnAndReap(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  double launch_seconds = 0;
  double spawn_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto worker = launch_recognition_worker(fake_worker("reply"), cancel);
    launch_seconds += seconds_since(start);
    if (!worker) return state.SkipWithError("The stand-in worker did not start.");
    worker.value() = RunningWorker{};  // killed and reaped outside the timing below

    const auto spawned = bench::seconds_to_spawn_and_reap(fake_worker("exit:0"));
    if (!spawned) return state.SkipWithError("The stand-in could not be spawned.");
    spawn_seconds += *spawned;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["launch_ms"] = 1e3 * launch_seconds / runs;
  state.counters["spawn_exit_reap_ms"] = 1e3 * spawn_seconds / runs;
  state.counters["launch_per_floor"] = launch_seconds / spawn_seconds;
}
BENCHMARK(BM_LaunchToReadyAgainstSpawnAndReap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

std::vector<float> speech_like(std::size_t count, std::uint32_t rate) {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    float t = static_cast<float>(i) / static_cast<float>(rate);
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + noise(generator);
  }
  return samples;
}

// Reads `size` bytes and writes them back, once per round, until the peer closes.
void echo_rounds(platform::UniqueFd socket, std::size_t size) {
  std::string buffer(size, '\0');
  for (;;) {
    std::size_t got = 0;
    while (got < size) {
      auto read = platform::receive_some(socket.fd, buffer.data() + got, size - got);
      if (!read || *read == 0) return;
      got += *read;
    }
    if (!platform::send_all(socket.fd, buffer)) return;
  }
}

void BM_AudioRoundTripAgainstLoopbackEcho(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  auto worker = launch_recognition_worker(fake_worker("reply"), cancel);
  if (!worker) return state.SkipWithError("The stand-in worker did not start.");
  if (!send_worker_request(*worker, 0, LoadOperation{.root = "/models", .model = "bench"}, cancel, 240) ||
      !send_worker_request(*worker, 1, BeginOperation{}, cancel, 180)) {
    return state.SkipWithError("The stand-in worker did not load.");
  }
  const AudioOperation audio{.samples = speech_like(kWorkerAudioChunkSamples, 16'000), .rate = 16'000};
  std::uint64_t counter = 0;
  const std::string frame = prepare_worker_request(counter, 1, audio)->frame;

  // The floor: the same bytes to a thread on the loopback address and back.
  auto listener = platform::listen_on_loopback_tcp();
  auto port = platform::socket_local_port(*listener);
  auto client = platform::connect_tcp("127.0.0.1", *port);
  auto accepted = platform::accept_tcp_connection(*listener);
  if (!client || !accepted || !*accepted) return state.SkipWithError("No loopback echo.");
  (void)platform::set_tcp_no_delay(*client);
  (void)platform::set_tcp_no_delay((*accepted)->socket);
  std::thread echo(echo_rounds, std::move((*accepted)->socket), frame.size());
  std::string back(frame.size(), '\0');

  double exchange_seconds = 0;
  double echo_seconds = 0;
  constexpr int kRounds = 20;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto reply = send_worker_request(*worker, 1, audio, cancel, 180);
      exchange_seconds += seconds_since(start);
      if (!reply) return state.SkipWithError("The Audio exchange failed.");

      start = Clock::now();
      (void)platform::send_all(client->fd, frame);
      std::size_t got = 0;
      while (got < back.size()) {
        auto read = platform::receive_some(client->fd, back.data() + got, back.size() - got);
        if (!read || *read == 0) break;
        got += *read;
      }
      echo_seconds += seconds_since(start);
    }
  }
  *client = platform::UniqueFd();  // the echo sees the end of the stream
  echo.join();
  const double runs = static_cast<double>(state.iterations()) * kRounds;
  state.counters["frame_KB"] = static_cast<double>(frame.size()) / 1e3;
  state.counters["exchange_ms"] = 1e3 * exchange_seconds / runs;
  state.counters["echo_ms"] = 1e3 * echo_seconds / runs;
  state.counters["exchange_per_floor"] = exchange_seconds / echo_seconds;
}
BENCHMARK(BM_AudioRoundTripAgainstLoopbackEcho)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StreamingResamplerAgainstWholeBuffer(benchmark::State& state) {
  constexpr std::uint32_t kRate = 48'000;
  const std::vector<float> hour = speech_like(static_cast<std::size_t>(kRate) * 3'600, kRate);
  double streaming_seconds = 0;
  double whole_seconds = 0;
  std::size_t streamed_samples = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    StreamingResampler resampler;
    std::vector<float> streamed;
    for (std::size_t at = 0; at < hour.size(); at += 512) {
      std::span<const float> chunk = std::span(hour).subspan(at, std::min<std::size_t>(512, hour.size() - at));
      if (!resample_stream_chunk(resampler, chunk, kRate, streamed)) return state.SkipWithError("Resampling failed.");
    }
    (void)finish_stream_resampler(resampler, streamed);
    streaming_seconds += seconds_since(start);
    streamed_samples = streamed.size();
    benchmark::DoNotOptimize(streamed.data());

    start = Clock::now();
    std::vector<float> whole = resample_to_16k(hour, kRate);
    whole_seconds += seconds_since(start);
    benchmark::DoNotOptimize(whole.data());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["output_Msamples"] = static_cast<double>(streamed_samples) / 1e6;
  state.counters["streaming_ms"] = 1e3 * streaming_seconds / runs;
  state.counters["whole_buffer_ms"] = 1e3 * whole_seconds / runs;
  state.counters["streaming_per_whole"] = streaming_seconds / whole_seconds;
}
BENCHMARK(BM_StreamingResamplerAgainstWholeBuffer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The models folder of the tests' Moonshine worker fixture: the fake library in the default
// runtime layout, pinned in this process and, through the override file, in the worker.
struct FakeMoonshineModels {
  testing::TempDir temp;
  std::filesystem::path root = temp / "models";
  std::string problem;

  FakeMoonshineModels() {
    if (!test_pins_override_enabled()) {
      problem = "This build does not read MURMLET_TEST_MODEL_PINS; configure it with -DMURMLET_TEST_HOOKS=ON.";
      return;
    }
    const std::filesystem::path library = moonshine_runtime_paths(root).library;
    std::filesystem::create_directories(library.parent_path());
    std::filesystem::copy_file(FAKE_MOONSHINE_LIBRARY, library);
    const std::uint64_t size = std::filesystem::file_size(library);
    auto digest = hash_model_file(library, size, HashPriority::Priority);
    if (!digest) {
      problem = "The fake library could not be hashed.";
      return;
    }
    ModelPins pins = *current_model_pins();
    pins.windows_package_identities =
        fmt::format(R"({{"groups":[{{"id":"moonshine-runtime","files":[{{"name":"{}","bytes":{},"sha256":"{}"}}]}}]}})",
                    library.filename().string(), size, *digest);
    testing::write_file(temp / "pins.json", test_model_pins_document(pins));
    model_pins_slot().replace(std::make_shared<const ModelPins>(pins));
    for (const char* name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json",
                             "tokenizer.bin", "frontend.ort"}) {
      testing::write_file(moonshine_model_dir(root, kModel) / name, "model");
    }
    testing::write_file(temp / "script.txt", "line 0 1 0 0.5 1 hello\nline 30 2 30 1 1 world\n");
    // Read by every worker started from here on; nothing else runs yet.
    ::setenv(std::string(kTestModelPinsVariable).c_str(), (temp / "pins.json").c_str(), 1);
    ::setenv("MURMLET_FAKE_MOONSHINE_SCRIPT", (temp / "script.txt").c_str(), 1);
  }
  static constexpr std::string_view kModel = "moonshine-medium";
};

// Pushes `audio` in 20 ms chunks and finishes the stream (a worker session or an engine's
// stream in this process); the seconds each push took.
template <class AnyStream>
std::optional<std::vector<double>> push_minute(AnyStream stream, const std::vector<float>& audio, std::uint32_t rate,
                                               std::string& text) {
  const std::size_t chunk = rate / 50;
  std::vector<double> pushes;
  pushes.reserve(audio.size() / chunk + 1);
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    auto start = Clock::now();
    if (!push_recognition_audio(stream, std::span(audio).subspan(at, std::min(chunk, audio.size() - at)), rate)) {
      return std::nullopt;
    }
    pushes.push_back(seconds_since(start));
  }
  auto result = finish_recognition_stream(std::move(stream));
  if (!result) return std::nullopt;
  text = result->text;
  return pushes;
}

double percentile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_WorkerSessionAgainstInProcessMoonshine(benchmark::State& state) {
  FakeMoonshineModels models;
  if (!models.problem.empty()) return state.SkipWithError(models.problem.c_str());
  constexpr std::uint32_t kRate = 48'000;
  const std::vector<float> minute = speech_like(static_cast<std::size_t>(kRate) * 60, kRate);
  const std::atomic<bool> cancel{false};

  auto worker = load_recognizer(models.root, FakeMoonshineModels::kModel, cancel);
  if (!worker) return state.SkipWithError(("The worker did not load: " + worker.error().message).c_str());
  auto runtime = load_moonshine_runtime(models.root);
  if (!runtime) return state.SkipWithError(runtime.error().message.c_str());
  auto transcriber = load_moonshine_transcriber(
      std::move(*runtime), moonshine_model_dir(models.root, FakeMoonshineModels::kModel), FakeMoonshineModels::kModel);
  if (!transcriber) return state.SkipWithError(transcriber.error().message.c_str());
  NativeRecognizer in_process(std::move(*transcriber));

  double worker_seconds = 0;
  double in_process_seconds = 0;
  std::vector<double> round_trips;
  for (auto _ : state) {
    std::string worker_text;
    std::string in_process_text;
    auto stream = begin_recognition_stream(*worker, cancel);
    if (!stream) return state.SkipWithError("The worker session did not begin.");
    auto start = Clock::now();
    auto pushes = push_minute(std::move(*stream), minute, kRate, worker_text);
    worker_seconds += seconds_since(start);
    if (!pushes) return state.SkipWithError("The worker session failed.");
    round_trips.insert(round_trips.end(), pushes->begin(), pushes->end());

    auto local = begin_recognition_stream(in_process, cancel);
    if (!local) return state.SkipWithError("The in-process stream did not begin.");
    start = Clock::now();
    auto local_pushes = push_minute(std::move(*local), minute, kRate, in_process_text);
    in_process_seconds += seconds_since(start);
    if (!local_pushes) return state.SkipWithError("The in-process stream failed.");
    if (worker_text != in_process_text) return state.SkipWithError("The two paths disagree on the text.");
  }
  drop_recognizer(*worker);
  drop_recognizer(in_process);
  const double runs = static_cast<double>(state.iterations());
  state.counters["worker_session_ms"] = 1e3 * worker_seconds / runs;
  state.counters["in_process_ms"] = 1e3 * in_process_seconds / runs;
  state.counters["worker_per_in_process"] = worker_seconds / in_process_seconds;
  state.counters["audio_round_trip_p50_us"] = 1e6 * percentile(round_trips, 0.50);
  state.counters["audio_round_trip_p99_us"] = 1e6 * percentile(round_trips, 0.99);
}
BENCHMARK(BM_WorkerSessionAgainstInProcessMoonshine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
