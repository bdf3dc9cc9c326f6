#include "base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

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
  });
  thread.join();
  EXPECT_EQ(system_name, "dictation-recog");
  EXPECT_EQ(full_name, "dictation-recognition");
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(NamedThread, SystemNameNeverSplitsAUtf8Sequence) {
  struct Case {
    std::string_view full;
    std::string_view system;
  };
  const Case cases[] = {
      {"audio", "audio"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"meeting-export\xC3\xBC" "ber", "meeting-export"},  // ü on bytes 15 and 16
      {"summary-queue\xE2\x82\xAC", "summary-queue"},      // € on bytes 14 to 16
      {"summary-queue\xC3\xBC" "x", "summary-queue\xC3\xBC"},  // ü ends on byte 15
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_thread_name(c.full), c.system) << c.full;
  }
}

}  // namespace
}  // namespace murmlet
