/*
 * Spawns a child with its output and error streams on two pipes, reads both until they close, and
 * then reaps it. Trouble in setting up the child throws, while the child's own failure is reported
 * in the returned ProgramRun. There is no time limit: the call blocks for as long as the child, or
 * a process that inherited its streams, keeps a pipe open.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace murmlet::testing {
namespace {

// The posix_spawn functions return their error number instead of setting errno, so the message is
// made from the result.
void check(int result, const char* what) {
  if (result != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
}

}  // namespace

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // The split is at the first equals sign, so "A=b=c" is the variable A with the value "b=c". An
    // entry without one is dropped.
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) merged[name] = value;
  std::vector<std::string> environment_text;
  for (const auto& [name, value] : merged) environment_text.push_back(name + "=" + value);
  return environment_text;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& standard_input) {
  std::vector<std::string> environment_text = child_environment(environment);

  std::vector<char*> argument_pointers;
  // These pointers borrow the strings of argv and environment_text, so neither may change before
  // posix_spawn has returned.
  for (const std::string& argument : argv) argument_pointers.push_back(const_cast<char*>(argument.c_str()));
  argument_pointers.push_back(nullptr);
  std::vector<char*> environment_pointers;
  for (const std::string& entry : environment_text) environment_pointers.push_back(const_cast<char*>(entry.c_str()));
  environment_pointers.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of this child and of others started meanwhile,
  // which could otherwise hold a write end open and delay end of file. The duplicates made on
  // descriptors 1 and 2 don't carry the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  check(posix_spawn_file_actions_addopen(&actions, 0, standard_input.c_str(), O_RDONLY, 0), "addopen");
  check(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1), "adddup2");
  check(posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2), "adddup2");
  pid_t pid = 0;
  int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    check(spawned, "posix_spawn");
  }

  ProgramRun run;
  // Both pipes are watched at once, because a child blocked on a full error pipe would never
  // finish the output pipe, and the other way round.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.standard_output, &run.standard_error};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // must then find the end. A descriptor set to -1 is ignored by poll.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // An exit with 3 gives status 3 and signal 0; an end by SIGKILL gives status -1 and signal 9.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

}  // namespace murmlet::testing
