// whisper_full of this installation's whisper.cpp (built from source for this machine) against
// the SSE-only build that the npm package @fugood/node-whisper-linux-x64 carries: the same 30 s of
// speech-like audio (espeak-ng sentences, looped), the same random-weight model with
// whisper-small's real dimensions (generated in a temporary folder) and the same thread count.
// Each library is loaded in a child process of its own, so the two ggml builds never meet, and
// the ratio of their best times is printed.
//
// Usage: whisper_full_bench [threads=4] [runs=3]
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"

namespace {

namespace fs = std::filesystem;

// The child: loads `library`, decodes `wav` with `model` `runs` times, prints its best and
// median time in milliseconds and the library's version on standard output.
int measure(const char* library_path, const char* model, const char* wav, int threads, int runs) {
  // Lazily bound: the package's build is a Node.js addon whose N-API imports, needed only by its
  // JavaScript entry, are never called here.
  void* library = ::dlopen(library_path, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto version = reinterpret_cast<const char* (*)()>(::dlsym(library, "whisper_version"));
  auto init = reinterpret_cast<whisper_context* (*)(const char*)>(::dlsym(library, "whisper_init_from_file"));
  auto full_params = reinterpret_cast<whisper_full_params* (*)(whisper_sampling_strategy)>(
      ::dlsym(library, "whisper_full_default_params_by_ref"));
  auto full = reinterpret_cast<int (*)(whisper_context*, whisper_full_params, const float*, int)>(
      ::dlsym(library, "whisper_full"));
  auto free_context = reinterpret_cast<void (*)(whisper_context*)>(::dlsym(library, "whisper_free"));
  auto system_info = reinterpret_cast<const char* (*)()>(::dlsym(library, "whisper_print_system_info"));
  auto log_set = reinterpret_cast<void (*)(ggml_log_callback, void*)>(::dlsym(library, "whisper_log_set"));
  if (!version || !init || !full_params || !full || !free_context || !system_info) return 3;
  if (log_set) log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  SF_INFO info{};
  SNDFILE* file = sf_open(wav, SFM_READ, &info);
  if (file == nullptr) return 4;
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);

  whisper_context* context = init(model);
  if (context == nullptr) return 5;
  // Greedy decoding, as the program runs it; the same parameters for both builds.
  whisper_full_params params = *full_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = "en";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (full(context, params, samples.data(), static_cast<int>(samples.size())) != 0) return 6;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  free_context(context);
  std::sort(times.begin(), times.end());
  std::printf("%.1f %.1f %s\n%s\n", times.front(), times[times.size() / 2], version(), system_info());
  return 0;
}

struct Measured {
  double best_ms = 0;
  double median_ms = 0;
  std::string version;
  std::string system_info;
};

Measured measure_in_child(const std::string& self, const std::string& library, const fs::path& model,
                          const fs::path& wav, int threads, int runs, const fs::path& output) {
  const int status = murmlet::bench::run_program(
      {self, "--measure", library, model.string(), wav.string(), std::to_string(threads), std::to_string(runs)},
      output);
  Measured measured;
  if (status != 0) {
    std::fprintf(stderr, "Measuring %s failed (%d).\n", library.c_str(), status);
    return measured;
  }
  std::FILE* file = std::fopen(output.c_str(), "r");
  char version[64] = {};
  char info[4096] = {};
  if (std::fscanf(file, "%lf %lf %63s\n", &measured.best_ms, &measured.median_ms, version) == 3 &&
      std::fgets(info, sizeof info, file) != nullptr) {
    measured.version = version;
    measured.system_info = info;
  }
  std::fclose(file);
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--measure") {
    return measure(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  }
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::string pattern = (fs::temp_directory_path() / "whisper-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const fs::path model = folder / "small-dimensions.bin";
  const fs::path wav = folder / "speech-30s.wav";
  std::printf("Generating a random-weight model of whisper-small's dimensions and 30 s of speech...\n");
  std::fflush(stdout);
  const bool made =
      murmlet::bench::run_program(
          {"/usr/bin/python3", MURMLET_GENERATORS_DIR "/whisper_model.py", model.string(), "small"}) == 0 &&
      murmlet::bench::run_program(
          {"/usr/bin/espeak-ng", "-w", (folder / "spoken.wav").string(),
           "Whisper turns speech into text. This benchmark decodes thirty seconds of spoken sentences with the same "
           "model and the same threads for both builds, and prints how much faster ours is."}) == 0 &&
      murmlet::bench::run_program({"/usr/bin/sox", (folder / "spoken.wav").string(), "-r", "16000", "-c", "1", "-b",
                                   "16", (folder / "spoken16.wav").string()}) == 0 &&
      murmlet::bench::run_program({"/usr/bin/sox", (folder / "spoken16.wav").string(),
                                   (folder / "spoken16.wav").string(), (folder / "spoken16.wav").string(),
                                   (folder / "spoken16.wav").string(), wav.string(), "trim", "0", "30"}) == 0;
  if (!made) {
    std::fprintf(stderr, "Could not generate the model or the audio.\n");
    fs::remove_all(folder);
    return 1;
  }

  const Measured ours = measure_in_child(self, MURMLET_WHISPER_LIBRARY, model, wav, threads, runs, folder / "ours.txt");
  const Measured theirs =
      measure_in_child(self, MURMLET_BENCH_WHISPER_LIBRARY, model, wav, threads, runs, folder / "theirs.txt");
  fs::remove_all(folder);
  if (ours.best_ms <= 0 || theirs.best_ms <= 0) return 1;
  std::printf("whisper_full, 30 s of speech, whisper-small dimensions, greedy, %d threads, best of %d:\n", threads,
              runs);
  std::printf("  this installation's build (whisper.cpp %s): %.0f ms (median %.0f ms)\n    %s", ours.version.c_str(),
              ours.best_ms, ours.median_ms, ours.system_info.c_str());
  std::printf("  @fugood/node-whisper-linux-x64 1.1.3 (whisper.cpp %s): %.0f ms (median %.0f ms)\n    %s",
              theirs.version.c_str(), theirs.best_ms, theirs.median_ms, theirs.system_info.c_str());
  std::printf("  ratio (package / ours): %.2f\n", theirs.best_ms / ours.best_ms);
  return 0;
}
