#include "platform/url_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/child_process.h"

namespace murmlet::platform {
namespace {

// Only async-signal-safe calls from here on: the process that runs this is a fork of a
// process with other threads.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ProcessSlot<std::filesystem::path>& url_opener_program_slot() {
  static ProcessSlot<std::filesystem::path> slot{std::filesystem::path(kSystemUrlOpener)};
  return slot;
}

SystemResult<void> start_url_opener(std::string_view address) {
  // A C argument ends at the first NUL byte: the opener would get another address.
  if (address.find('\0') != std::string_view::npos) return std::unexpected(SystemError{EINVAL});

  // Everything the child processes use is made before forking.
  const std::string program = url_opener_program_slot().get().string();
  const std::string name = std::filesystem::path(program).filename().string();
  const std::string argument(address);
  char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t no_signals;
  sigemptyset(&no_signals);

  // The opener is a grandchild: its parent ends at once and is reaped here, and the opener
  // itself, reparented to init, is reaped there. A pipe closed by the exec reports a start
  // failure back.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SystemError{errno});
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(SystemError{error});
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t opener = ::_Fork();
    if (opener < 0) report_and_exit(report[1], errno);
    if (opener > 0) ::_exit(0);
    // The browser it may start should outlive neither a signal to our process group nor a
    // blocked or ignored signal inherited from one of our threads.
    ::setsid();
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
    ::execv(program.c_str(), argv);
    report_and_exit(report[1], errno);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(SystemError{child_error});
  // A parent that died before it could start the opener said nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(SystemError{ECHILD});
  return {};
}

SystemResult<int> run_url_opener(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return std::unexpected(SystemError{EINVAL});
  ChildLaunch spec{
      .program = url_opener_program_slot().get().string(),
      .arguments = {std::string(address)},
      .descriptors = ChildDescriptors::StandardOnly,
  };
  SystemResult<ChildProcess> child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  SystemResult<ChildExit> ended = wait_for_child(*child);
  if (!ended) return std::unexpected(ended.error());
  if (ended->exit_code) return *ended->exit_code;
  return 128 + ended->signal;
}

}  // namespace murmlet::platform
