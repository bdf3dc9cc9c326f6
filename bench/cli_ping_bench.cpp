// Round trip of `murmlet-cli ping` against the running application: starts Murmlet headless
// under a temporary HOME, runs the tool 1,000 times and reports p50 and p99, beside the same
// round trip of a bare C client of the socket (bare_ping_client), started the same way, and the
// ratio of the two medians.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::string& program, std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run_and_wait(const std::string& program, std::vector<std::string> args) {
  pid_t pid = spawn(program, std::move(args), true);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `args` `runs` times and gives each run's wall time, sorted; `failures` counts runs that did
// not exit 0.
std::vector<double> time_runs(const std::string& program, const std::vector<std::string>& args, int runs,
                              int& failures) {
  std::vector<double> times_ms;
  for (int i = 0; i < runs; ++i) {
    auto begin = std::chrono::steady_clock::now();
    if (run_and_wait(program, args) != 0) ++failures;
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(times_ms.begin(), times_ms.end());
  return times_ms;
}

double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }
double p99(const std::vector<double>& sorted) { return sorted[sorted.size() * 99 / 100]; }

}  // namespace

int main(int argc, char** argv) {
  // The programs are built into the same folder as the benchmarks.
  fs::path folder = fs::canonical(argv[0]).parent_path();
  std::string application = (folder / "Murmlet").string();
  std::string tool = (folder / "murmlet-cli").string();
  std::string bare = (folder / "bare_ping_client").string();
  int runs = argc > 1 ? std::atoi(argv[1]) : 1000;

  std::string pattern = (fs::temp_directory_path() / "mp-XXXXXX").string();
  fs::path home = mkdtemp(pattern.data());
  setenv("HOME", home.c_str(), 1);
  setenv("MURMLET_DATA_DIR", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  pid_t app = spawn(application, {"Murmlet"}, true);
  bool serving = false;
  for (int attempt = 0; attempt < 200 && !serving; ++attempt) {
    serving = run_and_wait(tool, {"murmlet-cli", "--no-launch", "ping"}) == 0;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int failures = 0;
  int bare_failures = 0;
  std::vector<double> times_ms;
  std::vector<double> bare_ms;
  if (serving) {
    const std::string socket = (home / "Library" / "Application Support" / "Murmlet" / "cli.sock").string();
    // Taken in turns of a tenth, so that a change of the machine's load falls on both.
    for (int turn = 0; turn < 10; ++turn) {
      auto tool_times = time_runs(tool, {"murmlet-cli", "--no-launch", "ping"}, runs / 10, failures);
      auto bare_times = time_runs(bare, {"bare_ping_client", socket}, runs / 10, bare_failures);
      times_ms.insert(times_ms.end(), tool_times.begin(), tool_times.end());
      bare_ms.insert(bare_ms.end(), bare_times.begin(), bare_times.end());
    }
    std::sort(times_ms.begin(), times_ms.end());
    std::sort(bare_ms.begin(), bare_ms.end());
  }
  run_and_wait(tool, {"murmlet-cli", "--no-launch", "quit"});
  int status = 0;
  waitpid(app, &status, 0);
  fs::remove_all(home);

  if (!serving || times_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr, "The application did not answer ping.\n");
    return 1;
  }
  std::printf("murmlet-cli ping round trip over %zu runs (%d failed): p50 %.2f ms, p99 %.2f ms\n", times_ms.size(),
              failures, median(times_ms), p99(times_ms));
  std::printf("bare C client round trip over %zu runs (%d failed): p50 %.2f ms, p99 %.2f ms\n", bare_ms.size(),
              bare_failures, median(bare_ms), p99(bare_ms));
  std::printf("murmlet-cli / bare client (p50): %.2f\n", median(times_ms) / median(bare_ms));
  return failures == 0 && bare_failures == 0 ? 0 : 1;
}
