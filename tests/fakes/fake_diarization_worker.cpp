// A stand-in for the diarization worker, for the faults a real worker cannot be made to show on
// cue, and the small driver of the speaker-labelling tests, in one program. Tests copy it as
// "Murmlet", so that locate_worker_executable finds it as it finds the application.
//
// Started as the worker (--diarization-worker MODELS AUDIO OUTPUT), it first appends one line to
// AUDIO + ".starts": its process id, its argument count after argument 0, where its descriptors 0,
// 1 and 2 lead, how many descriptors above 2 it holds, and its arguments, separated by tabs. Then
// it follows the plan in AUDIO + ".plan", one action a line; the last action takes the rest of the
// file, after its line, as its payload:
//   await PATH     wait (up to 3 minutes) until PATH exists, then go on with the next line
//   output         write the payload to OUTPUT and exit 0
//   exit-zero      exit 0 without writing anything
//   fail N         write the payload (when there is one) to the error file beside OUTPUT, exit N
//   signal         the same, then SIGKILL itself
//   sleep          sleep until killed
//
// As the driver, it takes --drive RESULT followed by key=value settings:
//   data=FOLDER models=FOLDER audio=WAV        what run_diarization_process gets
//   audio2=WAV                                  a second run at the same time, on another thread
//   track=JSON mode=single|system               run label_meeting_speakers instead, on the track
//                                               {"text", "segments", "warnings"} (models=- for none)
//   cancel=before|after-start                   set the cancel flag before the run, or once the
//                                               worker's start line is there
//   steps=MS,MS,...                             a manual clock, moved by each step once the run
//                                               waits on it with time still ahead (a step
//                                               shorter than the run's 50 ms poll ends no wait)
// and writes RESULT: {"turns" or "error", "steps" (how many steps it took), "alive" (whether a
// started worker's process still exists after the run), and for a track its "segments" and
// "warnings"}; with audio2, {"runs": [one such object per run]}.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "meetings/diarization_process.h"
#include "meetings/speaker_labels.h"
#include "recognition/shared/segment.h"
#include "store/store.h"

namespace {

using namespace murmlet;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string descriptor_target(int fd) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "closed" : target.native();
}

void record_start(const std::vector<std::string>& args) {
  std::size_t extra = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().native());
    if (fd > 2) ++extra;
  }
  // The iterator's own descriptor is one of them.
  if (extra > 0) --extra;
  std::string line = std::to_string(::getpid()) + "\t" + std::to_string(args.size() - 1);
  for (int fd = 0; fd <= 2; ++fd) line += "\t" + descriptor_target(fd);
  line += "\t" + std::to_string(extra);
  for (std::size_t i = 1; i < args.size(); ++i) line += "\t" + args[i];
  std::ofstream(args[3] + ".starts", std::ios::app) << line << "\n";
}

[[noreturn]] void sleep_until_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int serve(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  record_start(args);
  const std::string plan = read_text(args[3] + ".plan");
  fs::path error_file = args[4];
  error_file.replace_extension("error");
  std::size_t at = 0;
  while (at < plan.size()) {
    std::size_t end = plan.find('\n', at);
    if (end == std::string::npos) end = plan.size();
    const std::string line = plan.substr(at, end - at);
    const std::string payload = end < plan.size() ? plan.substr(end + 1) : "";
    at = end + 1;
    if (line.starts_with("await ")) {
      const fs::path awaited = line.substr(6);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (!fs::exists(awaited) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      continue;
    }
    if (line == "output") {
      write_text(args[4], payload);
      return 0;
    }
    if (line == "exit-zero") return 0;
    if (line.starts_with("fail ")) {
      if (!payload.empty()) write_text(error_file, payload);
      return std::stoi(line.substr(5));
    }
    if (line == "signal") {
      if (!payload.empty()) write_text(error_file, payload);
      ::kill(::getpid(), SIGKILL);
      sleep_until_killed();
    }
    if (line == "sleep") sleep_until_killed();
    return 3;
  }
  return 3;
}

// ---- the driver ---------------------------------------------------------------------------------

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

std::optional<pid_t> first_started_pid(const fs::path& audio) {
  const std::string starts = read_text(audio.native() + ".starts");
  if (starts.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(starts.substr(0, starts.find('\t'))));
}

// Waits until the clock has a waiter whose time is still ahead: the run has come back to its
// sleep after the last step (a woken waiter leaves, with its time reached), or `finished`.
bool await_fresh_wait(const ManualClock& manual, const std::atomic<bool>& finished) {
  detail::ManualClockState& state = *manual.state;
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    const bool fresh = std::any_of(state.waiters.begin(), state.waiters.end(),
                                   [&](const detail::ManualWaiter& waiter) { return waiter.deadline > state.now; });
    if (fresh) return true;
    if (finished.load()) return false;
    state.waiters_changed.wait_for(lock, std::chrono::milliseconds(5));
  }
}

json::Value run_once(std::map<std::string, std::string> settings, const fs::path& audio) {
  const DataStore store = make_data_store(fs::canonical(settings["data"]));
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  std::optional<ManualClock> manual;
  if (settings.contains("steps")) manual = make_manual_clock();
  const Clock clock = manual ? Clock(*manual) : system_clock();
  if (settings["cancel"] == "before") cancel.store(true);

  std::jthread canceller;
  if (settings["cancel"] == "after-start") {
    canceller = std::jthread([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (!first_started_pid(audio) && !finished.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      cancel.store(true, std::memory_order_release);
      write_text(audio.native() + ".cancelled", "set");
    });
  }
  std::size_t steps_taken = 0;
  std::jthread stepper;
  if (manual) {
    stepper = std::jthread([&, steps = split(settings["steps"], ',')] {
      for (const std::string& step : steps) {
        if (!await_fresh_wait(*manual, finished)) return;
        advance(*manual, std::chrono::milliseconds(std::stoll(step)));
        ++steps_taken;
      }
      // A run that waits on past the last step would wait for ever: it is cancelled instead, so
      // that its answer shows the fault.
      if (!await_fresh_wait(*manual, finished)) return;
      cancel.store(true, std::memory_order_release);
      advance(*manual, std::chrono::milliseconds(50));
    });
  }

  json::Value result = json::Value::object();
  if (settings.contains("track")) {
    json::Value track_json = json::Value::parse(read_text(settings["track"]));
    RecognitionResult track;
    track.text = track_json["text"].get<std::string>();
    for (const json::Value& segment : track_json["segments"]) track.segments.push_back(*decode_segment(segment));
    for (const json::Value& warning : track_json["warnings"]) track.warnings.push_back(warning.get<std::string>());
    std::optional<fs::path> models;
    if (settings["models"] != "-") models = settings["models"];
    const SpeakerLabelContext context{.models_folder = models, .cancel = cancel, .clock = clock};
    const SpeakerLabelMode mode =
        settings["mode"] == "system" ? SpeakerLabelMode::SystemSide : SpeakerLabelMode::SingleTrack;
    auto labelled = label_meeting_speakers(context, audio, track, mode, store);
    if (!labelled) result["error"] = labelled.error().message;
    result["segments"] = segments_to_json(track.segments);
    result["warnings"] = track.warnings;
  } else {
    auto turns = run_diarization_process(settings["models"], audio, store, cancel, clock);
    if (turns) {
      result["turns"] = json::Value::array();
      for (const SpeakerTurn& turn : *turns) {
        result["turns"].push_back(
            {{"start", turn.start_seconds}, {"end", turn.end_seconds}, {"speaker", turn.speaker}});
      }
    } else {
      result["error"] = turns.error().message;
    }
  }
  finished.store(true);
  if (manual) {
    // Wakes a stepper that waits for a run that has ended.
    std::lock_guard<std::mutex> lock(manual->state->mutex);
    manual->state->waiters_changed.notify_all();
  }
  if (stepper.joinable()) stepper.join();
  if (canceller.joinable()) canceller.join();
  result["steps"] = steps_taken;
  const std::optional<pid_t> started = first_started_pid(audio);
  result["alive"] = started.has_value() && fs::exists("/proc/" + std::to_string(*started));
  return result;
}

int drive(const std::vector<std::string>& args) {
  std::map<std::string, std::string> settings;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::size_t equals = args[i].find('=');
    settings[args[i].substr(0, equals)] = args[i].substr(equals + 1);
  }
  json::Value result;
  if (settings.contains("audio2")) {
    json::Value first;
    json::Value second;
    {
      std::jthread other([&] { second = run_once(settings, settings["audio2"]); });
      first = run_once(settings, settings["audio"]);
    }
    result["runs"] = json::Value::array({first, second});
  } else {
    result = run_once(settings, settings["audio"]);
  }
  write_text(args[2], result.dump());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--diarization-worker") return serve(args);
  if (args.size() >= 3 && args[1] == "--drive") return drive(args);
  return 2;
}
