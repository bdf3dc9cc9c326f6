#pragma once
// Unix-domain stream sockets, each call wrapped once: a listener whose socket file is private from
// the moment it exists, connections, and the sends, receives and peer check on them.
//
// A socket is named either by a path, which must fit a socket address, or by a name in a folder
// the caller holds open, which is reached through the folder's descriptor and so may lie below a
// path of any length.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace murmlet::platform {

// The longest socket path, in bytes, that is bound or connected to: a socket address of 104
// bytes less its terminating NUL, the smallest limit of the systems Murmlet runs on, so that a
// path that works on one works on every other.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

enum class SocketBlocking { Blocking, NonBlocking };

// A listening socket (close-on-exec) bound to `path`. The socket file is created with no more
// than `mode` (less the file-creation mask, which is left as it is) and set to exactly `mode`
// before the socket listens, so no one can connect while it is wider. Errors: EINVAL for a path
// with a NUL byte, ENAMETOOLONG for one longer than kMaxSocketPathBytes, EADDRINUSE when anything
// already lies at the path (nothing there is replaced).
SystemResult<UniqueFd> listen_on_socket_path(const std::filesystem::path& path, mode_t mode, SocketBlocking blocking);

// The same for the socket `name` in the open `folder` (a descriptor of the folder, O_PATH is
// enough). `name` is one file name: no "/" and no NUL byte (EINVAL).
SystemResult<UniqueFd> listen_on_socket_in(const UniqueFd& folder, std::string_view name, mode_t mode,
                                           SocketBlocking blocking);

// A stream connected to the socket at `path` (close-on-exec); the same errors for the path as
// listen_on_socket_path, ENOENT or ECONNREFUSED when nothing listens there. A non-blocking
// connection may still be under way (wait until it is writable).
SystemResult<UniqueFd> connect_to_socket_path(const std::filesystem::path& path, SocketBlocking blocking);

// The same for the socket `name` in the open `folder`.
SystemResult<UniqueFd> connect_to_socket_in(const UniqueFd& folder, std::string_view name, SocketBlocking blocking);

// Whether the process at the other end of a connected socket runs as this process's effective
// user.
SystemResult<bool> peer_is_current_user(int socket_fd);

// Whether the caller's next send continues the same message. With more to come, a TCP socket
// holds the bytes back until that send (MSG_MORE), so the peer is woken once for the whole
// message; other sockets ignore it.
enum class MoreFollows : bool { no, yes };

// Sends every byte on a blocking socket, repeating sends that a signal interrupted or that went
// in part. A peer that has gone away is EPIPE, never a SIGPIPE that would end the process.
SystemResult<void> send_all(int socket_fd, std::string_view bytes, MoreFollows more = MoreFollows::no);

// One receive of at most `size` bytes, repeated when a signal interrupts it; 0 at the end of the
// stream.
SystemResult<std::size_t> receive_some(int socket_fd, void* buffer, std::size_t size);

// Ends the sending direction, so that the peer reads the end of the stream.
SystemResult<void> shut_down_sending(int socket_fd);

}  // namespace murmlet::platform
