#pragma once
// A thread with a stack of a chosen size, which std::thread cannot ask for: run and joined
// before the call returns.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/files.h"

namespace murmlet::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` and whose system name is the first
// 15 bytes of `name`, and waits for it to end. Fails, without running `body`, when the thread
// cannot be created. As with std::thread, an exception escaping `body` ends the program.
SystemResult<void> run_thread_with_stack(std::string name, std::size_t stack_bytes,
                                         std::move_only_function<void()> body);

}  // namespace murmlet::platform
