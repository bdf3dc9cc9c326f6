#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace murmlet::platform {

namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLowestLevel = 7;

}  // namespace

void lower_current_thread_to_background() {
  // On Linux both calls address one thread when given its thread id.
  const pid_t thread = static_cast<pid_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread,
                  (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel);
}

}  // namespace murmlet::platform
