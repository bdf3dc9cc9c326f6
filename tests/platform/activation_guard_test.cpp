#include "platform/activation_guard.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "support/running_shell.h"

namespace murmlet {
namespace {

// Lowers whatever a failed assertion left raised, so no other test starts guarded.
struct ActivationGuard : ::testing::Test {
  void TearDown() override {
    while (platform::activation_guard_raised()) platform::lower_activation_guard();
  }
};

TEST_F(ActivationGuard, CountsRaisesAndNeverDropsBelowZero) {
  EXPECT_FALSE(platform::activation_guard_raised());
  platform::lower_activation_guard();
  EXPECT_FALSE(platform::activation_guard_raised());
  platform::raise_activation_guard();
  platform::raise_activation_guard();
  platform::lower_activation_guard();
  EXPECT_TRUE(platform::activation_guard_raised());
  platform::lower_activation_guard();
  EXPECT_FALSE(platform::activation_guard_raised());
  // A lowering at 0 is not remembered against the next raise.
  platform::lower_activation_guard();
  platform::raise_activation_guard();
  EXPECT_TRUE(platform::activation_guard_raised());
  platform::lower_activation_guard();
  EXPECT_FALSE(platform::activation_guard_raised());
}

TEST_F(ActivationGuard, ThreadsRaisingAndLoweringTogetherEndAtZero) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        platform::raise_activation_guard();
        platform::lower_activation_guard();
        // Extra lowerings race with the others' raises and must never wrap the counter.
        if (i % 7 == 0) platform::lower_activation_guard();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(platform::activation_guard_raised());
}

TEST_F(ActivationGuard, StaysRaisedUntilTheMainThreadHasRunTheJob) {
  testing::RunningShell shell;
  std::promise<bool> raised_in_job;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(shell::run_on_main_without_activation(shell.app(), [&raised_in_job, released] {
    raised_in_job.set_value(platform::activation_guard_raised());
    released.wait();
  }));
  EXPECT_TRUE(raised_in_job.get_future().get());
  EXPECT_TRUE(platform::activation_guard_raised());
  release.set_value();
  // The lowering is queued behind the job: once a later job runs, it has run too.
  auto after = shell::run_on_main_and_wait(shell.app(), [] { return platform::activation_guard_raised(); });
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
}

TEST_F(ActivationGuard, AJobThatCannotBeQueuedLeavesTheGuardDown) {
  std::optional<testing::RunningShell> shell(std::in_place);
  shell::App app = shell->app();
  shell.reset();
  bool ran = false;
  EXPECT_FALSE(shell::run_on_main_without_activation(app, [&ran] { ran = true; }));
  EXPECT_FALSE(platform::activation_guard_raised());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace murmlet
