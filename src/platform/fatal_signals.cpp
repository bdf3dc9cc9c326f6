#include "platform/fatal_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace murmlet::platform {

namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalKinds = 6;
constexpr std::size_t kThreadKinds = 2;
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// Written once under the installation lock, then only read by the handler; the records are
// never freed, because a fault may come while static objects are torn down.
struct PreparedEvidence {
  std::string path;
  std::array<FatalSignalRecord, kSignalKinds * kThreadKinds> records;
};

std::atomic<const PreparedEvidence*> g_evidence{nullptr};
std::atomic<const std::atomic<bool>*> g_already_written{nullptr};

std::size_t record_index(FatalSignal signal, FaultingThread thread) {
  return static_cast<std::size_t>(signal) * kThreadKinds + static_cast<std::size_t>(thread);
}

FatalSignal signal_kind(int signal, const siginfo_t* info) {
  switch (signal) {
    case SIGSEGV: return FatalSignal::Segv;
    case SIGBUS: return FatalSignal::Bus;
    case SIGILL: return FatalSignal::Ill;
    case SIGFPE:
      return info != nullptr && info->si_code == FPE_INTDIV ? FatalSignal::FpeIntegerDivide : FatalSignal::Fpe;
    default: return FatalSignal::Abrt;
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Digits of `value`, `width` wide with leading zeros, into `out`; returns the end.
char* put_digits(char* out, std::uint64_t value, int width) {
  for (int at = width - 1; at >= 0; --at) {
    out[at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// The time as utc_timestamp_now writes it (RFC 3339, UTC, the fraction without trailing zeros),
// computed without the C library's time zone code, which is not async-signal-safe. The civil
// date follows Howard Hinnant's days-to-date algorithm.
std::size_t format_utc_now(char* out) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  const std::int64_t days = now.tv_sec / 86'400;
  const std::int64_t seconds_of_day = now.tv_sec % 86'400;
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char* at = out;
  at = put_digits(at, static_cast<std::uint64_t>(year), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<std::uint64_t>(month), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<std::uint64_t>(day), 2);
  *at++ = 'T';
  at = put_digits(at, static_cast<std::uint64_t>(seconds_of_day / 3'600), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(seconds_of_day / 60 % 60), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(seconds_of_day % 60), 2);
  if (now.tv_nsec != 0) {
    *at++ = '.';
    char* fraction = at;
    at = put_digits(at, static_cast<std::uint64_t>(now.tv_nsec), 9);
    while (at > fraction && at[-1] == '0') --at;
  }
  *at++ = 'Z';
  return static_cast<std::size_t>(at - out);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const PreparedEvidence* evidence = g_evidence.load();
  const std::atomic<bool>* already_written = g_already_written.load();
  if (evidence != nullptr && (already_written == nullptr || !already_written->load())) {
    const bool on_main = ::syscall(SYS_gettid) == ::getpid();
    const FatalSignalRecord& record =
        evidence
            ->records[record_index(signal_kind(signal, info), on_main ? FaultingThread::Main : FaultingThread::Other)];
    const int fd = ::open(evidence->path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char time_text[40];
      const std::size_t time_bytes = format_utc_now(time_text);
      write_all(fd, record.head.data(), record.head.size());
      write_all(fd, time_text, time_bytes);
      write_all(fd, record.tail.data(), record.tail.size());
      ::close(fd);
    }
  }
  errno = saved_errno;
  // The default action ends the process with the same signal, as if no handler had been there.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
}

// An alternate stack for the calling thread, so that the handler runs after a stack overflow
// of that thread. Other threads overflow into the guard page without one and end by the default
// action of SIGSEGV, with no evidence.
// The stack is kept for the life of the process. Only the kernel would hold it otherwise, so it
// is held here too: a leak checker sees it as reachable.
void* g_alternate_stack = nullptr;

void give_thread_alternate_stack() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer gives every thread an alternate stack of its own, and unmaps whatever stack
  // a thread has when it ends: one from malloc would make that unmap fail.
  return;
#endif
  stack_t stack{};
  stack.ss_sp = std::malloc(kAlternateStackBytes);
  if (stack.ss_sp == nullptr) return;
  stack.ss_size = kAlternateStackBytes;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(stack.ss_sp);
    return;
  }
  g_alternate_stack = stack.ss_sp;
}

}  // namespace

void install_fatal_signal_evidence(const FatalSignalEvidence& evidence, const std::atomic<bool>* already_written) {
  static std::mutex install_lock;
  std::scoped_lock hold(install_lock);
  auto* prepared = new PreparedEvidence{.path = evidence.path, .records = {}};
  for (std::size_t kind = 0; kind < kSignalKinds; ++kind) {
    for (std::size_t thread = 0; thread < kThreadKinds; ++thread) {
      prepared->records[kind * kThreadKinds + thread] =
          evidence.record_of(static_cast<FatalSignal>(kind), static_cast<FaultingThread>(thread));
    }
  }
  // An earlier record set is left in place, not freed: a handler on another thread may be
  // reading it right now.
  g_evidence.store(prepared);
  g_already_written.store(already_written);

  static std::once_flag stack_once;
  std::call_once(stack_once, give_thread_alternate_stack);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace murmlet::platform
