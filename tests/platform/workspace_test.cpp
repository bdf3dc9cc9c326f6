/*
 * Checks the platform's workspace functions against a fake desktop whose frontmost and running
 * process ids the tests set.
 */
#include "platform/workspace.h"

#include <gtest/gtest.h>

#include "support/fake_desktop.h"

namespace murmlet {
namespace {

TEST(Workspace, FrontmostIdsBelowOneMeanNoApplication) {
  testing::FakeWorkspace fake;
  // No id, 0 and -3 all come out as no application; 1 is the lowest id passed on.
  for (auto [reported, expected] : {std::pair<std::optional<pid_t>, std::optional<pid_t>>{std::nullopt, std::nullopt},
                                    {0, std::nullopt},
                                    {-3, std::nullopt},
                                    {1, 1},
                                    {4242, 4242}}) {
    fake.set_frontmost(reported);
    EXPECT_EQ(platform::frontmost_app_pid(), expected) << reported.value_or(-999);
  }
}

TEST(Workspace, ActivatesOnlyARunningApplication) {
  testing::FakeWorkspace fake;
  // Nothing runs yet, so both calls must fail without leaving an activation behind.
  EXPECT_FALSE(platform::activate_app_by_pid(4242));
  EXPECT_FALSE(platform::activate_app_by_pid(0));
  EXPECT_TRUE(fake.activations().empty());
  fake.set_running(4242);
  EXPECT_TRUE(platform::is_app_running(4242));
  EXPECT_TRUE(platform::activate_app_by_pid(4242));
  ASSERT_EQ(fake.activations().size(), 1u);
  EXPECT_EQ(fake.activations().front().pid, 4242);
}

}  // namespace
}  // namespace murmlet
