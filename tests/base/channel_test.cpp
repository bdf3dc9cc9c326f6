/*
 * Checks what each end of a channel sees when the other end is slow, full, empty or gone. Ends are
 * held in optionals so that a test can destroy one at a chosen moment. Tests about blocking first
 * make sure the other thread is really waiting, then act, then join it before reading what it
 * wrote.
 */
#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// Starts `body` on a thread and returns once the thread sleeps in its blocking call.
std::thread start_blocked(std::function<void()> body) {
  std::atomic<pid_t> tid{0};
  std::thread thread([&tid, body = std::move(body)] {
    tid = testing::current_thread_id();
    body();
  });
  // A tid of 0 means the thread has not stored its id yet, so that is tested first. EXPECT is used
  // because ASSERT cannot return from a non-void function, and the caller needs the thread back to
  // join it.
  EXPECT_TRUE(testing::eventually([&] { return tid != 0 && testing::thread_is_sleeping(tid); }));
  return thread;
}

TEST(Channel, DeliversEveryQueuedValueBeforeReportingTheSendersGone) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<Sender<int>> first(std::move(sender));
  // Copying a sender adds a producer, so the channel closes only after both are destroyed. The
  // moved-from sender, still in scope, must not count as one.
  std::optional<Sender<int>> second(*first);
  ASSERT_TRUE(first->send(1));
  ASSERT_TRUE(second->send(2));

  first.reset();  // one producer of two gone: the channel is still open
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(TryRecvFailure::Empty));

  // The value 3 is still queued when the last sender goes, so it must come out before recv reports
  // the end with nullopt.
  ASSERT_TRUE(second->send(3));
  second.reset();
  EXPECT_EQ(receiver.recv(), 3);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(TryRecvFailure::Disconnected));
}

TEST(Channel, BlockedRecvWakesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<Sender<int>> producer(std::move(sender));
  std::thread consumer = start_blocked([&] { EXPECT_EQ(receiver.recv(), std::nullopt); });
  producer.reset();
  consumer.join();
}

TEST(Channel, BoundedSendBlocksWhileFullAndResumesAsValuesAreTaken) {
  constexpr int kValues = 10;
  auto [sender, receiver] = make_bounded_channel<int>(2);
  std::atomic<int> sent{0};
  // The thread gets its own copy of the sender; the outer one stays usable for try_send below.
  std::thread producer = start_blocked([&, sender = sender] {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(sender.send(i));
      ++sent;
    }
  });
  // The sends of 0 and 1 fill the two places and the send of 2 blocks before its increment, so the
  // count stays at 2 until a value is taken.
  EXPECT_EQ(sent, 2);
  auto refused = sender.try_send(99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, TrySendFailure::Full);
  EXPECT_EQ(refused.error().value, 99);

  // Each recv frees a place for the producer. Seeing exactly 0 to 9 also shows that the refused 99
  // was never queued.
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(receiver.recv(), i);
  producer.join();
}

TEST(Channel, SendsFailWithTheirValueOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_bounded_channel<std::string>(1);
  std::optional<Receiver<std::string>> consumer(std::move(receiver));
  ASSERT_TRUE(sender.send("queued"));

  // A send blocked on the full channel is released by the receiver going away.
  std::optional<std::string> handed_back;
  std::thread producer = start_blocked([&] {
    auto result = sender.send("blocked");
    if (!result) handed_back = std::move(result.error().value);
  });
  EXPECT_FALSE(sender.is_disconnected());
  consumer.reset();
  producer.join();
  // Read only after the join, which orders the producer's write before this read.
  EXPECT_EQ(handed_back, "blocked");

  EXPECT_TRUE(sender.is_disconnected());
  auto refused = sender.try_send("late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, TrySendFailure::Disconnected);
  EXPECT_EQ(refused.error().value, "late");
}

TEST(Channel, RecvUntilFollowsTheManualClock) {
  struct Case {
    const char* name;
    std::function<void(const ManualClock&, std::optional<Sender<int>>&)> meanwhile;
    std::expected<int, RecvUntilFailure> expected;
  };
  const Case cases[] = {
      {"deadline reached", [](const ManualClock& c, auto&) { advance(c, 30s); },
       std::unexpected(RecvUntilFailure::Timeout)},
      {"value just before the deadline",
       [](const ManualClock& c, auto& s) {
         advance(c, 29s);
         ASSERT_TRUE(s->send(7));
       },
       7},
      {"last sender gone", [](const ManualClock&, auto& s) { s.reset(); },
       std::unexpected(RecvUntilFailure::Disconnected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual = make_manual_clock();
    auto [sender, receiver] = make_channel<int>();
    std::optional<Sender<int>> producer(std::move(sender));
    std::optional<std::expected<int, RecvUntilFailure>> got;
    // The deadline is computed in the capture, on the test's own thread, before the clock can
    // move. Taken inside the body it could fall after the advance, and the timeout case would then
    // wait for a time that never comes.
    std::thread consumer([&, deadline = now(manual) + 30s] { got = receiver.recv_until(manual, deadline); });
    // The event must happen while the consumer is waiting, not before it calls recv_until.
    wait_for_waiters(manual, 1);
    c.meanwhile(manual, producer);
    consumer.join();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace murmlet
