#pragma once
// Waiting for another process to end without being its parent: a process descriptor
// (pidfd_open) becomes readable when the process exits, and can be waited for together with a
// socket in one poll. Every descriptor made here is close-on-exec, so no child inherits it.

#include <sys/types.h>

#include <span>
#include <utility>

#include "platform/files.h"

namespace murmlet::platform {

// A connected pair of Unix stream sockets; closing one end makes the other readable.
SystemResult<std::pair<UniqueFd, UniqueFd>> make_socket_pair();

// A descriptor that becomes readable once process `pid` has ended (ESRCH when it is gone already).
SystemResult<UniqueFd> open_process_exit_descriptor(pid_t pid);

// Whether the descriptor closes at exec.
SystemResult<bool> is_close_on_exec(const UniqueFd& file);

// Blocks until one of `descriptors` is readable, hung up or in error; a wait interrupted by a
// signal is repeated.
SystemResult<void> wait_until_any_readable(std::span<const int> descriptors);

}  // namespace murmlet::platform
