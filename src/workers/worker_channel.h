#pragma once
// The channel between the application and each worker process it starts: length-prefixed frames
// (a 4-byte little-endian length N, then N bytes of body) over a loopback socket or a pair of
// pipes, the worker's connection back to its owner with the token it was handed, and the short
// wait for a worker's exit code. Each protocol keeps its own records, their readers and writers
// and its caps; the failures here are kinds that each protocol words in its own sentences.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/unix_socket.h"

namespace murmlet {

inline constexpr std::size_t kFrameLengthBytes = 4;

// The caps of one protocol's frames: a body holds 1 to max_body_bytes bytes.
struct FrameLimits {
  std::size_t max_body_bytes = 0;
};

// Asked before every partial transfer of a socket frame; its failure stops the transfer and is
// handed back as it is. A socket with read and write time-outs comes back to it at least that
// often.
using FrameCheck = std::function<Result<void>()>;

enum class FrameFault {
  Stopped,  // the check failed; `stop` holds its error
  Closed,   // the other end closed, or a write moved nothing
  Failed,   // a system error, in `system`
  Refused,  // a length outside the limits, or a body too long to write; no body byte was moved
};

struct FrameError {
  FrameFault fault = FrameFault::Failed;
  Error stop;                    // when Stopped
  platform::SystemError system;  // when Failed
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

// The four length bytes of a body of `length` bytes.
std::array<char, kFrameLengthBytes> frame_length_bytes(std::uint32_t length);
// The length that four length bytes give, whatever it is.
std::uint32_t frame_length_value(std::span<const char, kFrameLengthBytes> bytes);
// That length when it is within the limits; nothing for 0 or one over the cap.
std::optional<std::size_t> frame_body_length(std::span<const char, kFrameLengthBytes> bytes, FrameLimits limits);
// The length bytes and the body as one frame, for a protocol that keeps whole frames.
std::string frame_of(std::string_view body);

// Socket transfers. With a check, a time-out of the socket or a signal only sends the transfer
// back to the check; without one, a signal is retried and a time-out is a failure.

// Fills `buffer`.
FrameResult<void> receive_exactly(const platform::UniqueFd& socket, std::span<char> buffer, const FrameCheck& check);
// Sends all of `bytes`; with more to follow they wait in this end for the next send.
FrameResult<void> send_exactly(const platform::UniqueFd& socket, std::string_view bytes, const FrameCheck& check,
                               platform::MoreFollows more = platform::MoreFollows::no);

// One frame's body: the length first (Refused outside the limits, before any body byte is read
// or any memory is reserved for it), then the body.
FrameResult<std::string> read_frame(const platform::UniqueFd& socket, FrameLimits limits, const FrameCheck& check);
// One frame of `body` (Refused when empty or over the limits, before anything is sent). The
// length is held back until the body is sent, so the peer wakes once for the whole frame.
FrameResult<void> write_frame(const platform::UniqueFd& socket, std::string_view body, FrameLimits limits,
                              const FrameCheck& check);

// Pipe transfers, blocking without a limit; Closed at the end of input, Failed on a system error.
// The descriptors are numbers, so that a worker can read its standard input.
FrameResult<std::string> read_pipe_frame(int input_fd, FrameLimits limits);
FrameResult<void> write_pipe_frame(int output_fd, std::string_view body, FrameLimits limits);

// When the worker takes its token: the punctuation worker refuses a wrong token before it
// connects, the recognition worker connects first (its owner then sees a connection that sends
// nothing).
enum class TokenTaken { BeforeConnecting, AfterConnecting };

// What becomes of a token variable whose value is not UTF-8: the recognition worker removes it
// like any other, the punctuation worker ends and leaves it where it is.
enum class UnreadableToken { Removed, Kept };

// The owner's side of the start: the wait for the worker's connection on a non-blocking loopback
// listener and for the token it sends first.
enum class AcceptFault {
  Stopped,       // the check failed before the worker's connection came; `stop` holds its error
  ChildUnknown,  // the child could not be asked whether it runs
  ChildEnded,    // the child ended before it connected
  AcceptFailed,
  ConfigureFailed,  // a connection's blocking mode or time-outs could not be set
  HandshakeFailed,  // the child ended after a connection that stopped short of a whole token
  WrongToken,       // the child ended after a connection whose token was wrong
};

// How long a connection may take to send its whole token before it is closed. The worker sends
// it as soon as it has connected, so only a stranger comes near this.
inline constexpr std::chrono::milliseconds kWorkerTokenWindow{2'000};
// The most connections waiting for their token at once; when one more comes, the oldest is
// closed.
inline constexpr std::size_t kMaxWorkerTokenWaits = 32;

struct AcceptError {
  AcceptFault fault = AcceptFault::AcceptFailed;
  Error stop;  // when Stopped
};

// Asks the check, then whether the child still runs, then takes every pending connection, and
// waits up to `interval` for more to happen, until the worker's connection has come or the check
// stops the wait. Any local process can reach the listener, so connections are read side by side
// and none holds the wait: one from off this machine is closed at once, one whose first bytes are
// not `token` once they have all come, one that stops short or sends nothing once
// kWorkerTokenWindow has passed since it came; the wait goes on. The worker's connection is
// blocking, has `socket_timeout` for reads and writes and no send delay, and is returned once its
// first bytes are `token`. When the child ends after a connection was closed, that connection was
// most likely its own, and why it was closed is the fault.
std::expected<platform::UniqueFd, AcceptError> accept_worker_connection(
    const platform::UniqueFd& listener, platform::ChildProcess& child, std::string_view token,
    std::chrono::milliseconds socket_timeout, std::chrono::milliseconds interval, const FrameCheck& check);

// The worker's side of the start: the token its owner put in the environment variable, read
// once and removed so that nothing the worker starts can see it.
struct OwnerToken {
  std::string_view variable;
  std::size_t bytes = 0;
  TokenTaken taken = TokenTaken::BeforeConnecting;
  UnreadableToken unreadable = UnreadableToken::Kept;
};

enum class OwnerFault {
  InvalidEndpoint,  // not an IP address and port
  NotLoopback,      // an address off this machine
  TokenMissing,     // unset or not UTF-8
  TokenInvalid,     // not the expected length
  ConnectFailed,
  TimeoutFailed,
  HandshakeFailed,  // the token could not be sent
};

// The token variable's value, removed from the environment; nothing when it is unset or not
// UTF-8 (and then removed or kept as `unreadable` says).
std::optional<std::string> take_owner_token(std::string_view variable, UnreadableToken unreadable);

// Connects to the owner at `endpoint` ("127.0.0.1:4100" or "[::1]:4100"), which must be a
// loopback address, takes the token before or after connecting, sets the socket's read and write time-outs when given,
// turns off the send delay (small frames go out at once; without it they only wait a little
// longer) and sends the token. The socket is blocking.
std::expected<platform::UniqueFd, OwnerFault> connect_to_owner(
    std::string_view endpoint, OwnerToken token, std::optional<std::chrono::milliseconds> timeouts = std::nullopt);

// How a child ended, polling every `interval` until `window` has passed. A worker that closes its
// socket is reaped a moment later, so a disconnection is followed by a short poll: an exit code
// read too early would be reported as 0. Nothing when it still runs or cannot be asked.
std::optional<platform::ChildExit> poll_child_exit_within(platform::ChildProcess& child,
                                                          std::chrono::milliseconds window,
                                                          std::chrono::milliseconds interval);

}  // namespace murmlet
