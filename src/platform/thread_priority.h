#pragma once
// Scheduling priority of the calling thread.

namespace murmlet::platform {

// Gives the calling thread the lowest normal priority for processor and disk (nice 19, the
// lowest best-effort disk level): the stand-in for a background quality of service. The idle
// classes are not used, because under a busy machine they would starve the thread entirely.
// Failures leave the thread as it was; the work still gets done, only sooner.
void lower_current_thread_to_background();

}  // namespace murmlet::platform
