#pragma once
// A program started as a child process that keeps running while the test acts on it: waits
// until it handles a signal, sends signals, and collects how it ended. A child still running
// when the object goes is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

class RunningProgram {
 public:
  RunningProgram(pid_t pid, std::unique_ptr<TempDir> output);
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&&) = delete;
  ~RunningProgram();

  pid_t pid() const { return pid_; }

  // Whether the child catches `signal` (has installed a handler for it) within `timeout`.
  bool wait_until_catching(int signal, std::chrono::milliseconds timeout) const;

  void send(int signal) const;

  // What the child has written so far, while it runs.
  std::string standard_output_so_far() const;
  std::string standard_error_so_far() const;

  // How the child ended, once it has, within `timeout`; its standard output and error.
  std::optional<ProgramRun> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;  // -1 once reaped
  std::unique_ptr<TempDir> output_;
};

// `argv` starts with argument 0; standard input is read from `standard_input` (empty unless
// given), standard output and error go to files.
RunningProgram start_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& environment = {},
                             const std::filesystem::path& standard_input = "/dev/null");

}  // namespace murmlet::testing
