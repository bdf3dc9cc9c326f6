// A program that fails in one chosen way after the application's crash set-up, for the tests of
// the panic evidence (tests/setup/panic_evidence_e2e_test.cpp). It starts the crash monitor in
// the data folder of MURMLET_DATA_DIR and installs the panic hook, as the application's set-up
// does, then runs the mode named by its one argument. Before a failure at a known place it prints
// "line <n>" with the source line of that place, so that the test can check the recorded location.
//
//   panic-index  an index past the end, on a thread named "dictation-recognition"
//   optional     the value of an empty std::optional in an async task; contained, exit 0
//   uncaught     an exception that escapes a plain thread
//   divide       an integer division by zero (SIGFPE)
//   segv         a write through a null pointer (SIGSEGV)
//   twice        two panics, both caught; exit 0
//   formatted    a panic whose message the program wrote itself, on the main thread

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "base/panic.h"
#include "base/threads.h"
#include "setup/crash_monitor.h"
#include "setup/panic_evidence.h"
#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/async_runtime.h"
#include "shell/web_assets.h"

using namespace murmlet;

namespace {

void print_line(const std::source_location& where) {
  std::printf("line %u\n", static_cast<unsigned>(where.line()));
  std::fflush(stdout);
}

int panic_index_on_named_thread() {
  auto thread = spawn_named_thread("dictation-recognition", [] {
    std::vector<int> samples{1, 2, 3};
    std::size_t index = samples.size() + 2;
    const auto here = std::source_location::current();
    print_line(here);
    (void)checked_at(samples, index, here);
  });
  if (!thread) return 3;
  thread->join();
  return 4;  // not reached: the panic ends the process at the thread's boundary
}

asio::awaitable<void> take_empty_optional() {
  std::optional<int> missing;
  std::printf("%d\n", missing.value());
  co_return;
}

// Set by the hook that runs after the evidence hook: the evidence is on disk by then.
std::promise<void> g_evidence_done;
std::atomic<bool> g_evidence_told{false};

int empty_optional_in_task() {
  auto app =
      shell::build_app(shell::Builder{}, build_generated_context(embedded_web_assets()), shell::ShellBackend::Headless);
  if (!app) return 3;
  shell::spawn_task(*app, take_empty_optional());
  // The failed task is contained: the run goes on until this thread ends it, once the evidence is
  // written. Bounded, so that a hook that never runs shows as missing evidence, not as a hang.
  auto watch = spawn_named_thread("crash-child-watch", [app = *app] {
    (void)g_evidence_done.get_future().wait_for(std::chrono::minutes(3));
    shell::request_exit(app, 0);
  });
  if (!watch) return 3;
  const int code =
      shell::run_app(*app, [](const shell::App&, const shell::RunEvent&) { return shell::RunEventResponse::Proceed; });
  watch->join();
  return code;
}

int uncaught_on_plain_thread() {
  std::thread thread([] { throw std::runtime_error("could not read /home/alice/notes.txt"); });
  thread.join();
  return 4;
}

// The sanitized build's checks would report these faults and end the process themselves, before
// the signal that the handler under test must see.
__attribute__((no_sanitize("undefined"))) int divide_by_zero() {
  volatile int divisor = 0;
  volatile int dividend = 7;
  return dividend / divisor;
}

__attribute__((no_sanitize("undefined"))) int write_through_null() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 4;
}

int two_panics() {
  try {
    (void)checked_add(std::numeric_limits<int>::max(), 1);
  } catch (const Panic&) {}
  try {
    volatile int divisor = 0;
    const auto here = std::source_location::current();
    print_line(here);
    (void)checked_divide(1, static_cast<int>(divisor), here);
  } catch (const Panic&) {}
  return 0;
}

int formatted_panic() {
  const std::string user = "alice";
  const auto here = std::source_location::current();
  print_line(here);
  panic("Could not open /home/" + user + "/notes.txt", here);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  auto data_folder = runtime_data_folder();
  if (!data_folder) return 2;
  auto reports = start_crash_monitor(*data_folder);
  if (!reports) return 2;

  // The hook in place before the evidence hook, which calls it last.
  panic_hook_slot().replace([](const PanicInfo& info) {
    default_panic_hook(info);
    if (!g_evidence_told.exchange(true)) g_evidence_done.set_value();
  });
  install_panic_evidence_hook((*reports)->crash_folder / "last-panic.json");

  if (mode == "panic-index") return panic_index_on_named_thread();
  if (mode == "uncaught") return uncaught_on_plain_thread();
  if (mode == "divide") return divide_by_zero();
  if (mode == "segv") return write_through_null();
  if (mode == "twice") return two_panics();
  if (mode == "formatted") return formatted_panic();
  if (mode == "optional") return empty_optional_in_task();
  return 2;
}
