// The graphics check of the acceleration report, set against the plain system calls under it in
// the same run:
// - uncached: a check that starts a stand-in llama-server (a shell script that prints a device
//   listing and exits), against posix_spawn + waitpid of the same script. The check polls the
//   child every 20 ms, so it should cost about one interval more than the bare start.
// - cached: a check that finds a fresh answer, against one stat of the executable, which the
//   check also makes to see whether the file changed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/acceleration_check.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

const fs::path& fake_server() {
  static const fs::path path = [] {
    const fs::path folder = fs::temp_directory_path() / "murmlet-acceleration-bench";
    fs::create_directories(folder);
    const fs::path script = fs::canonical(folder) / "llama-server";
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\necho 'Available devices:'\n"
                                              "echo '  Vulkan0: Bench Card (8192 MiB, 8000 MiB free)'\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of starting the script with its output discarded and reaping it; negative when it
// did not run to a clean end.
double time_bare_spawn(const fs::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  std::string argument = "--list-devices";
  char* argv[] = {path.data(), argument.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {}
  const double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void BM_UncachedCheck(benchmark::State& state) {
  const fs::path& server = fake_server();
  double check_seconds = 0;
  double spawn_seconds = 0;
  for (auto _ : state) {
    // A new cache each time: every check starts the child.
    AccelerationProbeCache cache;
    const auto start = std::chrono::steady_clock::now();
    const TextGpuStatus status = check_text_gpu(server, cache, AccelerationProbeSettings{});
    check_seconds += seconds_since(start);
    state.PauseTiming();
    if (!status.available) return state.SkipWithError("The stand-in server's device was not found.");
    const double bare = time_bare_spawn(server);
    if (bare < 0) return state.SkipWithError("The stand-in server did not run.");
    spawn_seconds += bare;
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["check_ms"] = 1000 * check_seconds / iterations;
  state.counters["spawn_waitpid_ms"] = 1000 * spawn_seconds / iterations;
  state.counters["check_per_spawn"] = check_seconds / spawn_seconds;
}
BENCHMARK(BM_UncachedCheck)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_CachedCheck(benchmark::State& state) {
  const fs::path& server = fake_server();
  AccelerationProbeCache cache;
  if (!check_text_gpu(server, cache, AccelerationProbeSettings{}).available) {
    return state.SkipWithError("The stand-in server's device was not found.");
  }
  constexpr int kRounds = 1000;
  double check_seconds = 0;
  double stat_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      benchmark::DoNotOptimize(check_text_gpu(server, cache, AccelerationProbeSettings{}));
    }
    check_seconds += seconds_since(start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat(server.c_str(), &info));
    }
    stat_seconds += seconds_since(start);
    state.ResumeTiming();
  }
  const double checks = static_cast<double>(state.iterations()) * kRounds;
  state.counters["check_us"] = 1e6 * check_seconds / checks;
  state.counters["stat_us"] = 1e6 * stat_seconds / checks;
  state.counters["check_per_stat"] = check_seconds / stat_seconds;
}
BENCHMARK(BM_CachedCheck)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
