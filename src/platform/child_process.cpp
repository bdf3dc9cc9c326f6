/*
 * Starts programs with posix_spawnp, reads their piped output and collects how they ended.
 * spawn_child turns a ChildLaunch into file actions, attributes, arguments and an environment, and
 * hands back the pid together with the parent's pipe ends. That pid is the state the other
 * functions share: poll_child and wait_for_child set it to -1 once they reap the child and keep
 * the result in `ended`, and the killing functions check it before they signal. Dropping or
 * overwriting a child that ends with its owner runs kill_and_reap_child, which can block for up to
 * kReapLimit. There is no locking, so threads sharing a ChildProcess must take turns.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace murmlet::platform {
namespace {

// waitpid has no timeout, so the limit is kept by asking without blocking and sleeping between the
// attempts.
constexpr auto kReapPollInterval = std::chrono::milliseconds(10);
constexpr auto kReapLimit = std::chrono::seconds(2);

// Exit code 3 gives {3, 0}; death by SIGKILL gives {nullopt, 9}. The empty result is for a status
// that is neither, such as a stopped child, which the waitpid calls here do not ask for.
ChildExit child_exit_from_status(int status) {
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ChildExit{std::nullopt, WTERMSIG(status)};
  return ChildExit{};
}

// The spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Destroying an object that was never initialised is undefined, so each flag is set only after
  // its init call has succeeded.
  bool actions_ready = false;
  bool attributes_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// For output the parent keeps the read end, for standard input the write end. The other end stays
// here and closes when spawn_child returns.
struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

SystemResult<PipeEnds> make_output_pipe() {
  int ends[2];
  // Close-on-exec is set as the pipe is made, leaving no moment in which a child started by
  // another thread could inherit an end and hold back the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemError{errno});
  PipeEnds pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // Only our end is non-blocking: the flag belongs to the open file, and the child's end must
  // block like any ordinary output.
  int flags = ::fcntl(pipe.read_end.fd, F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read_end.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return pipe;
}

// Connects descriptor `target` of the child to /dev/null or to a new pipe.
SystemResult<void> plan_stream(SpawnSetup& setup, ChildStream stream, int target, std::optional<PipeEnds>& pipe) {
  // The posix_spawn functions return their error number instead of setting errno. They only record
  // an action by descriptor number, so `pipe` has to stay open until the spawn.
  int error = 0;
  switch (stream) {
    case ChildStream::Null:
      error = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
      break;
    case ChildStream::Pipe: {
      auto made = make_output_pipe();
      if (!made) return std::unexpected(made.error());
      pipe = std::move(*made);
      // dup2 clears close-on-exec on the copy; both originals close at exec.
      error = posix_spawn_file_actions_adddup2(&setup.actions, pipe->write_end.fd, target);
      break;
    }
  }
  if (error != 0) return std::unexpected(SystemError{error});
  return {};
}

}  // namespace

// The source's pid becomes -1, so its destructor leaves the moved child alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      lifetime(other.lifetime),
      ended(std::move(other.ended)),
      standard_output(std::move(other.standard_output)),
      standard_error(std::move(other.standard_error)),
      standard_input(std::move(other.standard_input)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be dealt with before its pid is overwritten, or nobody could reap
    // it.
    if (lifetime == ChildLifetime::EndsWithOwner) kill_and_reap_child(*this);
    pid = std::exchange(other.pid, -1);
    lifetime = other.lifetime;
    ended = std::move(other.ended);
    standard_output = std::move(other.standard_output);
    standard_error = std::move(other.standard_error);
    standard_input = std::move(other.standard_input);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (lifetime == ChildLifetime::EndsWithOwner) kill_and_reap_child(*this);
}

// File actions run in the child in the order they are added here: standard input, working folder,
// output, error, then the closing of other descriptors. Every error return comes before a child
// exists or because none could be started, so the caller has nothing to reap.
SystemResult<ChildProcess> spawn_child(const ChildLaunch& launch) {
  for (const std::string& argument : launch.arguments) {
    // A C argument ends at the first NUL byte: the child would get another argument.
    if (argument.find('\0') != std::string::npos) return std::unexpected(SystemError{EINVAL});
  }
  if (launch.program.empty() || launch.program.find('\0') != std::string::npos) {
    return std::unexpected(SystemError{EINVAL});
  }

  SpawnSetup setup;
  if (int error = posix_spawn_file_actions_init(&setup.actions); error != 0) return std::unexpected(SystemError{error});
  setup.actions_ready = true;
  if (int error = posix_spawnattr_init(&setup.attributes); error != 0) return std::unexpected(SystemError{error});
  setup.attributes_ready = true;

  // A child must not inherit a signal that one of our threads blocks or ignores.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  if (int error = posix_spawnattr_setsigmask(&setup.attributes, &no_signals); error != 0) {
    return std::unexpected(SystemError{error});
  }
  if (int error = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals); error != 0) {
    return std::unexpected(SystemError{error});
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Group 0 means a new group named after the child: child 4321 leads group 4321, which
  // kill_child_group reaches as -4321. A child that outlives its owner gets one whatever `group`
  // says.
  if (launch.lifetime == ChildLifetime::OutlivesOwner || launch.group == ChildGroup::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (int error = posix_spawnattr_setpgroup(&setup.attributes, 0); error != 0)
      return std::unexpected(SystemError{error});
  }
  // The mask, default signals and group set above take effect only if their flags are given here.
  if (int error = posix_spawnattr_setflags(&setup.attributes, flags); error != 0) {
    return std::unexpected(SystemError{error});
  }

  std::optional<PipeEnds> input_pipe;
  if (launch.standard_input == ChildInput::Pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemError{errno});
    input_pipe = PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (int error = posix_spawn_file_actions_adddup2(&setup.actions, input_pipe->read_end.fd, STDIN_FILENO);
        error != 0) {
      return std::unexpected(SystemError{error});
    }
  } else if (launch.standard_input == ChildInput::Null) {
    // ChildInput::Inherited matches neither branch, so descriptor 0 passes to the child untouched.
    if (int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error != 0) {
      return std::unexpected(SystemError{error});
    }
  }
  if (launch.working_directory) {
    if (launch.working_directory->empty() || launch.working_directory->native().find('\0') != std::string::npos) {
      return std::unexpected(SystemError{EINVAL});
    }
    // Changing folder as a file action affects the child alone; a chdir in this process would move
    // all its threads.
    if (int error = posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_directory->c_str());
        error != 0) {
      return std::unexpected(SystemError{error});
    }
  }
  std::optional<PipeEnds> output_pipe;
  std::optional<PipeEnds> error_pipe;
  if (auto planned = plan_stream(setup, launch.standard_output, STDOUT_FILENO, output_pipe); !planned) {
    return std::unexpected(planned.error());
  }
  if (auto planned = plan_stream(setup, launch.standard_error, STDERR_FILENO, error_pipe); !planned) {
    return std::unexpected(planned.error());
  }

  if (launch.argument_zero && launch.argument_zero->find('\0') != std::string::npos) {
    return std::unexpected(SystemError{EINVAL});
  }
  std::vector<char*> argv;
  // Two more than the arguments: argument 0 and the closing null pointer. The entries point into
  // `launch`, which must stay unchanged until the spawn.
  argv.reserve(launch.arguments.size() + 2);
  argv.push_back(const_cast<char*>(launch.argument_zero ? launch.argument_zero->c_str() : launch.program.c_str()));
  for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The inherited environment with the extra variables in place of any of the same name and
  // without the removed ones.
  std::vector<std::string> added;
  // A "=" in a name would shift the split: name "A=B" with value "c" would reach the child as A
  // with the value "B=c".
  for (const auto& [name, value] : launch.extra_environment) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::unexpected(SystemError{EINVAL});
    }
    added.push_back(name + "=" + value);
  }
  // The "=" must follow directly, so "PATH" matches "PATH=/bin" but not "PATHS=/bin". The size
  // comparison keeps the index inside the text.
  auto names = [](const std::string_view text, std::string_view name) {
    return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
  };
  std::vector<char*> envp;
  char** environment = environ;
  // With nothing to add or remove, the child gets this process's environment array as it is.
  if (!added.empty() || !launch.removed_environment.empty()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const bool replaced = std::ranges::any_of(launch.extra_environment,
                                                [&](const auto& variable) { return names(text, variable.first); });
      const bool removed =
          std::ranges::any_of(launch.removed_environment, [&](const std::string& name) { return names(text, name); });
      // Dropping the inherited entry avoids duplicates: LANG=C with an extra LANG=de leaves only
      // LANG=de. A name both removed and set anew ends up with the new value.
      if (!replaced && !removed) envp.push_back(*entry);
    }
    // Pointers are taken only now that `added` is complete; growing the vector could move its
    // strings and leave earlier pointers dangling.
    for (std::string& variable : added) envp.push_back(variable.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }
  // This has to be the last file action: the dup2 actions before it still need the pipe
  // descriptors, which may lie above 2.
  if (launch.descriptors == ChildDescriptors::StandardOnly) {
    if (int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1); error != 0) {
      return std::unexpected(SystemError{error});
    }
  }

  pid_t pid = -1;
  // glibc's posix_spawnp reports a failed exec (a missing program) as the call's error.
  int error = posix_spawnp(&pid, launch.program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
  if (error != 0) return std::unexpected(SystemError{error});

  ChildProcess child;
  child.pid = pid;
  child.lifetime = launch.lifetime;
  // Only the parent's ends are moved out. The child's ends close on return; if a write end stayed
  // open here, read_available would never see the end of file.
  if (output_pipe) child.standard_output = std::move(output_pipe->read_end);
  if (error_pipe) child.standard_error = std::move(error_pipe->read_end);
  if (input_pipe) child.standard_input = std::move(input_pipe->write_end);
  return child;
}

// Once the pid is cleared, this repeats the stored result without a system call. For a child that
// was never started that result is empty, the same answer as for one still running.
SystemResult<std::optional<ChildExit>> poll_child(ChildProcess& child) {
  if (child.pid < 0) return child.ended;
  int status = 0;
  pid_t answered;
  do {
    answered = ::waitpid(child.pid, &status, WNOHANG);
  } while (answered < 0 && errno == EINTR);
  if (answered < 0) return std::unexpected(SystemError{errno});
  if (answered == 0) return std::optional<ChildExit>();
  // Cleared as soon as the child is reaped, because the system may now give the number to an
  // unrelated process.
  child.pid = -1;
  child.ended = child_exit_from_status(status);
  return child.ended;
}

// Reaches a group only if the child was started as its leader. Call it before the child is reaped,
// since reaping clears the pid and turns this into a no-op even if other members of the group
// still run. The check also matters because negating -1 would address process 1.
void kill_child_group(const ChildProcess& child) {
  if (child.pid > 0) ::kill(-child.pid, SIGKILL);
}

// Can be called again after the child was reaped and then returns the stored result; a child never
// started gives ECHILD. Drain piped output before or during the wait: a child blocked on a full
// pipe does not end.
SystemResult<ChildExit> wait_for_child(ChildProcess& child) {
  if (child.pid < 0) {
    if (child.ended) return *child.ended;
    return std::unexpected(SystemError{ECHILD});
  }
  int status = 0;
  pid_t answered;
  do {
    answered = ::waitpid(child.pid, &status, 0);
  } while (answered < 0 && errno == EINTR);
  if (answered < 0) return std::unexpected(SystemError{errno});
  child.pid = -1;
  child.ended = child_exit_from_status(status);
  return *child.ended;
}

// {3, 0} reads "exit status: 3" and {nullopt, 9} reads "signal: 9".
std::string describe_child_exit(const ChildExit& exit) {
  if (exit.exit_code) return "exit status: " + std::to_string(*exit.exit_code);
  return "signal: " + std::to_string(exit.signal);
}

// Signals the child alone, not its group. SIGKILL cannot be caught, but a process stuck in a
// kernel call may take a while to go, hence the limit.
bool kill_and_reap_child(ChildProcess& child) {
  if (child.pid < 0) return true;
  ::kill(child.pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kReapLimit;
  while (true) {
    auto polled = poll_child(child);
    if (!polled) {
      // Nothing left to wait for (someone else reaped it): the record is cleared.
      if (polled.error().code == ECHILD) child.pid = -1;
      // Any other error keeps the pid, so the answer is false and a later attempt is possible.
      return child.pid < 0;
    }
    if (*polled) return true;
    // Checked after the poll, so a child that ended during the last sleep still counts as reaped.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPollInterval);
  }
}

SystemResult<bool> wait_until_readable(const UniqueFd& file, std::chrono::milliseconds timeout) {
  // poll reports a hang-up without being asked, so a writer that closes its end also ends the
  // wait.
  pollfd entry{.fd = file.fd, .events = POLLIN, .revents = 0};
  for (;;) {
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

// False means either that nothing more is there now or that the limit was passed; the caller tells
// them apart by the buffer's size.
SystemResult<bool> read_available(const UniqueFd& file, std::string& buffer, std::size_t max_bytes) {
  char chunk[4096];
  // The limit is tested before each read, so the buffer can pass it by up to one chunk. With a
  // limit of 100, an empty buffer and 5000 bytes waiting, one read may take 4096 and the loop
  // stops, leaving 904 in the pipe.
  while (buffer.size() <= max_bytes) {
    ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(SystemError{errno});
  }
  return false;
}

}  // namespace murmlet::platform
