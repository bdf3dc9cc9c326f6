// Verification of a 1 GiB model file: cold (no receipt matches, so the file is hashed) and cached
// (the receipt answers), with the cold figure set against sha256sum hashing the same file in the
// same run. The goal is a cold verification within 10% of sha256sum.
//
// The file is generated once in the temporary folder and kept for later runs
// ("murmlet-verification-bench/model-1gib.bin", 1 GiB of varied bytes, so every block is stored).
// Both programs read it from the page cache after the first pass; each cold iteration gives the
// file a new modification time, which no receipt matches.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/model_verification.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::uint64_t kFileBytes = 1ull << 30;

struct BenchModel {
  fs::path root;
  fs::path file;
  std::string sha256;
};

void generate(const fs::path& file) {
  std::vector<char> block(4 << 20);
  std::uint32_t state = 12345;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
    for (char& byte : block) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

const BenchModel& bench_model() {
  static const BenchModel model = [] {
    BenchModel made;
    made.root = fs::temp_directory_path() / "murmlet-verification-bench";
    fs::create_directories(made.root);
    made.root = fs::canonical(made.root);
    made.file = made.root / "model-1gib.bin";
    std::error_code error;
    if (fs::file_size(made.file, error) != kFileBytes) generate(made.file);
    auto digest = hash_model_file(made.file, kFileBytes, HashPriority::Priority);
    made.sha256 = digest.value_or("");
    return made;
  }();
  return model;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of `sha256sum <file>`, its output discarded; a negative value when it did not run.
double time_sha256sum(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "sha256sum";
  std::string path = file.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {}
  double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void set_modification_time(const fs::path& file, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
}

void BM_VerifyModelFileCold(benchmark::State& state) {
  const BenchModel& model = bench_model();
  if (model.sha256.empty()) return state.SkipWithError("The bench file could not be hashed.");
  std::int64_t modified = 1'600'000'000;
  double verify_seconds = 0;
  double sha256sum_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    set_modification_time(model.file, ++modified);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    InstallCheck check = verify_model_file(WaitForDigest::Yes, model.root, model.file, kFileBytes, model.sha256);
    verify_seconds += seconds_since(start);
    state.PauseTiming();
    if (check != InstallCheck::Installed) return state.SkipWithError("The bench file did not verify.");
    double sha256sum = time_sha256sum(model.file);
    if (sha256sum < 0) return state.SkipWithError("sha256sum did not run.");
    sha256sum_seconds += sha256sum;
    state.ResumeTiming();
  }
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["verify_s"] = verify_seconds / iterations;
  state.counters["sha256sum_s"] = sha256sum_seconds / iterations;
  // Below 1.10 meets the goal.
  state.counters["verify_per_sha256sum"] = verify_seconds / sha256sum_seconds;
}
BENCHMARK(BM_VerifyModelFileCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VerifyModelFileCached(benchmark::State& state) {
  const BenchModel& model = bench_model();
  if (model.sha256.empty()) return state.SkipWithError("The bench file could not be hashed.");
  if (verify_model_file(WaitForDigest::Yes, model.root, model.file, kFileBytes, model.sha256) !=
      InstallCheck::Installed) {
    return state.SkipWithError("The bench file did not verify.");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_model_file(WaitForDigest::Yes, model.root, model.file, kFileBytes, model.sha256));
  }
}
BENCHMARK(BM_VerifyModelFileCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
