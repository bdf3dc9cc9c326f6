#include "platform/process.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace murmlet::platform
