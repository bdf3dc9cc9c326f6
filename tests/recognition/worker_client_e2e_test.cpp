#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "recognition/worker_client.h"
#include "support/eventually.h"
#include "support/gated_worker.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// A local process that reaches the launch's listener before the worker, with every connection
// of the hostile set, costs the launch nothing: each connection is closed (the silent one and
// those that stop short once their window has passed), and the real worker that connects after
// them is the one served.
TEST(RecognitionWorkerLaunch, ServesTheRealWorkerAfterStrangersThatConnectFirst) {
  testing::TempDir temp;
  const testing::GatedWorker gated = testing::write_gated_worker(temp.path(), MURMLET_BINARY);
  // The launch's deadline stays ahead of a loaded machine: its clock does not move.
  ManualClock manual = make_manual_clock();
  std::atomic<bool> cancel{false};
  std::future<Result<RunningWorker>> launching = std::async(std::launch::async, [&] {
    return launch_recognition_worker(platform::ChildLaunch{.program = gated.script.native()}, cancel, manual);
  });
  // A launch still waiting when the test gives up is cancelled, so that the future can be left.
  struct CancelOnExit {
    std::atomic<bool>& flag;
    ~CancelOnExit() { flag.store(true, std::memory_order_release); }
  } cancel_on_exit{cancel};

  std::optional<std::string> endpoint = gated.endpoint();
  ASSERT_TRUE(endpoint) << "the worker's script did not start";
  std::vector<platform::UniqueFd> strangers;
  for (const std::string& bytes : testing::hostile_first_sends()) {
    strangers.push_back(testing::connect_stranger(*endpoint, bytes));
    ASSERT_GE(strangers.back().fd, 0) << "a stranger could not connect";
  }
  ASSERT_TRUE(testing::eventually([&] { return std::ranges::all_of(strangers, testing::closed_by_owner); }, 1min))
      << "a stranger's connection was left open";
  EXPECT_EQ(launching.wait_for(0s), std::future_status::timeout) << "the launch ended before its worker came";

  gated.open();
  Result<RunningWorker> worker = launching.get();
  ASSERT_TRUE(worker) << worker.error().message;
  // The real worker answers: with no model where it is told to look, an Error.
  auto reply =
      send_worker_request(*worker, 0, LoadOperation{.root = temp / "no-models", .model = "absent-model"}, cancel, 240);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(std::holds_alternative<ErrorReply>(*reply));
}

}  // namespace
}  // namespace murmlet
