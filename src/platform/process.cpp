#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace murmlet::platform {

SystemResult<std::filesystem::path> current_executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(SystemError{errno});
    // readlink does not say whether it cut the path short; a full buffer might have.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

pid_t current_process_id() { return ::getpid(); }

std::optional<std::string> machine_hardware_name() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.machine[0] == '\0') return std::nullopt;
  return std::string(names.machine);
}

pid_t parent_process_id() { return ::getppid(); }

std::uint32_t effective_user_id() { return ::geteuid(); }

void remove_environment_variable(const char* name) { ::unsetenv(name); }

void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Cannot fail for SIGPIPE with a valid action.
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

void end_process_now(int status) { ::_exit(status); }

SystemError replace_process_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The new program starts as a fresh launch would: a signal this one blocked or ignored (the
  // shell's exit signals, a broken pipe) would otherwise stay so across the exec.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(program.c_str(), argv.data());
  return SystemError{errno};
}

}  // namespace murmlet::platform
