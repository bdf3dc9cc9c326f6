// The publisher's handling of a finished dictation, from the send of its Result until
// "dictation-history-changed" goes out (the application state set, the record checked and saved
// with its fsync, the latest-dictation id, the event), set against save_file_atomically of the
// same record bytes alone, measured in the same run. The difference is the publisher's own work
// around the save: the channel, the locks, the state, the privacy checks with the settings
// re-read, the record's serialisation and the event.
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/runtime.h"
#include "dictation/dictation_history.h"
#include "features/dictation/dictation_publisher.h"
#include "features/dictation/history_commands.h"
#include "store/settings.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sentence of dictation, some 1,200 bytes in each text, as a long dictation gives.
DictationResult long_result(std::uint64_t session) {
  std::string raw;
  std::string published;
  for (int i = 0; i < 24; ++i) {
    raw += "so we ship it on friday after the review ";
    published += "So we ship it on Friday, after the review. ";
  }
  return DictationResult{.raw = raw,
                         .published = published,
                         .recognition_warnings = {"quiet input"},
                         .asr_model = "moonshine-medium",
                         .publication_stage = "cleaned",
                         .cleanup_policy_version = "conservative-v1",
                         .cleanup_policy_id = "ab12",
                         .pre_model_text = raw,
                         .cleanup_status = "ok",
                         // The delivery of an incomplete result touches no clipboard: it only
                         // closes the dictation, which the bench waits for outside the timing.
                         .incomplete = true,
                         .session = session};
}

struct Scene {
  testing::TempDir data;
  testing::RunningShell shell;
  std::shared_ptr<Runtime> runtime;
  std::optional<Sender<DictationEvent>> events;
  std::thread publisher;
  std::uint64_t session = 0;

  std::mutex mutex;
  std::condition_variable announced;
  std::optional<std::string> announced_id;

  Scene() {
    fs::create_directories(data / "dictations");
    fs::create_directories(data / "logs");
    const DataStore store = make_data_store(fs::canonical(data.path()));
    Settings settings = default_settings();
    settings.audio_cues = false;
    settings.cursor_indicator = false;
    (void)store_settings(store, settings);
    runtime = std::make_shared<Runtime>(store, initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    attach_runtime(shell.app(), runtime);
    shell::listen_event(shell::event_sink(shell.app()), std::string(kDictationHistoryChangedEvent),
                        [this](std::string_view payload) {
                          std::scoped_lock hold(mutex);
                          announced_id = std::string(payload);
                          announced.notify_all();
                        });
    auto [sender, receiver] = make_channel<DictationEvent>();
    events = std::move(sender);
    publisher =
        std::thread([context = DictationPublisherContext{.events = std::move(receiver), .runtime = runtime}]() mutable {
          run_dictation_publisher(std::move(context));
        });
  }
  ~Scene() {
    events.reset();
    publisher.join();
  }

  // Seconds from the send of the Result to its history event, or a negative value.
  double publish_once() {
    ++session;
    {
      auto control = lock(runtime->dictation.slot);
      if (!control) return -1;
      **control = DictationSlot{};
      (*control)->session_active = true;
      (*control)->engine_session = session;
      (*control)->do_not_save_revision_at_start = runtime->store.do_not_save_revision->load();
    }
    {
      std::scoped_lock hold(mutex);
      announced_id.reset();
    }
    const Steady::time_point sent = Steady::now();
    if (!events->send(DictationFinished{.session = session, .result = long_result(session)})) return -1;
    {
      std::unique_lock hold(mutex);
      if (!announced.wait_for(hold, std::chrono::seconds(10), [&] { return announced_id.has_value(); })) return -1;
    }
    const Steady::time_point seen = Steady::now();
    // The delivery ends the dictation; the next one starts from an idle control record.
    for (int i = 0; i < 10'000; ++i) {
      if (auto control = lock(runtime->dictation.slot); control && !(*control)->session_active) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return seconds_between(sent, seen);
  }

  // Seconds of save_file_atomically writing the bytes of the record just saved to a file of its own.
  double save_once() {
    const std::optional<std::string> id = *lock(runtime->dictation.latest_id).value();
    if (!id) return -1;
    const std::string bytes = read_bytes(dictation_record_path(runtime->store, *id));
    const fs::path path = data / "dictations" / "baseline.bin";
    const Steady::time_point began = Steady::now();
    if (!save_file_atomically(path, bytes)) return -1;
    return seconds_between(began, Steady::now());
  }
};

void BM_PublisherResultAgainstAtomicSave(benchmark::State& state) {
  Scene scene;
  double publish_seconds = 0;
  double save_seconds = 0;
  for (auto _ : state) {
    const double published = scene.publish_once();
    const double saved = scene.save_once();
    if (published < 0) return state.SkipWithError("The result was not announced.");
    if (saved < 0) return state.SkipWithError("The record bytes could not be saved.");
    publish_seconds += published;
    save_seconds += saved;
    state.SetIterationTime(published);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["publish_ms"] = 1000 * publish_seconds / iterations;
  state.counters["atomic_save_ms"] = 1000 * save_seconds / iterations;
  // The publisher's handling as a multiple of the atomic save of the same bytes alone.
  state.counters["publish_per_save"] = publish_seconds / save_seconds;
}
BENCHMARK(BM_PublisherResultAgainstAtomicSave)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
