#pragma once
// Facts about the running process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace murmlet::platform {

// The absolute path of the running executable, links resolved (/proc/self/exe).
SystemResult<std::filesystem::path> current_executable_path();

// The id of this process (getpid), as logs, markers and the front-most application check use it.
pid_t current_process_id();

// The machine's hardware name as uname(2) gives it ("x86_64", "aarch64"), or nothing when the
// kernel does not answer.
std::optional<std::string> machine_hardware_name();

// The effective user id of this process (geteuid), whose files the program may change.
std::uint32_t effective_user_id();
// Whether this process runs with the effective user id of root.
inline bool running_as_root() { return effective_user_id() == 0; }

// The id of this process's parent (getppid). Once the parent has ended it is the process that
// adopted this one (init, id 1, or a subreaper), so a changed answer means the parent is gone.
pid_t parent_process_id();

// Removes `name` from this process's environment (unsetenv); children started later lack it.
void remove_environment_variable(const char* name);

// From now on, for the whole process, a write to a pipe whose reader has gone fails with EPIPE
// instead of raising SIGPIPE, which would end the process without a word. Children started later
// get the default back (spawn_child resets it).
void ignore_broken_pipe_signal();

// Ends the process at once with `status` (_exit): no destructors, no exit handlers, no flushing.
[[noreturn]] void end_process_now(int status);

// Runs `program` in place of this process (execv), with `arguments` as its whole argument list,
// argument 0 first; the process id stays. Returns only when that failed, with the reason.
SystemError replace_process_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace murmlet::platform
