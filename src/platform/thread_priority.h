#pragma once
// Scheduling class of the calling thread.

namespace murmlet::platform {

// Puts the calling thread in the idle scheduling class for processor and disk, so that it runs
// only when nothing else wants the machine: the stand-in for a background quality of service.
// Failures leave the thread as it was; the work still gets done, only sooner.
void lower_current_thread_to_background();

}  // namespace murmlet::platform
