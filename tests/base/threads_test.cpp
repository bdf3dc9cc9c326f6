#include "base/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "support/child_routines.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

TEST(NamedThread, SystemSeesTheFifteenBytePrefixAndTheThreadItsFullName) {
  std::string system_name;
  std::string full_name;
  std::thread thread = spawn_named_thread("dictation-recognition", [&] {
                         char buffer[16] = {};
                         pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                         system_name = buffer;
                         full_name = current_thread_name();
                       }).value();
  thread.join();
  EXPECT_EQ(system_name, "dictation-recog");
  EXPECT_EQ(full_name, "dictation-recognition");
  EXPECT_EQ(current_thread_name(), "main");
}

// With the address space capped just above what the process uses, no thread stack fits: the
// refusal comes back as a value, and the body never runs.
MURMLET_CHILD_ROUTINE(spawn_without_room) {
  if (!testing::cap_address_space_above_use(1u << 20)) return 2;
  bool ran = false;
  Result<std::thread> thread = spawn_named_thread("no-room", [&] { ran = true; });
  if (thread) {
    thread->join();
    return 3;
  }
  std::printf("%s|%s", thread.error().message.c_str(), ran ? "ran" : "not run");
  return 0;
}

TEST(NamedThread, AThreadTheSystemRefusesIsAValue) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer maps bookkeeping of its own for every new thread and ends the process when
  // that fails, before the system is ever asked for the thread.
  GTEST_SKIP() << "AddressSanitizer cannot start a thread without room for its own bookkeeping.";
#endif
  testing::ProgramRun run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=spawn_without_room"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "Resource temporarily unavailable|not run");
}

// The stack size a thread runs on.
std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

// With the process's default thread stack lowered to 256 KiB, a thread that asks for 2 MiB gets
// them, under its own name; one that asks for less than the default keeps the default.
MURMLET_CHILD_ROUTINE(spawn_with_stack_size) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  if (pthread_setattr_default_np(&attributes) != 0) return 2;
  pthread_attr_destroy(&attributes);
  std::size_t sized = 0;
  std::string name;
  std::size_t small = 0;
  auto thread = spawn_sized_named_thread(
      "meeting-source-open",
      [&] {
        sized = own_stack_bytes();
        name = current_thread_name();
      },
      2 * 1024 * 1024);
  if (!thread) return 3;
  thread->join();
  auto plain = spawn_sized_named_thread(
      "plain", [&] { small = own_stack_bytes(); }, 64 * 1024);
  if (!plain) return 4;
  plain->join();
  std::printf("%s|%d|%d", name.c_str(), sized >= 2u * 1024 * 1024 ? 1 : 0, small == 256u * 1024 ? 1 : 0);
  return 0;
}

TEST(NamedThread, GetsTheStackSizeItAsksFor) {
  testing::ProgramRun run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=spawn_with_stack_size"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "meeting-source-open|1|1");
}

TEST(NamedThread, SystemNameNeverSplitsAUtf8Sequence) {
  struct Case {
    std::string_view full;
    std::string_view system;
  };
  const Case cases[] = {
      {"audio", "audio"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"meeting-export\xC3\xBC"
       "ber",
       "meeting-export"},                              // ü on bytes 15 and 16
      {"summary-queue\xE2\x82\xAC", "summary-queue"},  // € on bytes 14 to 16
      {"summary-queue\xC3\xBC"
       "x",
       "summary-queue\xC3\xBC"},  // ü ends on byte 15
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_thread_name(c.full), c.system) << c.full;
  }
}

}  // namespace
}  // namespace murmlet
