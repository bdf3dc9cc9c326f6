#include "punctuation/punctuation_call.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>

#include "platform/loopback_tcp.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Both ends of one loopback connection; the application's end as the host prepares it.
struct LoopbackPair {
  UniqueFd application;
  UniqueFd peer;
};

LoopbackPair connect_loopback_pair() {
  UniqueFd listener = platform::listen_on_loopback_tcp().value();
  const std::uint16_t port = platform::socket_local_port(listener).value();
  LoopbackPair pair;
  pair.application = platform::connect_tcp("127.0.0.1", port).value();
  if (!platform::set_socket_nonblocking(listener, true)) std::abort();
  std::optional<platform::AcceptedTcpConnection> accepted;
  const bool connected =
      testing::eventually([&] { return (accepted = platform::accept_tcp_connection(listener).value()).has_value(); },
                          testing::kThreadWaitBound, 1ms);
  if (!connected) std::abort();  // the loopback connection made above was never accepted
  pair.peer = std::move(accepted->socket);
  platform::set_socket_timeouts(pair.application, kPunctuationSocketTimeout, kPunctuationSocketTimeout).value();
  platform::set_tcp_no_delay(pair.application).value();
  return pair;
}

std::size_t unread_bytes(const UniqueFd& socket) {
  int count = 0;
  if (::ioctl(socket.fd, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

std::string frame_length(std::uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

std::string frame(std::string_view body) {
  return frame_length(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The scripted worker: blocking reads and writes on its end.
struct Peer {
  UniqueFd& socket;
  std::string received;                   // everything read from the application
  std::atomic<bool>* replying = nullptr;  // set before the first byte is sent

  // Exactly `size` bytes; false at the end of the stream.
  bool read_exact(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      auto got = platform::receive_once(socket, bytes.data() + done, size - done);
      if (!got || *got == 0) return false;
      done += *got;
    }
    received += bytes;
    return true;
  }
  // One request frame.
  bool read_request() {
    const std::size_t start = received.size();
    if (!read_exact(4)) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint32_t{static_cast<unsigned char>(received[start + i])} << (8 * i);
    return read_exact(length);
  }
  void read_to_end() {
    while (read_exact(1)) {}
  }
  void send(std::string_view bytes) {
    if (replying != nullptr) *replying = true;
    while (!bytes.empty()) {
      auto sent = platform::send_some(socket, bytes);
      if (!sent) return;
      bytes.remove_prefix(*sent);
    }
  }
  void close() { socket = UniqueFd(); }
};

const std::string kLabelsReply5 =
    R"({"version":1,"request":5,"result":{"Ok":{"kind":"Labels","labels":["none","period"]}}})";

// The request the application sends in the table below: id 5, unless a case changes the counter.
const PunctuationOperation kPredict = PunctuationPredict{"two words"};

enum class CancelMode {
  Never,
  AfterReply,          // the cancel check turns true once the whole reply has been read
  DeadlineAfterReply,  // the clock passes the deadline then, as if parsing had taken 31 s
};

TEST(PunctuationCall, EachPeerBehaviourEndsInItsKind) {
  const std::string padded = kLabelsReply5 + std::string(kPunctuationFrameMaxBytes - kLabelsReply5.size(), ' ');
  PunctuationSelection not_utf8{.root = "/models\xff", .directory = "/models/p"};
  struct Case {
    const char* what;
    std::function<void(Peer&)> script;
    std::expected<PunctuationReply, PunctuationErrorKind> outcome;
    PunctuationOperation operation = kPredict;
    std::uint64_t counter = 4;
    CancelMode cancel = CancelMode::Never;
    bool peer_gets_request = true;
    std::size_t left_unread = 0;  // bytes of the peer's reply the application never read
  };
  const PunctuationReply labels = PunctuationLabels{.labels = {PunctuationLabel::None, PunctuationLabel::Period}};
  using enum PunctuationErrorKind;
  const Case cases[] = {
      {"a good reply", [&](Peer& p) { p.read_request(), p.send(frame(kLabelsReply5)); }, labels},
      {"an error reply",
       [&](Peer& p) { p.read_request(), p.send(frame(R"({"version":1,"request":5,"result":{"Err":"Inference"}})")); },
       std::unexpected(Inference)},
      {"length 0", [&](Peer& p) { p.read_request(), p.send(frame_length(0) + "{}"); }, std::unexpected(Output),
       kPredict, 4, CancelMode::Never, true, 2},
      {"length 8,388,609",
       [&](Peer& p) { p.read_request(), p.send(frame_length(kPunctuationFrameMaxBytes + 1) + "{}"); },
       std::unexpected(Output), kPredict, 4, CancelMode::Never, true, 2},
      {"length 8,388,608", [&](Peer& p) { p.read_request(), p.send(frame(padded)); }, labels},
      {"a reply to request 4 when 5 was sent",
       [&](Peer& p) { p.read_request(), p.send(frame(R"({"version":1,"request":4,"result":{"Err":"Busy"}})")); },
       std::unexpected(Output)},
      {"version 2",
       [&](Peer& p) { p.read_request(), p.send(frame(R"({"version":2,"request":5,"result":{"Err":"Busy"}})")); },
       std::unexpected(Output)},
      {"a reply that does not parse", [&](Peer& p) { p.read_request(), p.send(frame(R"({"version":1,"request":5})")); },
       std::unexpected(Output)},
      {"a close in the middle of a payload",
       [&](Peer& p) { p.read_request(), p.send(frame_length(100) + "{\"version\""), p.close(); },
       std::unexpected(Runtime)},
      {"a close without a reply", [&](Peer& p) { p.read_request(), p.close(); }, std::unexpected(Runtime)},
      {"cancel after the reply arrived", [&](Peer& p) { p.read_request(), p.send(frame(kLabelsReply5)); },
       std::unexpected(Cancelled), kPredict, 4, CancelMode::AfterReply},
      {"the deadline passing while the reply is parsed",
       [&](Peer& p) { p.read_request(), p.send(frame(kLabelsReply5)); }, std::unexpected(Runtime), kPredict, 4,
       CancelMode::DeadlineAfterReply},
      {"a root that is not UTF-8", [&](Peer& p) { p.read_to_end(); }, std::unexpected(Output),
       PunctuationLoad{not_utf8}, 4, CancelMode::Never, false},
      {"a text too long for a frame", [&](Peer& p) { p.read_to_end(); }, std::unexpected(Output),
       PunctuationPredict{std::string(kPunctuationFrameMaxBytes, 'a')}, 4, CancelMode::Never, false},
      {"request ids used up", [&](Peer& p) { p.read_to_end(); }, std::unexpected(Output), kPredict,
       std::numeric_limits<std::uint64_t>::max(), CancelMode::Never, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    LoopbackPair pair = connect_loopback_pair();
    ManualClock manual = make_manual_clock();
    PunctuationWorker worker{
        .connection = std::move(pair.application), .request_counter = test.counter, .clock = manual};
    const Instant started = now(manual);
    worker.last_use = started - 1h;

    // The peer says when it starts its reply and when it has sent it; once sent, the reply is in
    // the application's receive queue, so nothing unread there means it has all been read.
    std::atomic<bool> peer_replying = false;
    std::atomic<bool> peer_done = false;
    Peer peer{pair.peer, {}, &peer_replying};
    std::thread peer_thread([&] {
      test.script(peer);
      peer_done = true;
    });
    bool advanced = false;
    const PunctuationCancelCheck cancel = [&] {
      if (test.cancel == CancelMode::Never || !peer_replying) return false;
      EXPECT_TRUE(testing::eventually([&] { return peer_done.load(); }, testing::kThreadWaitBound, 1ms))
          << "the peer's script to end";
      if (unread_bytes(worker.connection) != 0) return false;
      if (test.cancel == CancelMode::AfterReply) return true;
      if (!advanced) advance(manual, kPunctuationCallTimeout + 1s);
      advanced = true;
      return false;
    };
    int waits = 0;
    auto outcome = call_punctuation_worker(worker, test.operation, cancel, [&] { ++waits; });
    EXPECT_EQ(unread_bytes(worker.connection), test.left_unread);
    // The caller's own work runs exactly when a request went out.
    EXPECT_EQ(waits, test.peer_gets_request ? 1 : 0);
    worker.connection = UniqueFd();
    peer_thread.join();

    EXPECT_EQ(outcome, test.outcome);
    const bool completed = test.cancel == CancelMode::Never;
    EXPECT_EQ(worker.last_use, completed ? now(manual) : started - 1h);
    if (test.counter != std::numeric_limits<std::uint64_t>::max()) {
      EXPECT_EQ(worker.request_counter, test.counter + 1);
    }
    if (!test.peer_gets_request) {
      EXPECT_EQ(peer.received, "");
    } else {
      auto request = parse_punctuation_request(std::string_view(peer.received).substr(4));
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(request->request, test.counter + 1);
      EXPECT_EQ(request->operation, test.operation);
    }
  }
}

TEST(PunctuationCall, FirstRequestIsOneAndFramesAreLengthThenCompactJson) {
  LoopbackPair pair = connect_loopback_pair();
  PunctuationWorker worker{.connection = std::move(pair.application)};
  Peer peer{pair.peer};
  std::thread peer_thread([&] {
    peer.read_request();
    peer.send(frame(
        R"({"version":1,"request":1,"result":{"Ok":{"kind":"Ready","evidence":{"pid":77,"libraries":["/rt/l.so"]}}}})"));
  });
  const PunctuationSelection selection{.root = "/m", .directory = "/m/d", .stamps = {std::nullopt}};
  auto outcome = call_punctuation_worker(worker, PunctuationLoad{selection}, [] { return false; });
  peer_thread.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PunctuationReply(PunctuationReady{.evidence = {.pid = 77, .libraries = {"/rt/l.so"}}}));
  const std::string body =
      R"({"version":1,"request":1,"operation":{"op":"Load","selection":{"root":"/m","directory":"/m/d","overridden":false,"stamps":[null]}}})";
  EXPECT_EQ(peer.received, frame(body));
}

// The peer reads nothing until the caller's own work runs: the whole request must be waiting
// for it by then, and the reply is read afterwards.
TEST(PunctuationCall, TheCallersOwnWorkRunsOnceTheWholeRequestIsSent) {
  LoopbackPair pair = connect_loopback_pair();
  PunctuationWorker worker{.connection = std::move(pair.application), .request_counter = 4};
  Peer peer{pair.peer};
  std::thread peer_thread;
  std::size_t waiting_for_peer = 0;
  auto outcome = call_punctuation_worker(
      worker, kPredict, [] { return false; },
      [&] {
        waiting_for_peer = unread_bytes(pair.peer);
        peer_thread = std::thread([&] { peer.read_request(), peer.send(frame(kLabelsReply5)); });
      });
  // A call that failed before its request went out never started the peer.
  if (peer_thread.joinable()) peer_thread.join();
  EXPECT_EQ(outcome, PunctuationReply(PunctuationLabels{.labels = {PunctuationLabel::None, PunctuationLabel::Period}}));
  EXPECT_EQ(waiting_for_peer, peer.received.size());
  EXPECT_GT(waiting_for_peer, 4U);
}

// The peer trickles the reply one byte at a time and the cancel check turns true right after a
// byte; the next byte is held back until the call has come back. The call must come back from its
// 10 ms read time-out, not wait for the next byte.
TEST(PunctuationCall, ACancelStopsATrickleWithinOnePoll) {
  LoopbackPair pair = connect_loopback_pair();
  PunctuationWorker worker{.connection = std::move(pair.application)};
  std::atomic<bool> cancelled = false;
  std::atomic<bool> returned = false;
  bool returned_while_held = false;
  Peer peer{pair.peer};
  std::thread peer_thread([&] {
    peer.read_request();
    const std::string reply = frame(kLabelsReply5);
    for (std::size_t i = 0; i < reply.size() && !returned; ++i) {
      peer.send(reply.substr(i, 1));
      if (i == 6) {
        cancelled = true;
        returned_while_held = testing::eventually([&] { return returned.load(); }, testing::kThreadWaitBound, 1ms);
      }
    }
  });
  worker.request_counter = 4;
  auto outcome = call_punctuation_worker(worker, kPredict, [&] { return cancelled.load(); });
  returned = true;
  peer_thread.join();
  EXPECT_EQ(outcome, std::unexpected(PunctuationErrorKind::Cancelled));
  EXPECT_TRUE(returned_while_held) << "the call came back only once the next byte had been sent";
}

TEST(PunctuationFrames, StopOnTheCancelCheckOrTheDeadlineAndNameTheEndOfTheStream) {
  LoopbackPair pair = connect_loopback_pair();
  ManualClock manual = make_manual_clock();
  const Clock clock = manual;
  std::atomic<bool> cancel = false;
  std::atomic<int> checks = 0;
  const PunctuationCancelCheck check = [&] {
    ++checks;
    return cancel.load();
  };
  PunctuationWait wait{pair.application, check, clock, now(manual) + 1s};
  char buffer[4];
  // Nothing arrives; the read keeps polling until the check answers true.
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return checks.load() >= 2; }, testing::kThreadWaitBound, 1ms))
        << "the read to poll the cancel check";
    cancel = true;
  });
  auto stopped = read_punctuation_frame(wait, buffer);
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Punctuation wait stopped.");
  cancel = false;
  advance(manual, 1s);
  auto late = write_punctuation_frame(wait, "abc");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Punctuation wait stopped.");

  wait.deadline = now(manual) + 1s;
  ASSERT_TRUE(write_punctuation_frame(wait, "ab"));
  ::shutdown(pair.peer.fd, SHUT_WR);
  auto short_read = read_punctuation_frame(wait, buffer);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
  EXPECT_TRUE(read_punctuation_frame(wait, std::span<char>()));
}

// A length written with more to follow stays in this end until the body's write, so the worker
// wakes once for the whole frame; a body written without it goes out at once.
TEST(PunctuationFrames, ALengthGoesOutWithItsBody) {
  LoopbackPair pair = connect_loopback_pair();
  const Clock clock = make_manual_clock();
  PunctuationWait wait{pair.application, [] { return false; }, clock, now(clock) + 1s};
  ASSERT_TRUE(write_punctuation_frame(wait, frame_length(2), platform::MoreFollows::yes));
  EXPECT_TRUE(testing::stays_false([&] { return unread_bytes(pair.peer) != 0; }, 20ms))
      << "the length went out before its body";
  ASSERT_TRUE(write_punctuation_frame(wait, "{}"));
  Peer peer{pair.peer};
  ASSERT_TRUE(peer.read_request());
  EXPECT_EQ(peer.received, frame("{}"));
}

// The reply is waiting in the socket before the call; with the address space capped 64 MiB above
// what the process uses, a buffer of the announced 4 GiB could not be had.
MURMLET_CHILD_ROUTINE(punctuation_four_gib_length) {
  LoopbackPair pair = connect_loopback_pair();
  const std::string huge = frame_length(std::numeric_limits<std::uint32_t>::max()) + "{\"version\":1";
  if (platform::send_some(pair.peer, huge).value_or(0) != huge.size()) return 2;
  if (!testing::cap_address_space_above_use(64u << 20)) return 3;
  PunctuationWorker worker{.connection = std::move(pair.application)};
  auto outcome = call_punctuation_worker(worker, kPredict, [] { return false; });
  if (outcome) return 4;
  std::printf("%s %zu", std::string(punctuation_error_kind_name(outcome.error())).c_str(),
              unread_bytes(worker.connection));
  return 0;
}

TEST(PunctuationCall, ALengthOfFourGibCostsNoLargeAllocation) {
  testing::ProgramRun run = testing::run_program(testing::test_binary_path(),
                                                 {testing::test_binary_path(), "--child=punctuation_four_gib_length"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "Output 12");
}

}  // namespace
}  // namespace murmlet
