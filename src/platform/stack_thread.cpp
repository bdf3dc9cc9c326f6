#include "platform/stack_thread.h"

#include <pthread.h>

#include <utility>

#include "base/threads.h"

namespace murmlet::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  // Naming only fails for a name over the limit, which system_thread_name rules out.
  (void)pthread_setname_np(pthread_self(), std::string(system_thread_name(start->name)).c_str());
  start->body();
  return nullptr;
}

}  // namespace

SystemResult<void> run_thread_with_stack(std::string name, std::size_t stack_bytes,
                                         std::move_only_function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(SystemError{error});
  ThreadStart start{std::move(name), std::move(body)};
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0) error = pthread_create(&thread, &attributes, thread_main, &start);
  (void)pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(SystemError{error});
  // The only failures of a join are misuse (a detached or foreign thread), not possible here.
  (void)pthread_join(thread, nullptr);
  return {};
}

}  // namespace murmlet::platform
