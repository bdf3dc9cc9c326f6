/*
 * Carries length-prefixed frames over sockets and pipes, and sets up the socket between an owner
 * and its worker process. The worker takes a token from its environment, connects and sends the
 * token as its first bytes; the owner accepts connections until one has delivered that token, and
 * only then do frames follow. Socket transfers share one loop that asks a caller's check between
 * partial moves, while pipe transfers simply block. Both kinds use the same length encoding and
 * size limits and report the same faults.
 */
#include "workers/worker_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/text_utf8.h"
#include "platform/loopback_tcp.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace murmlet {
namespace {

std::unexpected<FrameError> frame_fault(FrameFault fault) { return std::unexpected(FrameError{.fault = fault}); }

std::unexpected<FrameError> system_fault(platform::SystemError error) {
  return std::unexpected(FrameError{.fault = FrameFault::Failed, .system = error});
}

// A time-out of the socket or a signal only means: look at the check again.
bool retried_with_check(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// Moves `size` bytes in partial transfers, asking the check before each one.
template <class Transfer>
FrameResult<void> transfer_exactly(std::size_t size, const FrameCheck& check, Transfer transfer_some) {
  // Counts the bytes already moved and is also the offset of the next transfer: for 10 bytes
  // arriving as 4 and 6 it goes 0, 4, 10. A size of zero succeeds without asking the check.
  std::size_t done = 0;
  while (done < size) {
    if (check) {
      if (auto checked = check(); !checked) {
        return std::unexpected(FrameError{.fault = FrameFault::Stopped, .stop = std::move(checked.error())});
      }
    }
    platform::SystemResult<std::size_t> moved = transfer_some(done);
    if (!moved) {
      const int code = moved.error().code;
      // With a check, a socket time-out only leads back to it, so the check decides how long to
      // wait in all. Without one, a time-out ends the transfer as a failure; only an interrupting
      // signal is retried.
      if (code == EINTR || (check && retried_with_check(code))) continue;
      return system_fault(moved.error());
    }
    // Nothing moved means that the peer has closed the stream, even if part of the bytes had
    // already come.
    if (*moved == 0) return frame_fault(FrameFault::Closed);
    done += *moved;
  }
  return {};
}

// Gives the end of a pipe the same fault as a closed socket, so readers of frames need not know
// which of the two they have.
FrameResult<void> from_pipe_result(const platform::SystemResult<void>& moved) {
  if (moved) return {};
  if (moved.error().code == platform::kEndOfInput) return frame_fault(FrameFault::Closed);
  return system_fault(moved.error());
}

// A connection that has not yet sent the whole token.
struct TokenCandidate {
  platform::UniqueFd socket;
  // Never grows beyond the token's length, because read_candidate asks only for what is still
  // missing.
  std::string received;
  // Set once on accepting; bytes that trickle in do not extend it.
  std::chrono::steady_clock::time_point closes_at;
};

// Short means that the stream ended or failed before the whole token came; Wrong means that enough
// bytes came but they differ.
enum class CandidateState { Waiting, Proven, Short, Wrong };

// Whether the bytes equal the token, looking at every byte whatever the first difference: how
// long a refusal takes tells a stranger nothing about where its guess went wrong.
bool equals_token(std::string_view received, std::string_view token) {
  // read_candidate calls this only with as many bytes as the token has, so the early return is not
  // taken there.
  if (received.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // A difference, once set, is never cleared: 'a' against 'b' leaves 3, and equal bytes after it
    // add nothing.
    difference |= static_cast<unsigned char>(received[i] ^ token[i]);
  }
  return difference == 0;
}

// Takes what the candidate has sent so far without waiting. It is judged only once the whole
// token has come (or its stream ended), never byte by byte: an early refusal would tell a
// stranger which first bytes it had guessed right.
CandidateState read_candidate(TokenCandidate& candidate, std::string_view token) {
  char buffer[64];
  while (candidate.received.size() < token.size()) {
    // Asking for no more than the missing bytes leaves whatever follows the token in the socket
    // for the first frame read. A token of 100 bytes is read as at most 64 and then the rest.
    const std::size_t wanted = std::min(sizeof buffer, token.size() - candidate.received.size());
    auto got = platform::receive_once(candidate.socket, buffer, wanted);
    if (!got) {
      if (got.error().code == EINTR) continue;
      if (got.error().code == EAGAIN || got.error().code == EWOULDBLOCK) return CandidateState::Waiting;
      // Other errors, such as a reset connection, count like an early end of the stream.
      return CandidateState::Short;
    }
    if (*got == 0) return CandidateState::Short;
    candidate.received.append(buffer, *got);
  }
  return equals_token(candidate.received, token) ? CandidateState::Proven : CandidateState::Wrong;
}

}  // namespace

// Puts the lowest byte first, whatever the byte order of the machine: 300, which is 0x12C, begins
// with 2C 01 and goes on with zeros.
std::array<char, kFrameLengthBytes> frame_length_bytes(std::uint32_t length) {
  std::array<char, kFrameLengthBytes> bytes{};
  for (std::size_t i = 0; i < kFrameLengthBytes; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

std::uint32_t frame_length_value(std::span<const char, kFrameLengthBytes> bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameLengthBytes; ++i) {
    // The step through unsigned char matters where char is signed: the byte 0xC8 would otherwise
    // widen as -56 and set all the higher bits of the length.
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return length;
}

// Gives nothing for a length of zero or one above the limit; a length of exactly the limit is
// accepted.
std::optional<std::size_t> frame_body_length(std::span<const char, kFrameLengthBytes> bytes, FrameLimits limits) {
  const std::uint32_t length = frame_length_value(bytes);
  if (length == 0 || length > limits.max_body_bytes) return std::nullopt;
  return static_cast<std::size_t>(length);
}

// Applies no limits itself, unlike write_frame, so the caller must pass a body that the reader
// will accept.
std::string frame_of(std::string_view body) {
  std::string frame;
  frame.reserve(kFrameLengthBytes + body.size());
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  frame.append(length.data(), length.size());
  frame.append(body);
  return frame;
}

FrameResult<void> receive_exactly(const platform::UniqueFd& socket, std::span<char> buffer, const FrameCheck& check) {
  return transfer_exactly(buffer.size(), check, [&](std::size_t done) {
    return platform::receive_once(socket, buffer.data() + done, buffer.size() - done);
  });
}

FrameResult<void> send_exactly(const platform::UniqueFd& socket, std::string_view bytes, const FrameCheck& check,
                               platform::MoreFollows more) {
  return transfer_exactly(bytes.size(), check,
                          [&](std::size_t done) { return platform::send_some(socket, bytes.substr(done), more); });
}

FrameResult<std::string> read_frame(const platform::UniqueFd& socket, FrameLimits limits, const FrameCheck& check) {
  std::array<char, kFrameLengthBytes> length_bytes{};
  if (auto got = receive_exactly(socket, length_bytes, check); !got) return std::unexpected(std::move(got.error()));
  // The buffer is allocated only for a length in range, so a broken peer costs at most the cap.
  const std::optional<std::size_t> length = frame_body_length(length_bytes, limits);
  // The body is still unread at this point, so another read_frame on this socket would take body
  // bytes for a length.
  if (!length) return frame_fault(FrameFault::Refused);
  std::string body(*length, '\0');
  if (auto got = receive_exactly(socket, body, check); !got) return std::unexpected(std::move(got.error()));
  return body;
}

FrameResult<void> write_frame(const platform::UniqueFd& socket, std::string_view body, FrameLimits limits,
                              const FrameCheck& check) {
  // Refusing before the first byte goes out leaves the stream at a frame boundary, so a valid
  // frame can still follow.
  if (body.empty() || body.size() > limits.max_body_bytes) return frame_fault(FrameFault::Refused);
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  // MoreFollows::yes tells the system that the body comes next, so these few bytes need not travel
  // in a packet of their own.
  if (auto sent =
          send_exactly(socket, std::string_view(length.data(), length.size()), check, platform::MoreFollows::yes);
      !sent) {
    return sent;
  }
  return send_exactly(socket, body, check);
}

// Has no check to ask, so it blocks until the frame is complete, the pipe ends or the read fails.
FrameResult<std::string> read_pipe_frame(int input_fd, FrameLimits limits) {
  std::array<char, kFrameLengthBytes> length_bytes{};
  if (auto got = from_pipe_result(platform::read_exact(input_fd, length_bytes.data(), length_bytes.size())); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const std::optional<std::size_t> length = frame_body_length(length_bytes, limits);
  if (!length) return frame_fault(FrameFault::Refused);
  std::string body(*length, '\0');
  if (auto got = from_pipe_result(platform::read_exact(input_fd, body.data(), body.size())); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return body;
}

// If the second write fails, the reader has a length without its whole body, so the pipe cannot
// carry further frames.
FrameResult<void> write_pipe_frame(int output_fd, std::string_view body, FrameLimits limits) {
  if (body.empty() || body.size() > limits.max_body_bytes) return frame_fault(FrameFault::Refused);
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  MURMLET_TRY_VOID(
      from_pipe_result(platform::write_all_to_pipe(output_fd, std::string_view(length.data(), length.size()))));
  return from_pipe_result(platform::write_all_to_pipe(output_fd, body));
}

// Each round asks the check, polls the child, takes in the pending connections, judges the
// candidates and then waits. The first candidate with the whole token wins; the others are closed
// as the list goes out of scope.
std::expected<platform::UniqueFd, AcceptError> accept_worker_connection(
    const platform::UniqueFd& listener, platform::ChildProcess& child, std::string_view token,
    std::chrono::milliseconds socket_timeout, std::chrono::milliseconds interval, const FrameCheck& check) {
  using enum AcceptFault;
  auto fault = [](AcceptFault kind) { return std::unexpected(AcceptError{.fault = kind}); };
  std::vector<TokenCandidate> candidates;
  // Why the last connection that was not taken for the worker's was closed. When the child ends
  // after one, that connection was most likely its own, and this is what went wrong.
  std::optional<AcceptFault> refusal;
  std::vector<int> watched;
  for (;;) {
    // Called without testing whether it is set, so unlike the frame functions this one needs a
    // check.
    if (auto checked = check(); !checked) {
      return std::unexpected(AcceptError{.fault = Stopped, .stop = std::move(checked.error())});
    }
    auto ended = platform::poll_child(child);
    if (!ended) return fault(ChildUnknown);
    // A child that sent a wrong token and then exited is reported as WrongToken, which says more
    // than ChildEnded would.
    if (*ended) return fault(refusal.value_or(ChildEnded));

    // Every pending connection is taken now, so that a crowd of strangers waits here, each with
    // its own window, rather than in the listener's backlog ahead of the worker.
    for (;;) {
      auto accepted = platform::accept_tcp_connection(listener);
      if (!accepted) return fault(AcceptFailed);
      if (!*accepted) break;
      if (!(*accepted)->peer_is_loopback) continue;  // closed as it goes out of scope
      // Without this, one silent connection would hold up the reading of all the other candidates.
      if (!platform::set_socket_nonblocking((*accepted)->socket, true)) return fault(ConfigureFailed);
      // When the list is full the oldest candidate gives way, so a new connection always gets a
      // place.
      if (candidates.size() == kMaxWorkerTokenWaits) {
        candidates.erase(candidates.begin());
        refusal = HandshakeFailed;
      }
      candidates.push_back(TokenCandidate{.socket = std::move((*accepted)->socket),
                                          .received = {},
                                          .closes_at = std::chrono::steady_clock::now() + kWorkerTokenWindow});
    }

    const auto at = std::chrono::steady_clock::now();
    for (auto candidate = candidates.begin(); candidate != candidates.end();) {
      // Reading comes before the look at the deadline, so a token that has fully arrived counts
      // even if its window has just run out.
      const CandidateState state = read_candidate(*candidate, token);
      if (state == CandidateState::Proven) {
        // Moved out of the list first, since the list closes the sockets it still holds when the
        // function returns.
        platform::UniqueFd socket = std::move(candidate->socket);
        // Frame transfers expect a blocking socket; the time-outs bring them back to their check
        // at intervals while the peer is silent.
        if (!platform::set_socket_nonblocking(socket, false) ||
            !platform::set_socket_timeouts(socket, socket_timeout, socket_timeout)) {
          return fault(ConfigureFailed);
        }
        // Small frames go out at once; without it they only wait a little longer.
        (void)platform::set_tcp_no_delay(socket);
        return socket;
      }
      if (state == CandidateState::Waiting && at < candidate->closes_at) {
        ++candidate;
        continue;
      }
      // A candidate whose window ran out while still Waiting is counted as HandshakeFailed, as is
      // a Short one.
      refusal = state == CandidateState::Wrong ? WrongToken : HandshakeFailed;
      candidate = candidates.erase(candidate);
    }

    // Rebuilt each round because candidates come and go. With the listener in it, a new connection
    // ends the wait as early as bytes from a candidate do.
    watched.assign({listener.fd});
    for (const TokenCandidate& candidate : candidates) watched.push_back(candidate.socket.fd);
    // `interval` also limits how late the check and the child's end are noticed. The sleep keeps
    // the loop from spinning when the wait itself fails.
    if (!platform::wait_for_readable_sockets(watched, interval)) std::this_thread::sleep_for(interval);
  }
}

std::optional<std::string> take_owner_token(std::string_view variable, UnreadableToken unreadable) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(variable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) {
    if (unreadable == UnreadableToken::Removed) platform::remove_environment_variable(name.c_str());
    return std::nullopt;
  }
  // Copied before the removal, after which the pointer from getenv may no longer be valid. Once
  // removed, the token is not inherited by processes started later.
  std::string token = value;
  platform::remove_environment_variable(name.c_str());
  return token;
}

// Both loopback and endpoint form are checked before the token is touched, so those failures leave
// the variable in place.
std::expected<platform::UniqueFd, OwnerFault> connect_to_owner(std::string_view endpoint, OwnerToken token,
                                                               std::optional<std::chrono::milliseconds> timeouts) {
  using enum OwnerFault;
  auto parsed = platform::parse_tcp_endpoint(endpoint);
  if (!parsed) return std::unexpected(InvalidEndpoint);
  if (!parsed->loopback) return std::unexpected(NotLoopback);
  auto take = [&]() -> std::expected<std::string, OwnerFault> {
    std::optional<std::string> value = take_owner_token(token.variable, token.unreadable);
    if (!value) return std::unexpected(TokenMissing);
    // The variable is already gone by now, so a second attempt would give TokenMissing, not
    // TokenInvalid.
    if (value->size() != token.bytes) return std::unexpected(TokenInvalid);
    return std::move(*value);
  };
  std::expected<std::string, OwnerFault> taken;
  // In this order a missing or ill-sized token fails before a connection is opened. In the other
  // order, a failed connect leaves the variable in place.
  if (token.taken == TokenTaken::BeforeConnecting) {
    taken = take();
    if (!taken) return std::unexpected(taken.error());
  }
  auto socket = platform::connect_tcp(parsed->address, parsed->port);
  if (!socket) return std::unexpected(ConnectFailed);
  if (timeouts && !platform::set_socket_timeouts(*socket, *timeouts, *timeouts)) return std::unexpected(TimeoutFailed);
  if (token.taken == TokenTaken::AfterConnecting) {
    taken = take();
    if (!taken) return std::unexpected(taken.error());
  }
  // Small frames go out at once; without it they only wait a little longer.
  (void)platform::set_tcp_no_delay(*socket);
  // Sent bare, without a frame length, and before everything else, because the owner compares the
  // first bytes of the connection with the token.
  if (!platform::send_all(socket->fd, *taken)) return std::unexpected(HandshakeFailed);
  return std::move(*socket);
}

// Polls at least once, even with a window of zero. An empty result means either that the child
// still runs or that its state could not be read.
std::optional<platform::ChildExit> poll_child_exit_within(platform::ChildProcess& child,
                                                          std::chrono::milliseconds window,
                                                          std::chrono::milliseconds interval) {
  const auto limit = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto ended = platform::poll_child(child);
    if (!ended) return std::nullopt;
    if (*ended) return **ended;
    // Tested after the poll, so there is a last look once the time is up: with a window of 100 ms
    // and an interval of 40, the polls come at about 0, 40, 80 and 120 ms.
    if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace murmlet
