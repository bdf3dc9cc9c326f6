#pragma once
// Named threads. Every thread the program starts has a name: the full name is kept for logs,
// and its first 15 bytes (the most Linux keeps) become the system name that ps, top and gdb
// show. Threads are returned to their owner, who joins them.
//
// Detaching. A thread is detached only where its owner cannot wait for it, in two cases:
// - The owner lets go of it on the thread itself (a release that runs as the thread's last
//   work, or a library that ends the process there): a thread cannot join itself.
//   join_unless_current is the one way to do it.
// - A capture thread that its holder stops (the microphone owner, the system-audio capture):
//   the holder may still be reading the thread's channel on the thread that stops it, so a join
//   there could wait for ever. Such a thread ends by itself within its poll interval once its
//   stop flag is set.
// A detached thread shares ownership (shared_ptr) of everything it uses, so nothing it touches
// is freed under it, and it must end on its own.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace murmlet {

inline constexpr std::size_t kMaxSystemThreadNameBytes = 15;

// Starts `body` on a new thread that carries `name`. Fails, without running `body`, when the
// system will not create a thread; the error is the system's text ("Resource temporarily
// unavailable"), for the caller to put into its own sentence. As with std::thread, an exception
// that escapes `body` ends the program: bodies handle their own failures.
Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body);

// spawn_named_thread with a stack of at least `min_stack_bytes`. A thread gets the process's default
// stack (the stack limit, 8 MiB unless lowered), which is used when it is large enough. When it
// is smaller, `body` runs on a system thread of the size asked for, which the returned thread
// starts and joins, so that the owner joins it like any other.
Result<std::thread> spawn_sized_named_thread(std::string name, std::move_only_function<void()> body,
                                             std::size_t min_stack_bytes);

// Joins `thread`, or detaches it when it is the calling thread itself (see Detaching above).
void join_unless_current(std::thread& thread);

// The full name of the calling thread: the name it was spawned with, "main" on the main thread,
// otherwise the system name some library gave it. Valid for the life of the calling thread.
std::string_view current_thread_name();

// The longest prefix of `name` that fits the system limit without splitting a UTF-8 sequence.
std::string_view system_thread_name(std::string_view name);

}  // namespace murmlet
