#pragma once
// Named threads. Every thread the program starts has a name: the full name is kept for logs,
// and its first 15 bytes (the most Linux keeps) become the system name that ps, top and gdb
// show. Threads are returned to their owner, who joins them; nothing here detaches.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace murmlet {

inline constexpr std::size_t kMaxSystemThreadNameBytes = 15;

// Starts `body` on a new thread that carries `name`. As with std::thread, an exception that
// escapes `body` ends the program: bodies handle their own failures.
std::thread spawn_named_thread(std::string name, std::move_only_function<void()> body);

// The full name of the calling thread: the name it was spawned with, "main" on the main thread,
// otherwise the system name some library gave it. Valid for the life of the calling thread.
std::string_view current_thread_name();

// The longest prefix of `name` that fits the system limit without splitting a UTF-8 sequence.
std::string_view system_thread_name(std::string_view name);

}  // namespace murmlet
