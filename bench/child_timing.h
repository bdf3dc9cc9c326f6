#pragma once
// Timing child processes for the benchmarks: the floor that worker start-ups are measured
// against (starting a program that exits at once, and reaping it), and the run of a reference
// tool that a benchmark sets its own work against.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

extern char** environ;

namespace murmlet::bench {

// Seconds from the spawn of `spec` until it has exited and been reaped; nothing when it could
// not be spawned.
inline std::optional<double> seconds_to_spawn_and_reap(const platform::ChildLaunch& spec) {
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::spawn_child(spec);
  if (!child) return std::nullopt;
  while (true) {
    auto ended = platform::poll_child(*child);
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of `program` with `arguments`, its output discarded; a negative value when it failed.
inline double time_program(const std::string& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts = {program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {}
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

}  // namespace murmlet::bench
