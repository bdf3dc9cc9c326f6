/*
 * Answers questions about the running process from /proc/self. Queries on one thread load a whole
 * file through a shared helper and pick one field out of it, while the counting ones walk a
 * directory afresh on each call. Nothing is cached, so an answer is a snapshot that may be
 * outdated by the time it returns.
 */
#include "support/thread_observation.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace murmlet::testing {
namespace {

std::string task_file(pid_t tid, const char* name) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

pid_t current_thread_id() { return ::gettid(); }

bool thread_is_sleeping(pid_t tid) {
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  std::string stat = task_file(tid, "stat");
  std::size_t name_end = stat.rfind(')');
  // In "7 (a) b) S 1" the last ')' is at index 7 and the state at 9. The empty text of an ended
  // thread has no ')' and gives false.
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

std::uint64_t thread_bytes_read(pid_t tid) {
  std::istringstream io(task_file(tid, "io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

int open_sockets() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    // The link of a socket descriptor reads "socket:[inode]". A descriptor closed since the
    // listing fails here and is skipped.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

int threads_named(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

int threads_named_soon(std::string_view name, int expected) {
  int count = 0;
  eventually(
      [&] {
        count = threads_named(name);
        return count == expected;
      },
      kThreadWaitBound, std::chrono::milliseconds(10));
  return count;
}

}  // namespace murmlet::testing
