#pragma once
// The application role of the process: what runs once no worker flag has claimed it.

#include "lib/entry.h"

namespace murmlet {

// Repeats the worker checks (so that it can serve as the entry by itself), takes the start
// instant, handles --register-startup, prepares the process environment, builds the generated
// configuration on its own thread and starts the desktop shell. Never returns.
[[noreturn]] void run_application(const ProcessArguments& arguments);

}  // namespace murmlet
