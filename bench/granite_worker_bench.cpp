// The Granite worker's Transcribe round trip against its floor, both measured in the same run:
// - one 60-second section (960,000 samples, 3.84 MB) through granite_request: the frame over the
//   pipe, the real worker (this build's Murmlet) checking and converting it and calling the
//   tests' fake transcribe library, and the Text reply back through the granite-ipc thread;
// - against the same 3.84 MB written into a pipe and read whole by another process, which
//   answers with one byte.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library.
// The worker takes the fake library's pin from the test-build override, so the build needs
// MURMLET_TEST_HOOKS (on by default outside Release: configure Release with -DMURMLET_TEST_HOOKS=ON).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>

#include "platform/pipe_io.h"
#include "recognition/granite_worker.h"
#include "support/granite_package.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A process that reads whole messages (a 4-byte length, then the bytes) from `input` and answers
// each with one byte on `output`, until its input ends. The other two ends are this process's.
pid_t start_pipe_reader(int input, int output, int writer_end, int answer_end) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(writer_end);
  ::close(answer_end);
  std::vector<char> buffer(kGraniteMaxFrameBytes);
  for (;;) {
    char length_bytes[4];
    if (!platform::read_exact(input, length_bytes, 4)) ::_exit(0);
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(length_bytes[i]);
    if (length > buffer.size() || !platform::read_exact(input, buffer.data(), length)) ::_exit(1);
    if (!platform::write_all_to_pipe(output, "k")) ::_exit(1);
  }
}

void BM_TranscribeRoundTripAgainstPipeTransfer(benchmark::State& state) {
  const std::string payload = granite_audio_payload(std::vector<float>(kGraniteMaxSamples, 0.125f));

  // The floor's reader first, before this process has any thread of its own.
  int to_reader[2];
  int from_reader[2];
  if (::pipe(to_reader) != 0 || ::pipe(from_reader) != 0) return state.SkipWithError("No pipes.");
  const pid_t reader = start_pipe_reader(to_reader[0], from_reader[1], to_reader[1], from_reader[0]);
  ::close(to_reader[0]);
  ::close(from_reader[1]);

  testing::TempDir temp;
  const auto package =
      testing::install_granite_package_for_this_process(temp.path(), FAKE_TRANSCRIBE_LIBRARY, "text=ok\n");
  const std::atomic<bool> cancel{false};
  auto worker = launch_granite_worker(package.models, cancel, {.executable = MURMLET_BINARY});
  if (!worker) return state.SkipWithError(worker.error().message.c_str());

  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  message += payload;

  double granite_seconds = 0;
  double pipe_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply =
        granite_request(*worker, GraniteOperation::Transcribe, payload, cancel, kGraniteTranscribeLimitSeconds);
    granite_seconds += seconds_since(start);
    if (!reply) return state.SkipWithError(reply.error().message.c_str());

    start = Clock::now();
    char answer = 0;
    if (!platform::write_all_to_pipe(to_reader[1], message) || !platform::read_exact(from_reader[0], &answer, 1)) {
      return state.SkipWithError("The pipe reader stopped.");
    }
    pipe_seconds += seconds_since(start);
  }
  drop_granite_worker(std::move(*worker));
  ::close(to_reader[1]);
  ::close(from_reader[0]);
  ::waitpid(reader, nullptr, 0);

  const double runs = static_cast<double>(state.iterations());
  state.counters["granite_ms"] = 1e3 * granite_seconds / runs;
  state.counters["pipe_ms"] = 1e3 * pipe_seconds / runs;
  state.counters["granite_per_pipe"] = granite_seconds / pipe_seconds;
}
BENCHMARK(BM_TranscribeRoundTripAgainstPipeTransfer)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
