// The recognition worker's client against the floors it stands on, each measured in the same run:
// - launch to ready: launch_recognition_worker on the stand-in worker (tests/fakes), which
//   connects and sends its token at once, against starting the same program as a child that
//   exits at once and reaping it;
// - one 16,384-sample Audio exchange (request frame out, the worker's decode and Text answer
//   back) against a plain loopback TCP echo of the same frame bytes;
// - the streaming resampler over an hour of 48 kHz audio in 512-sample chunks against
//   resample_to_16k of the whole buffer.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "recognition/worker_client.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

platform::ChildSpec fake_worker(const std::string& plan) {
  return platform::ChildSpec{.program = FAKE_RECOGNITION_WORKER_BINARY,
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

    start = Clock::now();
    auto child = platform::spawn_child(fake_worker("exit:0"));
    if (!child) return state.SkipWithError("The stand-in could not be spawned.");
    while (true) {
      auto ended = platform::poll_child(*child);
      if (!ended || *ended) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    spawn_seconds += seconds_since(start);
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

}  // namespace

BENCHMARK_MAIN();
