#include "meetings/diarization_process.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "base/ai_cancel.h"
#include "base/text_utf8.h"
#include "meetings/meeting_record.h"
#include "platform/child_process.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "workers/worker_executable.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiarizationWorkerArgument = "--diarization-worker";
constexpr std::string_view kNoSpeakerLabelsText = "Diarization worker stopped without speaker labels.";
constexpr std::string_view kInvalidSpeakerLabelsText = "Invalid speaker labels from diarization worker.";
constexpr std::chrono::milliseconds kWorkerPollInterval{50};
// The worker's error file holds the first 2,048 characters of its message; a UTF-8 character is at
// most four bytes, so more than this is never part of what is kept.
constexpr std::size_t kWorkerErrorMaxChars = 2'048;
constexpr std::size_t kWorkerErrorReadBytes = kWorkerErrorMaxChars * 4;
constexpr std::uint32_t kDiarizationSpeakerSlots = 8;
// A turn may end this far past the audio: the worker's last frame closes at the row count, which
// can reach a frame beyond the samples.
constexpr double kTurnEndToleranceSeconds = 0.02;
// Far beyond any recording, and far inside the clock's range, so that the deadline never wraps.
constexpr double kLongestTimeLimitSeconds = 50.0 * 365 * 24 * 3600;

// out.json exactly as the worker writes it, before it is checked against the audio.
struct WorkerTurn {
  double start = 0;
  double end = 0;
  std::uint64_t speaker = 0;
};

struct WorkerOutput {
  std::int64_t version = 0;
  std::vector<WorkerTurn> turns;
};

json::Decoded<WorkerTurn> decode_worker_turn(const json::Value& value) {
  WorkerTurn turn;
  json::ObjectReader reader(value);
  reader.required("start", turn.start);
  reader.required("end", turn.end);
  reader.required("speaker", turn.speaker);
  if (auto error = reader.finish(json::UnknownMembers::Skip)) return std::unexpected(std::move(*error));
  return turn;
}

json::Decoded<WorkerOutput> decode_worker_output(const json::Value& value) {
  WorkerOutput output;
  json::ObjectReader reader(value);
  reader.required("version", output.version);
  reader.required("turns", output.turns, json::array_of(decode_worker_turn));
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(std::move(*error));
  return output;
}

bool turns_fit_audio(const WorkerOutput& output, double audio_seconds) {
  if (output.version != 1) return false;
  const WorkerTurn* previous = nullptr;
  for (const WorkerTurn& turn : output.turns) {
    if (!std::isfinite(turn.start) || turn.start < 0 || !std::isfinite(turn.end)) return false;
    if (!(turn.end > turn.start) || turn.end > audio_seconds + kTurnEndToleranceSeconds) return false;
    if (turn.speaker >= kDiarizationSpeakerSlots) return false;
    if (previous != nullptr) {
      if (turn.start < previous->start) return false;
      if (turn.start == previous->start && turn.speaker < previous->speaker) return false;
    }
    previous = &turn;
  }
  return true;
}

// The worker's own message from its error file: the first 2,048 characters as they were written,
// when they are text and say something.
std::optional<std::string> read_worker_error_text(const fs::path& path) {
  auto file = platform::open_path(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto status = platform::open_file_status(*file);
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  auto bytes = platform::read_up_to(*file, kWorkerErrorReadBytes);
  if (!bytes) return std::nullopt;
  std::size_t offset = 0;
  for (std::size_t chars = 0; chars < kWorkerErrorMaxChars && offset < bytes->size(); ++chars) {
    Utf8Char c = decode_utf8_char(*bytes, offset);
    const bool invalid = c.value == U'\uFFFD' && c.length == 1;
    // A cut multi-byte character at the end of what was read lies past the characters kept only
    // when the file holds more than the worker ever writes.
    if (invalid) return std::nullopt;
    offset += c.length;
  }
  std::string text = bytes->substr(0, offset);
  if (is_unicode_blank(text)) return std::nullopt;
  return text;
}

// Polls the worker every 50 ms until it exits, the deadline passes or the operation is cancelled.
Result<platform::ChildExit> wait_for_worker(platform::ChildProcess& worker, const std::atomic<bool>& cancel,
                                            const Clock& clock, Instant deadline) {
  for (;;) {
    MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
    if (now(clock) >= deadline) return fail("Speaker labeling exceeded its time limit.");
    auto polled = platform::poll_child(worker);
    if (!polled) return fail("Cannot wait for speaker labeling: " + platform::error_text(polled.error()));
    if (*polled) {
      // A cancel that came while the worker finished still wins: its turns would be dropped.
      MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
      return **polled;
    }
    sleep_for(clock, kWorkerPollInterval);
  }
}

// Runs the worker in `work_folder`, which the caller removes afterwards.
Result<std::vector<SpeakerTurn>> run_worker_in(const fs::path& work_folder, const fs::path& models_folder,
                                               const fs::path& audio, double audio_seconds, const DataStore& store,
                                               const std::atomic<bool>& cancel, const Clock& clock) {
  const fs::path output = work_folder / "out.json";
  const fs::path executable = MURMLET_TRY(locate_worker_executable());
  platform::ChildLaunch command{
      .program = executable.native(),
      .arguments = {std::string(kDiarizationWorkerArgument), models_folder.native(), audio.native(), output.native()},
  };
  platform::ChildProcess worker = MURMLET_TRY(spawn_native_worker(std::move(command)));
  const Instant deadline = now(clock) + diarization_time_limit(audio_seconds);
  Result<platform::ChildExit> exit = wait_for_worker(worker, cancel, clock, deadline);
  kill_and_reap_worker(worker);
  if (!exit) return std::unexpected(std::move(exit).error());
  if (exit->exit_code != 0) {
    fs::path error_file = output;
    error_file.replace_extension("error");
    std::optional<std::string> message = read_worker_error_text(error_file);
    return fail(message ? std::move(*message) : std::string(kNoSpeakerLabelsText));
  }
  MURMLET_TRY_VOID(confine_data_path(store, output));
  std::vector<SpeakerTurn> turns = MURMLET_TRY(read_speaker_turns_file(output, audio_seconds));
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  return turns;
}

}  // namespace

Duration diarization_time_limit(double audio_seconds) {
  const double seconds = std::min(audio_seconds * 0.1 + 120.0, kLongestTimeLimitSeconds);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Result<std::vector<SpeakerTurn>> read_speaker_turns_file(const fs::path& path, double audio_seconds) {
  WorkerOutput output = MURMLET_TRY(read_data_file_limited<WorkerOutput>(path, decode_worker_output));
  if (!turns_fit_audio(output, audio_seconds)) return fail(std::string(kInvalidSpeakerLabelsText));
  std::vector<SpeakerTurn> turns;
  turns.reserve(output.turns.size());
  for (const WorkerTurn& turn : output.turns) {
    turns.push_back(
        {.start_seconds = turn.start, .end_seconds = turn.end, .speaker = static_cast<std::uint32_t>(turn.speaker)});
  }
  return turns;
}

Result<std::vector<SpeakerTurn>> run_diarization_process(const fs::path& models_folder, const fs::path& audio,
                                                         const DataStore& store, const std::atomic<bool>& cancel,
                                                         const Clock& clock) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  const double audio_seconds = MURMLET_TRY(inspect_meeting_wav(audio));
  if (!std::isfinite(audio_seconds) || audio_seconds < 0) return fail("Invalid audio duration for speaker labeling.");

  // Private to the user (0700) like every folder of the data folder, rather than whatever the
  // file-creation mask would leave of 0777: the work folders hold a meeting's speaker data.
  const fs::path temp = data_root(store) / "temp";
  if (auto made = platform::create_folders(temp, 0700); !made) {
    return fail("Cannot create meeting temp area: " + platform::error_text(made.error()));
  }
  MURMLET_TRY_VOID(confine_data_path(store, temp));
  const fs::path work_folder = temp / ("diarization-" + new_random_id());
  if (auto made = platform::create_folder(work_folder, 0700); !made) {
    return fail("Cannot create speaker label temp area: " + platform::error_text(made.error()));
  }
  Result<std::vector<SpeakerTurn>> turns =
      run_worker_in(work_folder, models_folder, audio, audio_seconds, store, cancel, clock);
  // Left over, the folder would only hold a dead run's files; a failure to remove it changes
  // nothing about the labels.
  (void)platform::remove_tree_no_follow(work_folder);
  return turns;
}

}  // namespace murmlet
