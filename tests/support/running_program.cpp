/*
 * Runs a child through posix_spawn with its standard output and error going to two files in a
 * temporary folder, so a test can read them while the child runs and again after it ends. The
 * object holds the process id and that folder together. Waiting for a signal handler and waiting
 * for the exit both poll every 10 ms until a deadline. A collected exit clears the process id,
 * which tells the destructor that there is nothing left to kill or reap.
 */
#include "support/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/eventually.h"

namespace murmlet::testing {
namespace {

using namespace std::chrono_literals;

// The caught-signals mask of a process, from /proc/<pid>/status.
std::optional<unsigned long long> caught_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is hexadecimal without a prefix, hence base 16; substr(7) drops "SigCgt:" and
    // stoull skips the whitespace after it.
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

RunningProgram::RunningProgram(pid_t pid, std::unique_ptr<TempDir> output) : pid_(pid), output_(std::move(output)) {}

// The source is left with -1, so its destructor returns early and only the new owner kills and
// reaps the child.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

RunningProgram::~RunningProgram() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  // SIGKILL alone would leave a zombie. The wait blocks until the child is collected and starts
  // again when a signal interrupts it.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
}

bool RunningProgram::wait_until_catching(int signal, std::chrono::milliseconds timeout) const {
  const std::chrono::steady_clock clock;
  return poll_until(clock, clock.now() + timeout, 10ms, [&] {
    auto mask = caught_signals(pid_);
    // Signal n is bit n - 1 of the mask: SIGTERM, 15, is bit 14, or 0x4000. A status that cannot
    // be read counts as not catching yet, so polling goes on.
    return mask && (*mask >> (signal - 1) & 1u);
  });
}

void RunningProgram::send(int signal) const { kill(pid_, signal); }

std::optional<ProgramRun> RunningProgram::wait_for_exit(std::chrono::milliseconds timeout) {
  int status = 0;
  bool lost = false;  // no such child: reaped elsewhere, or never ours
  const std::chrono::steady_clock clock;
  const bool ended = poll_until(clock, clock.now() + timeout, 10ms, [&] {
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    // With WNOHANG a child still running gives 0 and the poll continues, as it does after EINTR.
    // Other errors end the poll early.
    lost = reaped < 0 && errno != EINTR;
    return reaped == pid_ || lost;
  });
  // After a timeout pid_ stays set, so a later call can wait again and the destructor still ends
  // the child.
  if (!ended || lost) return std::nullopt;
  // The system may give a reaped id to another process, so it must not be signalled again.
  pid_ = -1;
  ProgramRun run;
  // A child that calls exit(3) gives 3; one ended by a signal gives -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.standard_output = read_file(*output_ / "stdout");
  run.standard_error = read_file(*output_ / "stderr");
  return run;
}

std::string RunningProgram::standard_output_so_far() const { return read_file(*output_ / "stdout"); }

std::string RunningProgram::standard_error_so_far() const { return read_file(*output_ / "stderr"); }

RunningProgram start_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& environment,
                             const std::filesystem::path& standard_input) {
  auto output = std::make_unique<TempDir>();
  const std::string out_path = (*output / "stdout").string();
  const std::string err_path = (*output / "stderr").string();
  std::vector<std::string> environment_text = child_environment(environment);
  std::vector<char*> argument_pointers;
  // posix_spawn wants non-const pointers. They point into argv's own strings, which must stay
  // unchanged until the spawn; the null added below ends the array.
  for (const std::string& argument : argv) argument_pointers.push_back(const_cast<char*>(argument.c_str()));
  argument_pointers.push_back(nullptr);
  std::vector<char*> environment_pointers;
  for (const std::string& entry : environment_text) environment_pointers.push_back(const_cast<char*>(entry.c_str()));
  environment_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, standard_input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The error number comes back as the result, not through errno.
  int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  return RunningProgram(pid, std::move(output));
}

}  // namespace murmlet::testing
