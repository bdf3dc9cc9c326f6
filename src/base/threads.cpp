#include "base/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <memory>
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

std::size_t default_thread_stack_bytes() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return 0;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) != 0) size = 0;
  pthread_attr_destroy(&attributes);
  return size;
}

struct SizedStart {
  std::string name;
  std::move_only_function<void()> body;
};

void* run_sized_thread(void* raw) {
  std::unique_ptr<SizedStart> start(static_cast<SizedStart*>(raw));
  adopt_thread_name(std::move(start->name));
  start->body();
  return nullptr;
}

std::string error_number_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<std::thread> spawn_sized_named_thread(std::string name, std::move_only_function<void()> body,
                                             std::size_t min_stack_bytes) {
  if (default_thread_stack_bytes() >= min_stack_bytes) return spawn_named_thread(std::move(name), std::move(body));
  // std::thread takes no stack size. The carrier starts the sized thread and reports whether it
  // started before it waits for it, so that a refusal comes back before any of `body` ran.
  auto start = std::make_unique<SizedStart>(SizedStart{name, std::move(body)});
  std::promise<int> started;
  std::future<int> created = started.get_future();
  auto carrier = spawn_named_thread(name, [start = std::move(start), min_stack_bytes, &started]() mutable {
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code == 0) code = pthread_attr_setstacksize(&attributes, min_stack_bytes);
    pthread_t sized{};
    if (code == 0) code = pthread_create(&sized, &attributes, run_sized_thread, start.get());
    pthread_attr_destroy(&attributes);
    if (code == 0) (void)start.release();  // the sized thread owns it now
    started.set_value(code);               // the last use of `started`, which the spawner owns
    if (code == 0) pthread_join(sized, nullptr);
  });
  if (!carrier) return carrier;
  if (int code = created.get(); code != 0) {
    carrier->join();
    return fail(error_number_text(code));
  }
  return carrier;
}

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
