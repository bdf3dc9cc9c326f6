#include "base/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace murmlet {
namespace {

// Empty until the thread is named or first asks for its name.
thread_local std::string t_thread_name;

void adopt_thread_name(std::string&& name) {
  std::string system_name(system_thread_name(name));
  // The only documented failure is a name longer than the limit, which system_thread_name
  // rules out; a thread without its system name still runs correctly.
  (void)pthread_setname_np(pthread_self(), system_name.c_str());
  t_thread_name = std::move(name);
}

}  // namespace

Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body) {
  // std::thread reports a thread the system will not create only by throwing; this is the one
  // place that turns it into a value.
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      adopt_thread_name(std::move(name));
      body();
    });
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

void join_unless_current(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::string_view current_thread_name() {
  if (t_thread_name.empty()) {
    if (gettid() == getpid()) {
      // The system name of the main thread is the program's name, which says nothing in a log.
      t_thread_name = "main";
    } else {
      char buffer[kMaxSystemThreadNameBytes + 1] = {};
      if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) t_thread_name = buffer;
      if (t_thread_name.empty()) t_thread_name = "unnamed";
    }
  }
  return t_thread_name;
}

std::string_view system_thread_name(std::string_view name) {
  if (name.size() <= kMaxSystemThreadNameBytes) return name;
  std::size_t cut = kMaxSystemThreadNameBytes;
  // Back up while the first byte left out continues a sequence that started inside the cut.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace murmlet
