#pragma once
// Where another thread of this process has got to, read from /proc, for tests that must know it
// without sleeping for a guess: whether it sleeps in a blocking call, and how much it has read.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace murmlet::testing {

// The calling thread's id, as /proc/self/task names it.
pid_t current_thread_id();

// Whether thread `tid` sleeps in a blocking call (state S). A thread whose only blocking call is
// one wait is then waiting there. False once the thread has ended.
bool thread_is_sleeping(pid_t tid);

// The bytes thread `tid` has taken in with read calls so far (rchar); 0 once it has ended.
std::uint64_t thread_bytes_read(pid_t tid);

// How many sockets this process holds open (/proc/self/fd): a server in the process that has
// accepted a connection from it holds both ends.
int open_sockets();

// How many threads of this process carry the system name `name` (/proc/self/task/*/comm).
int threads_named(std::string_view name);

// The same count, given up to kThreadWaitBound (support/eventually.h) to become `expected`. A new thread takes its name only
// once it runs, and a joined thread stays listed for a moment after its join has returned: the
// kernel wakes the joiner before it takes the thread out of /proc.
int threads_named_soon(std::string_view name, int expected);

}  // namespace murmlet::testing
