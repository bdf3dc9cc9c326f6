// Round trip of `murmlet-cli ping` against the running application: starts Murmlet headless
// under a temporary HOME, runs the tool 1,000 times and reports p50 and p99.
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

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::canonical(argv[0]).parent_path().parent_path();
  std::string application = (folder / "Murmlet").string();
  std::string tool = (folder / "murmlet-cli").string();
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
  std::vector<double> times_ms;
  int failures = 0;
  for (int i = 0; serving && i < runs; ++i) {
    auto begin = std::chrono::steady_clock::now();
    if (run_and_wait(tool, {"murmlet-cli", "--no-launch", "ping"}) != 0) ++failures;
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  run_and_wait(tool, {"murmlet-cli", "--no-launch", "quit"});
  int status = 0;
  waitpid(app, &status, 0);
  fs::remove_all(home);

  if (!serving || times_ms.empty()) {
    std::fprintf(stderr, "The application did not answer ping.\n");
    return 1;
  }
  std::sort(times_ms.begin(), times_ms.end());
  std::printf("murmlet-cli ping round trip over %zu runs (%d failed): p50 %.2f ms, p99 %.2f ms\n", times_ms.size(),
              failures, times_ms[times_ms.size() / 2], times_ms[times_ms.size() * 99 / 100]);
  return failures == 0 ? 0 : 1;
}
