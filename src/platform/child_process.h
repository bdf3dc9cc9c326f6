#pragma once
// Child processes started from an argument vector, never through a shell, and ended by their
// owner: killed with SIGKILL and then polled every 10 ms for up to 2 seconds until reaped. The one
// exception is a program the user keeps (ChildLifetime::OutlivesOwner).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace murmlet::platform {

enum class ChildStream {
  Null,  // /dev/null
  Pipe,  // a pipe whose read end the parent keeps
};

enum class ChildInput {
  Null,       // /dev/null
  Pipe,       // a pipe whose write end the parent keeps: the child sees end of input once it closes
  Inherited,  // this process's own standard input
};

enum class ChildGroup {
  Inherited,  // the parent's process group
  // A process group of its own whose id is the child's id, so that the whole group (the child and
  // everything it starts) can be signalled at once.
  Own,
};

enum class ChildDescriptors {
  // Every descriptor without close-on-exec reaches the child, as exec leaves it.
  Inherited,
  // Only the three standard streams: every descriptor above 2 is closed in the child, so that a
  // descriptor another thread opened without close-on-exec never reaches it.
  StandardOnly,
};

enum class ChildLifetime {
  // Killed and reaped when its ChildProcess is dropped.
  EndsWithOwner,
  // A program the user keeps, such as the application that the command-line tool starts: it runs
  // in a process group of its own, so that an interrupt typed at the terminal does not reach it,
  // and is left running when its ChildProcess is dropped.
  OutlivesOwner,
};

struct ChildLaunch {
  // A name without "/" is looked for in the PATH of this process, as execvp does.
  std::string program;
  // The arguments after argument 0, which is the program as given.
  std::vector<std::string> arguments;
  ChildStream standard_output = ChildStream::Null;
  ChildStream standard_error = ChildStream::Null;
  // The child's working folder, the parent's when unset. The change of folder comes before the
  // program is looked up: give an absolute program path with it.
  std::optional<std::filesystem::path> working_directory;
  ChildLifetime lifetime = ChildLifetime::EndsWithOwner;
  // Variables set in the child's environment on top of this process's (NAME, value); a secret
  // passed this way is not visible in the process list as an argument would be.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Variables of this process's environment that the child does not get (unless
  // extra_environment sets them anew).
  std::vector<std::string> removed_environment;
  ChildDescriptors descriptors = ChildDescriptors::Inherited;
  ChildInput standard_input = ChildInput::Null;
  // The child's argument 0, the name the process list shows; the program when unset.
  std::optional<std::string> argument_zero;
  ChildGroup group = ChildGroup::Inherited;
  // The rest of the environment is inherited unchanged.
};

struct ChildExit {
  std::optional<int> exit_code;  // when the child called exit
  int signal = 0;                // the signal that ended it, otherwise
};

// A started child. Dropping one that has not been reaped kills and reaps it, so no process the
// program started outlives its owner unnoticed, unless it was started to outlive it.
struct ChildProcess {
  pid_t pid = -1;  // -1 once reaped (or never started)
  ChildLifetime lifetime = ChildLifetime::EndsWithOwner;
  std::optional<ChildExit> ended;  // how it ended, once reaped by poll or wait
  UniqueFd standard_output;        // read end, non-blocking, when piped
  UniqueFd standard_error;         // read end, non-blocking, when piped
  UniqueFd standard_input;         // write end, blocking, when piped

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

// Starts the child with default signal dispositions and an empty signal mask. A program that
// cannot be found or executed is an error here (ENOENT, EACCES …), not a child that exits.
SystemResult<ChildProcess> spawn_child(const ChildLaunch& launch);

// Without waiting: nothing while the child runs, how it ended once it has (and it is reaped).
SystemResult<std::optional<ChildExit>> poll_child(ChildProcess& child);

// SIGKILL to the child's own process group (ChildGroup::Own) while the child has not been reaped.
void kill_child_group(const ChildProcess& child);

// Waits, without a limit, until the child has ended and is reaped.
SystemResult<ChildExit> wait_for_child(ChildProcess& child);

// "exit status: N" or "signal: N", as a message shows how a child ended.
std::string describe_child_exit(const ChildExit& exit);

// SIGKILL, then polls every 10 ms for up to 2 seconds; true once the child is reaped (also when
// it had been already). A child that is not gone by then stays recorded for a later attempt.
bool kill_and_reap_child(ChildProcess& child);

// Waits up to `timeout` for the descriptor to have bytes or its end of file to read: true when it
// has, false when the time ran out.
SystemResult<bool> wait_until_readable(const UniqueFd& file, std::chrono::milliseconds timeout);

// Appends what the non-blocking descriptor holds now to `buffer`, reading at most until the
// buffer is longer than `max_bytes`; true when the writer has closed its end (end of file).
SystemResult<bool> read_available(const UniqueFd& file, std::string& buffer, std::size_t max_bytes);

}  // namespace murmlet::platform
