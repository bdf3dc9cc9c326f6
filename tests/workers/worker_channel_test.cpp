/*
 * Checks the frames that workers exchange over sockets and pipes, the connection a worker makes to
 * its owner, and the bounded wait for a child's exit. Most tests make a connected pair, let one
 * end send, stall or close, and compare the frame or the FrameFault at the other. Both ends live
 * on one thread, so data is written before it is read. An end is closed by assigning an empty
 * UniqueFd, and this has to happen before `drain`, which reads until the stream ends.
 */
#include "workers/worker_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "support/eventually.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Small enough for short literals to reach both sides of the cap: 8 bytes pass and 9 are refused.
constexpr FrameLimits kEightBytes{.max_body_bytes = 8};

struct SocketPair {
  UniqueFd ours;
  UniqueFd peer;
};

// A connected loopback pair; our end has 10 ms time-outs, as the workers' owners set them.
SocketPair connect_pair() {
  // The listener closes when this function returns; the accepted connection does not depend on it.
  UniqueFd listener = platform::listen_on_loopback_tcp().value();
  const std::uint16_t port = platform::socket_local_port(listener).value();
  SocketPair pair;
  // Connecting before accepting works on one thread, because the system completes the connection
  // and queues it on the listener.
  pair.ours = platform::connect_tcp("127.0.0.1", port).value();
  int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  pair.peer = UniqueFd(accepted);
  // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
  EXPECT_GE(accepted, 0);
  // Only our end gets time-outs. The peer's reads can block, which is why our end has to close
  // before the peer is drained.
  EXPECT_TRUE(platform::set_socket_timeouts(pair.ours, 10ms, 10ms));
  return pair;
}

// Just the header: 3 gives "\x03\0\0\0". The size is passed along because the zero bytes would
// otherwise end the string.
std::string length_only(std::uint32_t length) {
  const auto bytes = frame_length_bytes(length);
  return std::string(bytes.data(), bytes.size());
}

// Every byte the peer end holds until our end closes.
std::string drain(const UniqueFd& socket) {
  std::string all;
  char buffer[256];
  for (;;) {
    auto got = platform::receive_some(socket.fd, buffer, sizeof buffer);
    // Zero bytes received means that the other end has closed. An error ends the loop as well, and
    // what came before it is returned.
    if (!got || *got == 0) return all;
    all.append(buffer, *got);
  }
}

// A check that stops the transfer on its `allowed + 1`-th call.
FrameCheck stops_after(int allowed, int& calls) {
  // With `allowed` 3, the calls that find the counter at 0, 1 and 2 pass; the fourth finds 3 and
  // fails, leaving it at 4. The counter is held by reference, so it has to outlive the check.
  return [allowed, &calls]() -> Result<void> {
    if (calls++ >= allowed) return fail("Stopped by the check.");
    return ok();
  };
}

TEST(WorkerChannel, FrameLengthsAreFourLittleEndianBytesWithinTheLimits) {
  // The lowest byte comes first, so the digits of the number read backwards in the stream.
  EXPECT_EQ(length_only(0x04030201), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(frame_length_value(frame_length_bytes(8'388'608)), 8'388'608U);
  // The size of 6 is given because the literal holds zero bytes: four for the length, two for the
  // body.
  EXPECT_EQ(frame_of("{}"), std::string("\x02\0\0\0{}", 6));
  EXPECT_EQ(frame_body_length(frame_length_bytes(8), kEightBytes), 8U);
  EXPECT_EQ(frame_body_length(frame_length_bytes(1), kEightBytes), 1U);
  EXPECT_FALSE(frame_body_length(frame_length_bytes(0), kEightBytes));
  EXPECT_FALSE(frame_body_length(frame_length_bytes(9), kEightBytes));
  // Read as a signed number this length would be -1 and slip under the cap, so it has to be
  // compared unsigned.
  EXPECT_FALSE(frame_body_length(frame_length_bytes(0xFFFFFFFF), kEightBytes));
}

// What each hostile or broken peer sends, then whether it closes, and what the reader makes of it.
TEST(WorkerChannel, TheReaderRefusesEveryBrokenPeer) {
  struct Case {
    const char* what;
    std::string sent;
    bool closes;
    std::optional<std::string> body;  // the frame read, or the fault below
    // The default matters only for cases with a body, where the fault is not compared.
    FrameFault fault = FrameFault::Failed;
  };
  // Where the peer stays open, the reader has to decide from the bytes it has: a refusal may not
  // wait for a body or a close. The cases that close end inside a frame or before one, and all
  // give Closed, however many bytes came first.
  const Case cases[] = {
      {"a whole frame", length_only(3) + "abc", false, "abc"},
      {"a frame at the cap", length_only(8) + "12345678", false, "12345678"},
      {"a zero length", length_only(0) + "a", false, std::nullopt, FrameFault::Refused},
      {"a length over the cap", length_only(9) + "123456789", false, std::nullopt, FrameFault::Refused},
      {"the largest length", length_only(0xFFFFFFFF), false, std::nullopt, FrameFault::Refused},
      {"a close before any byte", "", true, std::nullopt, FrameFault::Closed},
      {"a close inside the length", std::string("\x03\x00", 2), true, std::nullopt, FrameFault::Closed},
      {"a close inside the body", length_only(5) + "ab", true, std::nullopt, FrameFault::Closed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Each peer is met twice, because a reader with a check and one without must come to the same
    // result.
    for (bool checked : {true, false}) {
      SCOPED_TRACE(checked ? "with a check" : "without a check");
      SocketPair pair = connect_pair();
      ASSERT_TRUE(platform::send_all(pair.peer.fd, test.sent));
      // The bytes already sent stay readable after the close, so the reader meets them first and
      // the end of the stream after them.
      if (test.closes) pair.peer = UniqueFd();
      // Both branches are spelled as FrameCheck so that they share a type; an empty one means that
      // there is no check.
      const FrameCheck check = checked ? FrameCheck([] { return ok(); }) : FrameCheck();
      // Without a check, the socket's time-out ends a wait that never finishes.
      auto read = read_frame(pair.ours, kEightBytes, check);
      if (test.body) {
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *test.body);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, test.fault);
      }
    }
  }
}

// A refused length reads no body byte: what follows it is still in the socket.
TEST(WorkerChannel, ARefusedLengthLeavesTheBodyUnread) {
  SocketPair pair = connect_pair();
  ASSERT_TRUE(platform::send_all(pair.peer.fd, length_only(9) + "rest"));
  auto read = read_frame(pair.ours, kEightBytes, FrameCheck());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, FrameFault::Refused);
  char rest[4];
  // Reading exactly four bytes succeeds only if the refusal took the length and nothing more.
  ASSERT_TRUE(receive_exactly(pair.ours, rest, FrameCheck()));
  // The array has no terminating zero, so the view is given its length.
  EXPECT_EQ(std::string_view(rest, 4), "rest");
}

// The check is asked before every partial transfer, and its own error comes back; a peer that
// never sends keeps the reader asking until the check stops it.
TEST(WorkerChannel, TheCheckStopsAReadOrAWriteWithItsOwnError) {
  SocketPair pair = connect_pair();
  int calls = 0;
  // The peer is silent, so each 10 ms time-out brings the reader back to the check: three answers
  // let it go on and the fourth ends the read.
  auto read = read_frame(pair.ours, kEightBytes, stops_after(3, calls));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, FrameFault::Stopped);
  EXPECT_EQ(read.error().stop.message, "Stopped by the check.");
  EXPECT_EQ(calls, 4);

  calls = 0;
  // With nothing allowed, the first question is already refused, and it has to come before the
  // length goes out.
  auto written = write_frame(pair.ours, "abc", kEightBytes, stops_after(0, calls));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().fault, FrameFault::Stopped);
  pair.ours = UniqueFd();
  EXPECT_EQ(drain(pair.peer), "") << "a stopped write sends nothing";
}

TEST(WorkerChannel, AWrittenFrameIsItsLengthAndItsBodyAndOversizeBodiesAreNotSent) {
  SocketPair pair = connect_pair();
  ASSERT_TRUE(write_frame(pair.ours, "{\"a\":1}", kEightBytes, [] { return ok(); }));
  ASSERT_TRUE(write_frame(pair.ours, "x", kEightBytes, FrameCheck()));
  // One body below the range and one above it: 0 bytes and 9 bytes.
  for (std::string_view refused : {std::string_view(), std::string_view("123456789")}) {
    auto written = write_frame(pair.ours, refused, kEightBytes, FrameCheck());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().fault, FrameFault::Refused);
  }
  pair.ours = UniqueFd();
  // Comparing the whole stream shows that the refused bodies left no trace, not even a length.
  EXPECT_EQ(drain(pair.peer), frame_of("{\"a\":1}") + frame_of("x"));
}

TEST(WorkerChannel, APeerThatHasGoneFailsTheWrite) {
  SocketPair pair = connect_pair();
  pair.peer = UniqueFd();
  // The first send may still be accepted before the reset arrives; a later one fails.
  FrameResult<void> written;
  // A default result counts as success, so the loop runs until the first failed write, or gives up
  // after 100 and fails the assertion below.
  for (int attempt = 0; attempt < 100 && written; ++attempt) {
    written = write_frame(pair.ours, "12345678", kEightBytes, FrameCheck());
  }
  ASSERT_FALSE(written);
  // The failure has to come back as a result: by default, writing to a connection that has gone
  // raises SIGPIPE, which would end the test program.
  EXPECT_EQ(written.error().fault, FrameFault::Failed);
}

struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};

PipePair make_pipe() {
  // If pipe2 fails, both ends stay -1 instead of holding arbitrary numbers.
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return PipePair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(WorkerChannel, PipeFramesKeepTheSameRules) {
  struct Case {
    const char* what;
    std::string sent;
    std::optional<std::string> body;
    FrameFault fault = FrameFault::Failed;
  };
  const Case cases[] = {
      {"a whole frame", length_only(2) + "ok", "ok"},
      {"a zero length", length_only(0), std::nullopt, FrameFault::Refused},
      {"a length over the cap", length_only(9) + "123456789", std::nullopt, FrameFault::Refused},
      {"an end inside the length", std::string("\x01", 1), std::nullopt, FrameFault::Closed},
      {"an end inside the body", length_only(4) + "ab", std::nullopt, FrameFault::Closed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    PipePair pipe = make_pipe();
    // The whole input goes in before anything reads it. That works on one thread because these few
    // bytes fit into the pipe's buffer.
    ASSERT_EQ(::write(pipe.write_end.fd, test.sent.data(), test.sent.size()), static_cast<ssize_t>(test.sent.size()));
    // A pipe has no time-out as the sockets have, so a frame cut short would block the reader for
    // ever if this end stayed open.
    pipe.write_end = UniqueFd();
    auto read = read_pipe_frame(pipe.read_end.fd, kEightBytes);
    if (test.body) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *test.body);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().fault, test.fault);
    }
  }

  PipePair pipe = make_pipe();
  ASSERT_TRUE(write_pipe_frame(pipe.write_end.fd, "hello", kEightBytes));
  // Refused before anything is written: the reads below find "hello" and then the end of the pipe,
  // with nothing between.
  auto oversize = write_pipe_frame(pipe.write_end.fd, "123456789", kEightBytes);
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().fault, FrameFault::Refused);
  pipe.write_end = UniqueFd();
  EXPECT_EQ(read_pipe_frame(pipe.read_end.fd, kEightBytes), "hello");
  auto ended = read_pipe_frame(pipe.read_end.fd, kEightBytes);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().fault, FrameFault::Closed);

  PipePair gone = make_pipe();
  // With no reader left, the write meets a broken pipe, which has to come back as Failed and not
  // as a signal.
  gone.read_end = UniqueFd();
  auto broken = write_pipe_frame(gone.write_end.fd, "hello", kEightBytes);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().fault, FrameFault::Failed);
}

constexpr std::string_view kTokenVariable = "MURMLET_CHANNEL_TEST_TOKEN";
// 32 ASCII characters, the size the test asks for with `.bytes = 32`; the wrong sizes below are
// made by one character less and one more.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

struct Owner {
  UniqueFd listener;
  std::uint16_t port = 0;
};

Owner listen_as_owner() {
  Owner owner;
  owner.listener = platform::listen_on_loopback_tcp().value();
  // Lets pending_connection ask whether a worker connected and get an answer at once, where a
  // blocking accept would hang in the cases without a connection.
  EXPECT_TRUE(platform::set_socket_nonblocking(owner.listener, true));
  owner.port = platform::socket_local_port(owner.listener).value();
  return owner;
}

// The connection the worker made, if it made one (connect returns once the system has queued it).
std::optional<UniqueFd> pending_connection(const Owner& owner) {
  auto accepted = platform::accept_tcp_connection(owner.listener);
  // There are two ways to have no connection: the accept itself failed, or it worked and the queue
  // was empty.
  if (!accepted || !*accepted) return std::nullopt;
  return std::move((*accepted)->socket);
}

// No value removes the variable. The view is copied into a string because setenv needs a
// terminating zero.
void set_token(std::optional<std::string_view> value) {
  const std::string name(kTokenVariable);
  if (value) {
    ASSERT_EQ(::setenv(name.c_str(), std::string(*value).c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }
}

// Asks only whether the variable exists; a value that is no usable token still counts as set.
bool token_variable_set() { return std::getenv(std::string(kTokenVariable).c_str()) != nullptr; }

// The wrong tokens and the endpoints off this machine, for a worker that takes its token before
// connecting and one that takes it after.
TEST(WorkerChannel, AWorkerConnectsOnlyToALoopbackOwnerAndSendsOnlyASoundToken) {
  struct Case {
    const char* what;
    std::string endpoint;  // "{port}" stands for the owner's port
    std::optional<std::string_view> token;
    TokenTaken taken;
    UnreadableToken unreadable;
    std::optional<OwnerFault> fault;  // nothing when it connects and sends the token
    bool connects;
    // Whether the variable is still in the environment after the call; a token that was taken must
    // not stay there for child processes to inherit.
    bool variable_left;
  };
  const auto before = TokenTaken::BeforeConnecting;
  const auto after = TokenTaken::AfterConnecting;
  const auto kept = UnreadableToken::Kept;
  const auto removed = UnreadableToken::Removed;
  // The endpoint is judged first, so a bad one leaves the variable alone and connects to nothing.
  // After that the order decides: a token taken before connecting fails without a connection, one
  // taken afterwards fails on an open connection that carries no bytes. A value of the wrong size
  // is removed all the same, and one that is not UTF-8 counts as missing and stays only with Kept.
  // "localhost" is refused even though it names this machine, because the host has to be an
  // address.
  const Case cases[] = {
      {"the IPv4 loopback", "127.0.0.1:{port}", kToken, before, kept, std::nullopt, true, false},
      {"the IPv4 loopback, token after", "127.0.0.1:{port}", kToken, after, removed, std::nullopt, true, false},
      {"a host name", "localhost:{port}", kToken, before, kept, OwnerFault::InvalidEndpoint, false, true},
      {"no port", "127.0.0.1", kToken, after, removed, OwnerFault::InvalidEndpoint, false, true},
      {"an address off this machine", "10.0.0.1:{port}", kToken, after, removed, OwnerFault::NotLoopback, false, true},
      {"a mapped IPv4 address", "[::ffff:127.0.0.1]:{port}", kToken, before, kept, OwnerFault::NotLoopback, false,
       true},
      {"no token", "127.0.0.1:{port}", std::nullopt, before, kept, OwnerFault::TokenMissing, false, false},
      {"no token, taken after", "127.0.0.1:{port}", std::nullopt, after, removed, OwnerFault::TokenMissing, true,
       false},
      {"a 31-byte token", "127.0.0.1:{port}", kToken.substr(1), before, kept, OwnerFault::TokenInvalid, false, false},
      {"a 33-byte token, taken after", "127.0.0.1:{port}", std::string_view("0123456789abcdef0123456789abcdef0"), after,
       removed, OwnerFault::TokenInvalid, true, false},
      {"a token that is not UTF-8, kept", "127.0.0.1:{port}", std::string_view("\xff"), before, kept,
       OwnerFault::TokenMissing, false, true},
      {"a token that is not UTF-8, removed", "127.0.0.1:{port}", std::string_view("\xff"), after, removed,
       OwnerFault::TokenMissing, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Owner owner = listen_as_owner();
    std::string endpoint = test.endpoint;
    if (auto at = endpoint.find("{port}"); at != std::string::npos) {
      // 6 is the length of "{port}"; the case without a port has no such mark and is passed on
      // unchanged.
      endpoint.replace(at, 6, std::to_string(owner.port));
    }
    set_token(test.token);
    auto socket = connect_to_owner(
        endpoint,
        OwnerToken{.variable = kTokenVariable, .bytes = 32, .taken = test.taken, .unreadable = test.unreadable}, 1s);
    EXPECT_EQ(token_variable_set(), test.variable_left);
    if (test.fault) {
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error(), *test.fault);
    } else {
      ASSERT_TRUE(socket);
    }
    std::optional<UniqueFd> accepted = pending_connection(owner);
    // Looked at after failures too, since a refused endpoint must not have been contacted at all.
    EXPECT_EQ(accepted.has_value(), test.connects);
    if (accepted) {
      // Closing the worker's end lets `drain` finish; after a fault there is no socket here to
      // close.
      if (socket) *socket = UniqueFd();
      if (!test.fault) {
        EXPECT_EQ(drain(*accepted), kToken);
      } else {
        EXPECT_EQ(drain(*accepted), "") << "nothing is sent without a sound token";
      }
    }
  }
  // One case leaves its variable set on purpose, so the environment is cleaned for the tests that
  // follow.
  set_token(std::nullopt);
}

TEST(WorkerChannel, AChildsExitIsPolledForWithinItsBound) {
  auto quick = platform::spawn_child({.program = "/bin/sh", .arguments = {"-c", "exit 3"}}).value();
  // Asks every 10 ms and returns as soon as the child has ended; the bound is only the longest
  // wait.
  auto ended = poll_child_exit_within(quick, testing::kProcessWaitBound, 10ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 3);

  auto sleeper = platform::spawn_child({.program = "/bin/sh", .arguments = {"-c", "sleep 30"}}).value();
  // A bound of 0 ms still gives an answer about the child, here that it has not ended. The
  // function neither kills nor reaps it, so the next line has to.
  EXPECT_FALSE(poll_child_exit_within(sleeper, 0ms, 10ms)) << "a running child is left running";
  EXPECT_TRUE(platform::kill_and_reap_child(sleeper));
}

}  // namespace
}  // namespace murmlet
