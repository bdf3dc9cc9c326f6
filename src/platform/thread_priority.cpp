#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace murmlet::platform {

namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

void lower_current_thread_to_background() {
  sched_param parameters{};
  parameters.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters);
  // Who 0 with IOPRIO_WHO_PROCESS is the calling thread.
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

}  // namespace murmlet::platform
