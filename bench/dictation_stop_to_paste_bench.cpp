// A dictation from the user's stop to its paste in the whole application, run in this process:
// the runtime with its two dictation threads, the test microphone (MURMLET_TEST_AUDIO playing ten
// seconds that espeak-ng spoke, in real time, then silence), the real recognition worker (this
// build's Murmlet) on each engine, the cleanup rules with the written forms, the publisher and the
// paste delivery through the X11 clipboard and XTest on a private Xvfb, into a window of the
// target process that has the input focus (or the desktop's fakes where no Xvfb can run, which
// the output says).
//
// For each engine it prints the medians over the dictations of: the post-roll (from the stop to
// the capture's end, the capture-completion line of the recognition log), the engine's finish
// (from the last audio to the recognizer's result, the finish-complete line), everything else
// (from that result to the paste keystroke arriving at the window: the cleanup rules, the
// written forms, the publish and the delivery), and the ratio of everything else to the engine's
// finish. The goal is at most 50 ms of everything else for a ten-second utterance. Beside them,
// so that the parts add up to the whole, it prints the time from the capture's end to the start
// of the finish (the session feeding the engine the audio it had not yet fed) and the whole time
// from the stop to the keystroke, and the part of everything else that the paste delivery's own
// trace reports (elapsed_ms, from the delivery's start to its end).
//
// Engines: the generated random-weight Qwen3-ASR set on sherpa-onnx (the optional CPU runtime)
// and the generated tiny whisper model as Whisper Small of the Local Metal rows (whisper.cpp on
// the CPU). The worker takes the models' pins from the test-build override, so the build needs
// MURMLET_TEST_HOOKS.
//
// Usage: dictation_stop_to_paste_bench [dictations per engine=20]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "features/dictation/dictation_start.h"
#include "lib/setup.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/test_pins_override.h"
#include "platform/accessibility_trust.h"
#include "platform/clipboard.h"
#include "resources/model_admission.h"
#include "store/recognition_diagnostics.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/fake_desktop.h"
#include "support/fake_keyboard.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/running_shell.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace murmlet;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr double kUtteranceSeconds = 10.0;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The key presses of V with Control that reach the window in front, with the time each arrived.
struct PasteWatch {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Steady::time_point> presses;

  void record(Steady::time_point at) {
    {
      std::scoped_lock hold(mutex);
      presses.push_back(at);
    }
    arrived.notify_all();
  }
  std::size_t count() {
    std::scoped_lock hold(mutex);
    return presses.size();
  }
  // The press after the first `seen`, when one comes within `limit`.
  std::optional<Steady::time_point> next_after(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex);
    if (!arrived.wait_for(hold, limit, [&] { return presses.size() > seen; })) return std::nullopt;
    return presses[seen];
  }
};

// A window of the target process on the private X server: the active window for the application
// (as a window manager would mark it), with the input focus, so that XTest's keys go to it. A
// thread of its own reads its key presses on a connection of its own.
struct FrontWindow {
  Display* display = nullptr;
  Window window = 0;
  std::atomic<bool> stop{false};
  std::thread reader;

  FrontWindow(const std::string& name, pid_t target, PasteWatch& watch) {
    display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 200, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    long pid = target;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    long active = static_cast<long>(window);
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    XMapRaised(display, window);
    for (XEvent event;;) {
      XNextEvent(display, &event);
      if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    reader = std::thread([this, &watch] {
      pollfd readable{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      while (!stop.load()) {
        if (XPending(display) == 0) {
          (void)::poll(&readable, 1, 50);
          continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const Steady::time_point at = Steady::now();
        if (event.type != KeyPress) continue;
        if (XLookupKeysym(&event.xkey, 0) == XK_v && (event.xkey.state & ControlMask) != 0) watch.record(at);
      }
    });
  }
  ~FrontWindow() {
    stop.store(true);
    if (reader.joinable()) reader.join();
    if (display != nullptr) XCloseDisplay(display);
  }
  bool ready() const { return display != nullptr && reader.joinable(); }
};

// The desktop's fakes in place of an X server: their keyboard records the keys it is sent, which a
// thread of the bench watches every millisecond.
struct FakeDesktop {
  testing::FakeClipboard clipboard;
  testing::FakeDisplays displays;
  testing::FakeWorkspace workspace;
  testing::FakeKeyboard keyboard;
  std::atomic<bool> stop{false};
  std::thread reader;

  FakeDesktop(pid_t target, PasteWatch& watch) {
    displays.set_modifiers_held(false);
    keyboard.put_v_on(testing::kFakeVKey);
    keyboard.set_control(testing::kFakeControlKey);
    workspace.set_running(target);
    workspace.set_frontmost(target);
    reader = std::thread([this, &watch] {
      std::size_t chords = 0;
      while (!stop.load()) {
        const std::size_t events = keyboard.sent().size();
        // Four events per paste: Control down, V down, V up, Control up; the V press is the second.
        for (; events >= chords * 4 + 2; ++chords) watch.record(Steady::now());
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~FakeDesktop() {
    stop.store(true);
    if (reader.joinable()) reader.join();
  }
};

// The recognition log's lines of one session: the post-roll, the finish and the stop-to-result.
struct SessionTimes {
  std::optional<double> post_roll_ms;
  std::optional<double> finish_ms;
  std::optional<double> stop_to_result_ms;
};

SessionTimes read_session_times(const fs::path& log, std::uint64_t session) {
  SessionTimes times;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || value.value("session", std::uint64_t{0}) != session) continue;
    const std::string event = value.value("event", std::string());
    const double ms = static_cast<double>(value.value("ms", std::uint64_t{0}));
    if (event == "capture-completion") times.post_roll_ms = ms;
    if (event == "finish-complete") times.finish_ms = ms;
    if (event == "stop-to-result") times.stop_to_result_ms = ms;
  }
  return times;
}

struct EngineFigures {
  std::vector<double> post_roll_ms;
  std::vector<double> finish_ms;
  std::vector<double> between_ms;  // from the capture's end to the finish: the rest of the audio
  std::vector<double> everything_else_ms;
  std::vector<double> delivery_ms;  // the part of everything else that the paste delivery's trace reports
  std::vector<double> stop_to_paste_ms;
  int failures = 0;
  std::string first_failure;
};

struct Bench {
  testing::FreshResourceState fresh;
  testing::QwenAsrWorkerInstall speech;
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  testing::ScopedEnv data_env{"MURMLET_DATA_DIR", speech.folder.path().c_str()};
  testing::ScopedEnv microphone_env{"MURMLET_TEST_AUDIO", (speech.folder / "utterance.wav").c_str()};
  const fs::path diagnostics = home / "diagnostics";
  const pid_t target = ::getppid();
  PasteWatch watch;
  std::optional<testing::XvfbDisplay> x_server;
  std::optional<testing::ScopedEnv> display_env;
  std::unique_ptr<FrontWindow> front;
  std::unique_ptr<FakeDesktop> fakes;
  std::unique_ptr<testing::RunningShell> shell;
  std::shared_ptr<Runtime> runtime;
  std::string desktop;

  // The generated tiny whisper model as Whisper Small's file, pinned for this process and, with
  // the Qwen3-ASR set, for the worker.
  void install_whisper() {
    const WhisperMetalModel small = find_whisper_metal_model("whisper-small-metal").value();
    testing::TempDir generated;
    testing::run_generator("whisper_model.py", {(generated / "tiny.bin").string(), "tiny"});
    ModelPins pins = *current_model_pins();
    pins.files[small.repository_key + "/" + small.file_name] = testing::write_model_file(
        optional_model_dir(speech.root, small.id) / small.file_name, testing::read_file(generated / "tiny.bin"));
    model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
    testing::pin_qwen3_asr_worker_install(speech.root, speech.folder / "pins.json");
    // This process checks the models' files against the pins the worker is handed, as one
    // installation's processes all do.
    if (auto handed = test_model_pins_override()) {
      model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(*handed)));
    }
  }

  bool set_up() {
    install_whisper();
    testing::write_speech_wav(speech.folder / "utterance.wav",
                              {"Please send the quarterly report to the whole team before Friday.",
                               "We meet at ten past nine in the small room on the second floor.",
                               "Bring the numbers for March and April, and the new budget."},
                              0.4, kUtteranceSeconds);
    (void)std::filesystem::create_directories(diagnostics);
    install_recognition_diagnostics(diagnostics);
    admission_probes_slot().replace(
        {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
         [] { return std::optional<CudaDevice>(); }});
    set_accessibility_trusted(true);

    if (fs::exists("/usr/bin/Xvfb")) {
      x_server.emplace();
      display_env.emplace("DISPLAY", x_server->name().c_str());
      front = std::make_unique<FrontWindow>(x_server->name(), target, watch);
      if (!front->ready()) return false;
      desktop = "the X11 clipboard and XTest on a private Xvfb";
    } else {
      fakes = std::make_unique<FakeDesktop>(target, watch);
      desktop = "the desktop's fakes (no Xvfb on this machine)";
    }
    shell = std::make_unique<testing::RunningShell>();
    auto started = start_runtime(runtime_start_hooks());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      return false;
    }
    runtime = *started;
    attach_runtime(shell->app(), runtime);
    return true;
  }

  ~Bench() {
    runtime.reset();
    shell.reset();
    platform::stop_clipboard_owner();
  }

  AppState state() { return **lock(runtime->app_state); }

  bool use_engine(const std::string& model) {
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    settings.setup_profile = SetupProfile::Balanced;
    settings.asr_model = model;
    settings.cleanup_model = std::string(kLocalRulesModelId);
    settings.cleanup_mode = CleanupMode::Clean;
    settings.auto_paste = true;
    settings.audio_cues = false;
    settings.cursor_indicator = false;
    if (!store_settings(runtime->store, settings)) return false;
    lock(runtime->app_state).value()->settings = clone_settings(settings);
    return true;
  }

  // One dictation: the utterance heard whole, then the stop; what went wrong, if anything.
  std::optional<std::string> dictate(EngineFigures* figures) {
    auto begun = begin_dictation(runtime, shell->app(), true, target, runtime->dictation.session_counter.load(),
                                 DictationPurpose::Dictation);
    if (!begun) return begun.error().message;
    if (!testing::eventually([&] { return state().state == DictationState::Listening; }, 120s, 1ms)) {
      return "The dictation did not start listening: " + state().error.value_or("no message");
    }
    // The user speaks for the whole utterance and stops a moment after its last word.
    std::this_thread::sleep_until(Steady::now() + std::chrono::duration<double>(kUtteranceSeconds + 0.3));
    const std::size_t seen = watch.count();
    const std::uint64_t session = state().session_id.value_or(0);
    const Steady::time_point stopped = Steady::now();
    auto ended = end_dictation(*runtime, shell->app(), SessionClaim{.engine_session = session});
    if (!ended) return ended.error().message;
    const std::optional<Steady::time_point> pasted = watch.next_after(seen, 120'000ms);
    if (!pasted) return "No paste arrived: " + state().error.value_or("no message");
    if (!testing::eventually(
            [&] {
              return !lock(runtime->dictation.slot).value()->session_active && state().state == DictationState::Idle;
            },
            120s, 1ms)) {
      return "The dictation did not end.";
    }
    const SessionTimes times = read_session_times(diagnostics / kRecognitionLogName, session);
    if (!times.post_roll_ms || !times.finish_ms || !times.stop_to_result_ms) {
      return "The recognition log lacks the session's capture-completion, finish-complete or stop-to-result line.";
    }
    // "code=paste_sent elapsed_ms=N ...": the delivery's own time, from its start to its end.
    const std::string trace = lock(runtime->dictation.last_delivery_trace).value()->value_or("");
    if (!trace.starts_with("code=paste_sent ")) return "The delivery did not paste: " + trace;
    const std::size_t elapsed_at = trace.find("elapsed_ms=");
    const double delivery_ms = elapsed_at == std::string::npos ? -1 : std::atof(trace.c_str() + elapsed_at + 11);
    if (figures != nullptr) {
      const double stop_to_paste = ms_between(stopped, *pasted);
      figures->delivery_ms.push_back(delivery_ms);
      figures->post_roll_ms.push_back(*times.post_roll_ms);
      figures->finish_ms.push_back(*times.finish_ms);
      figures->between_ms.push_back(*times.stop_to_result_ms - *times.post_roll_ms - *times.finish_ms);
      figures->everything_else_ms.push_back(stop_to_paste - *times.stop_to_result_ms);
      figures->stop_to_paste_ms.push_back(stop_to_paste);
    }
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!test_pins_override_enabled()) {
    std::fprintf(stderr,
                 "This build does not read MURMLET_TEST_MODEL_PINS; configure it with -DMURMLET_TEST_HOOKS=ON.\n");
    return 1;
  }
  Bench bench;
  if (!bench.set_up()) {
    std::fprintf(stderr, "Could not set up the application.\n");
    return 1;
  }
  struct Engine {
    const char* model;
    const char* label;
  };
  const Engine engines[] = {
      {"qwen3-asr-1.7b", "Qwen3-ASR, generated set, sherpa-onnx on the CPU"},
      {"whisper-small-metal", "Whisper Small of the Local Metal rows, generated tiny model, whisper.cpp on the CPU"},
  };
  std::printf(
      "Stop to paste of a %.0f-second utterance in the whole application, pasted through %s; medians of %d "
      "dictations per engine after one that loads the model:\n",
      kUtteranceSeconds, bench.desktop.c_str(), dictations);
  bool all_pasted = true;
  for (const Engine& engine : engines) {
    EngineFigures figures;
    if (!bench.use_engine(engine.model)) {
      std::fprintf(stderr, "Could not store the settings for %s.\n", engine.model);
      return 1;
    }
    if (auto warm = bench.dictate(nullptr)) {
      std::printf("  %s: the first dictation failed: %s\n", engine.label, warm->c_str());
      all_pasted = false;
      continue;
    }
    for (int i = 0; i < dictations; ++i) {
      if (auto failed = bench.dictate(&figures)) {
        if (figures.failures++ == 0) figures.first_failure = *failed;
      }
    }
    const double else_ms = median(figures.everything_else_ms);
    const double finish_ms = median(figures.finish_ms);
    std::printf("  %s (%zu dictations, %d failed%s%s):\n", engine.label, figures.stop_to_paste_ms.size(),
                figures.failures, figures.failures > 0 ? ", first: " : "", figures.first_failure.c_str());
    std::printf("    post-roll (stop to the capture's end):               median %7.1f ms\n",
                median(figures.post_roll_ms));
    std::printf("    the capture's end to the finish (the last audio fed): median %7.1f ms\n",
                median(figures.between_ms));
    std::printf("    engine's finish (last audio to the result):          median %7.1f ms\n", finish_ms);
    std::printf("    everything else (result to the paste keystroke):     median %7.1f ms\n", else_ms);
    std::printf("      of which the paste delivery (its trace's elapsed): median %7.1f ms\n",
                median(figures.delivery_ms));
    std::printf("    stop to paste keystroke, whole:                      median %7.1f ms\n",
                median(figures.stop_to_paste_ms));
    std::printf("    ratio (everything else / engine's finish): %.3f\n", finish_ms > 0 ? else_ms / finish_ms : 0.0);
    std::fflush(stdout);
    all_pasted = all_pasted && figures.failures == 0;
  }
  return all_pasted ? 0 : 1;
}
