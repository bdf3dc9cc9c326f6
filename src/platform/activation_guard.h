#pragma once
// Keeps Murmlet from taking the focus while it shows its own status windows over the application
// the user is typing into. A process-wide counter: while it is above 0 the shell shows windows
// without giving them the focus and drops its own requests to activate the application.
//
// A caller raises it, performs its window operation on the main thread and queues the lowering
// on the main thread behind it, so the counter drops only once the main thread has handled the
// operation (shell::run_on_main_without_activation does all three).

namespace murmlet::platform {

void raise_activation_guard();

// Lowers the counter by one; at 0 it stays at 0.
void lower_activation_guard();

bool activation_guard_raised();

}  // namespace murmlet::platform
