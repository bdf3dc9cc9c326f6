#pragma once
// Which process holds a listening TCP socket: the kernel's socket table of the process's network
// namespace (/proc/<pid>/net/tcp) gives the inode of the socket that listens on a port, and the
// process's open descriptors (/proc/<pid>/fd) show whether it holds that socket.

#include <sys/types.h>

#include <cstdint>

#include "platform/files.h"

namespace murmlet::platform {

// True when process `pid` itself holds a socket listening on 127.0.0.1:`port`; false when
// another process (or none) listens there. Reading another user's descriptors is refused by the
// system (EACCES) and reported as an error.
SystemResult<bool> process_listens_on_loopback_port(pid_t pid, std::uint16_t port);

}  // namespace murmlet::platform
