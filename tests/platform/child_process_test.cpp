/*
 * Runs real programs through spawn_child and checks their output, environment and way of ending. A
 * child is either polled to its end by wait_for_end or ended early, by kill_and_reap_child or by
 * dropping its ChildProcess. Once a child is reaped its pid field reads -1, so a test that needs
 * the number afterwards copies it first. Short output can be read after the child has ended, since
 * the pipe keeps it; the last test reads while the child still runs.
 */
#include "platform/child_process.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "support/eventually.h"

namespace murmlet::platform {
namespace {

// Signal 0 delivers nothing and just checks the target. A refusal such as EPERM still means the
// process exists, and so does a zombie nobody has reaped, so false shows that the child was reaped
// and not merely killed.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls (in real time) until the child has ended, for as long as a loaded machine may take to run it.
std::optional<ChildExit> wait_for_end(ChildProcess& child) {
  std::optional<ChildExit> ended;
  const std::chrono::steady_clock clock;
  testing::poll_until(clock, clock.now() + testing::kProcessWaitBound, std::chrono::milliseconds(10), [&] {
    auto polled = poll_child(child);
    if (polled && *polled) ended = *polled;
    // A failed poll ends the waiting as well. `ended` then stays empty, just as it does when the
    // time runs out, so callers test has_value() for both.
    return !polled || *polled;
  });
  return ended;
}

TEST(ChildProcess, PipesOutputAndReportsHowTheChildEnded) {
  // After the script, "sh" becomes $0 and "a b;c" becomes $1. The two streams get different text,
  // so mixing them up would show.
  auto child = spawn_child({.program = "sh",
                            .arguments = {"-c", "printf 'out:%s' \"$1\"; printf err >&2; exit 7", "sh", "a b;c"},
                            .standard_output = ChildStream::Pipe,
                            .standard_error = ChildStream::Pipe});
  ASSERT_TRUE(child.has_value());
  auto ended = wait_for_end(*child);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 7);
  EXPECT_EQ(child->pid, -1);

  std::string output, errors;
  // True means the end of the stream was reached; while a child holds the pipe open the answer is
  // false, as the last test expects.
  EXPECT_EQ(read_available(child->standard_output, output, 1024), true);
  EXPECT_EQ(read_available(child->standard_error, errors, 1024), true);
  // One argument reaches the child whole: no shell splits it.
  EXPECT_EQ(output, "out:a b;c");
  EXPECT_EQ(errors, "err");
}

TEST(ChildProcess, ExtraEnvironmentIsSetOnTopOfTheInheritedOne) {
  ::setenv("MURMLET_CHILD_TEST_INHERITED", "kept", 1);
  ::setenv("MURMLET_CHILD_TEST_REPLACED", "old", 1);
  // The count of matching lines goes to standard error so that it can be checked apart from the
  // values.
  auto child = spawn_child(
      {.program = "sh",
       .arguments = {"-c",
                     "printf '%s|%s|%s' \"$MURMLET_CHILD_TEST_INHERITED\" "
                     "\"$MURMLET_CHILD_TEST_REPLACED\" \"$MURMLET_CHILD_TEST_ADDED\"; "
                     "env | grep -c '^MURMLET_CHILD_TEST_REPLACED=' >&2"},
       .standard_output = ChildStream::Pipe,
       .standard_error = ChildStream::Pipe,
       .extra_environment = {{"MURMLET_CHILD_TEST_REPLACED", "new"}, {"MURMLET_CHILD_TEST_ADDED", "a=b c"}}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_end(*child).has_value());
  std::string output, errors;
  read_available(child->standard_output, output, 1024);
  read_available(child->standard_error, errors, 1024);
  EXPECT_EQ(output, "kept|new|a=b c");
  EXPECT_EQ(errors, "1\n");  // replaced, not doubled
  // This process's own environment is untouched.
  EXPECT_STREQ(std::getenv("MURMLET_CHILD_TEST_REPLACED"), "old");
  ::unsetenv("MURMLET_CHILD_TEST_INHERITED");
  ::unsetenv("MURMLET_CHILD_TEST_REPLACED");

  // An environment string is NAME=value ended by a NUL, so an empty name, a name with = or a value
  // with a NUL has no form there. The explicit length 3 keeps the NUL, where a plain literal would
  // stop at "x".
  for (const auto& bad : {std::pair<std::string, std::string>{"", "x"}, {"A=B", "x"}, {"A", std::string("x\0y", 3)}}) {
    auto refused = spawn_child({.program = "true", .extra_environment = {bad}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EINVAL);
  }
}

TEST(ChildProcess, AMissingProgramIsASpawnError) {
  auto child = spawn_child({.program = "murmlet-no-such-program-anywhere"});
  ASSERT_FALSE(child.has_value());
  // The failure comes from spawn_child itself, not as the exit code of a child that started and
  // gave up.
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_EQ(spawn_child({.program = "sleep", .arguments = {std::string("1\0x", 3)}}).error().code, EINVAL);
}

TEST(ChildProcess, KillReapsARunningChildAndDroppingOneKillsIt) {
  auto child = spawn_child({.program = "sleep", .arguments = {"60"}});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid;
  // The outer value says the poll worked, the empty inner one that the child is still running.
  EXPECT_FALSE(poll_child(*child).value().has_value());
  EXPECT_TRUE(kill_and_reap_child(*child));
  EXPECT_EQ(child->pid, -1);
  EXPECT_EQ(child->ended->signal, SIGKILL);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(kill_and_reap_child(*child));  // already reaped

  // Kept outside the block, so the number outlives the ChildProcess whose destructor has to kill
  // and reap before it returns.
  pid_t dropped_pid = -1;
  {
    auto dropped = spawn_child({.program = "sleep", .arguments = {"60"}});
    ASSERT_TRUE(dropped.has_value());
    dropped_pid = dropped->pid;
  }
  EXPECT_FALSE(process_exists(dropped_pid));
}

TEST(ChildProcess, ReadAvailableDoesNotWaitForMoreOutput) {
  // With exec, sleep takes over the shell's process, so killing that pid leaves no second process
  // holding the pipe.
  auto child = spawn_child(
      {.program = "sh", .arguments = {"-c", "printf ready; exec sleep 60"}, .standard_output = ChildStream::Pipe});
  ASSERT_TRUE(child.has_value());
  std::string output;
  const std::chrono::steady_clock clock;
  testing::poll_until(clock, clock.now() + testing::kProcessWaitBound, std::chrono::milliseconds(10), [&] {
    // Each read appends what is there and returns at once; false says more may still come.
    EXPECT_EQ(read_available(child->standard_output, output, 1024), false);
    return !output.empty();
  });
  EXPECT_EQ(output, "ready");
  EXPECT_TRUE(kill_and_reap_child(*child));
}

}  // namespace
}  // namespace murmlet::platform
