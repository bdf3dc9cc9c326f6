// Paste delivery on a private Xvfb with the target already in front: from the call of
// deliver_dictation_text until its task ends (the keystroke is its last X request), set against
// the copy and the four XTest events alone, measured in the same run. The difference is the
// delivery's own checks: the focus and clipboard polls, the clipboard read-back, the key-map
// lookup, the trace and the closing of the session.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <memory>

#include "app/runtime.h"
#include "features/dictation/paste_delivery.h"
#include "platform/clipboard.h"
#include "platform/paste_keys.h"
#include "shell/async_runtime.h"
#include "shell/clipboard_writer.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace murmlet;
using Steady = std::chrono::steady_clock;

struct Scene {
  testing::XvfbDisplay server;
  testing::TempDir data;
  std::unique_ptr<testing::RunningShell> shell;
  std::shared_ptr<Runtime> runtime;
  Display* own = nullptr;
  const pid_t target = ::getppid();

  Scene() {
    ::setenv("DISPLAY", server.name().c_str(), 1);
    shell = std::make_unique<testing::RunningShell>();
    Settings settings = default_settings();
    settings.audio_cues = false;
    runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    // The bench plays the window manager: a window of the target process is the active one.
    own = XOpenDisplay(server.name().c_str());
    Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 100, 100, 0, 0, 0);
    long pid = target;
    XChangeProperty(own, window, XInternAtom(own, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    long active = static_cast<long>(window);
    XChangeProperty(own, DefaultRootWindow(own), XInternAtom(own, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(own, False);
  }
  ~Scene() {
    platform::stop_clipboard_owner();
    shell.reset();
    XCloseDisplay(own);
  }

  double deliver_once() {
    DeliveryJob job;
    job.text = "Ship it on Friday.";
    job.engine_session = 1;
    job.target = target;
    job.auto_paste = true;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const Steady::time_point called = Steady::now();
    shell::spawn_task(shell->app(),
                      [](shell::App app, std::shared_ptr<Runtime> runtime, DeliveryJob job,
                         std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
                        co_await deliver_dictation_text(app, runtime, std::move(job));
                        done->set_value();
                      }(shell->app(), runtime, std::move(job), done));
    finished.wait();
    const Steady::time_point ended = Steady::now();
    std::optional<std::string> trace = *lock(runtime->dictation.last_delivery_trace).value();
    if (!trace || !trace->starts_with("code=paste_sent")) return -1;
    return std::chrono::duration<double>(ended - called).count();
  }

  double copy_and_keys_once() {
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    const Steady::time_point called = Steady::now();
    shell::spawn_task(shell->app(),
                      [](shell::App app, std::shared_ptr<std::promise<bool>> done) -> asio::awaitable<void> {
                        shell::AsyncMutex::Guard held = co_await clipboard_lock().lock();
                        Result<ClipboardCopy> copied = co_await copy_text_to_clipboard(app, "Ship it on Friday.");
                        done->set_value(copied.has_value() &&
                                        platform::post_paste_chord(platform::fallback_v_key_code().value_or(0)));
                      }(shell->app(), done));
    const bool sent = finished.get();
    const Steady::time_point ended = Steady::now();
    return sent ? std::chrono::duration<double>(ended - called).count() : -1;
  }
};

void BM_PasteDeliveryAgainstCopyAndKeystroke(benchmark::State& state) {
  Scene scene;
  double delivery_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const double delivery = scene.deliver_once();
    state.PauseTiming();
    const double raw = scene.copy_and_keys_once();
    if (delivery < 0) return state.SkipWithError("The delivery did not paste.");
    if (raw < 0) return state.SkipWithError("The copy and keystroke failed.");
    delivery_seconds += delivery;
    raw_seconds += raw;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["delivery_ms"] = 1000 * delivery_seconds / iterations;
  state.counters["copy_and_keys_ms"] = 1000 * raw_seconds / iterations;
  // The delivery's time as a multiple of the copy and the four events alone.
  state.counters["delivery_per_raw"] = delivery_seconds / raw_seconds;
}
BENCHMARK(BM_PasteDeliveryAgainstCopyAndKeystroke)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
