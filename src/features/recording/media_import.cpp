#include "features/recording/media_import.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "media_support/converter_lookup.h"
#include "meetings/meeting_operations.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/pipe_drain.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// FFmpeg's error stream is read in pieces of this size and dropped.
constexpr std::size_t kImportDrainChunkBytes = 8'192;

constexpr std::string_view kImportSourceWord = "import";

struct ImportSource {
  fs::path canonical;
};

// The chosen path resolved to the file it names, which must be a regular file of 1 byte to
// 32 GiB.
Result<ImportSource> check_import_source(const std::string& path) {
  // The system reads a path up to its first NUL: a path with one inside would name a different
  // file from the one the caller gave.
  if (path.find('\0') != std::string::npos) {
    return fail("Cannot open the selected media file: " + platform::error_text({EINVAL}));
  }
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail("Cannot open the selected media file: " + platform::error_text(canonical.error()));
  auto status = platform::file_status(*canonical, platform::FollowLinks::Yes);
  if (!status) return fail("Cannot inspect the selected media file: " + platform::error_text(status.error()));
  if (status->kind != platform::FileKind::Regular || status->size_bytes == 0 ||
      status->size_bytes > kMaxImportSourceBytes) {
    return fail(std::string(kImportSourceSizeMessage));
  }
  return ImportSource{std::move(*canonical)};
}

bool import_cancelled(const MeetingCancelFlag& cancel) { return cancel->load(std::memory_order_acquire); }

void publish_import_change(Runtime& runtime) {
  // Without a shell (a run that serves no windows) there is nobody to tell.
  std::optional<shell::App> app = attached_application(runtime);
  if (app) publish_app_state(snapshot_sources(runtime), shell::event_sink(*app));
}

void remove_ignoring_errors(const fs::path& path) { (void)platform::remove_file(path); }

std::vector<std::string> conversion_arguments(const fs::path& source, const fs::path& output) {
  return {"-hide_banner", "-loglevel", "error",         "-nostdin", "-y",    "-protocol_whitelist",
          "file,pipe",    "-i",        source.native(), "-map",     "0:a:0", "-vn",
          "-ac",          "1",         "-ar",           "16000",    "-c:a",  "pcm_s16le",
          "-f",           "wav",       output.native()};
}

// Ends FFmpeg and whatever it started: it runs in a process group of its own.
void kill_conversion(platform::ChildProcess& child) {
  platform::kill_child_group(child);
  (void)platform::wait_for_child(child);
}

// Watches the running FFmpeg until it exits, a limit is passed or the import is cancelled; the
// failure's text, or nothing for a conversion that ended with status 0.
std::optional<std::string> watch_conversion(platform::ChildProcess& child, const fs::path& output,
                                            const MeetingCancelFlag& cancel, const Clock& clock) {
  const Instant started = now(clock);
  auto stop = [&child](std::string_view message) {
    kill_conversion(child);
    return std::optional<std::string>(message);
  };
  if (import_cancelled(cancel)) return stop(kImportCancelledMessage);
  for (;;) {
    if (now(clock) - started > kMediaImportTimeLimit) return stop(kImportTimeLimitMessage);
    // A size that cannot be read (FFmpeg may not have created the file yet) is no reason to stop.
    auto written = platform::file_status(output, platform::FollowLinks::Yes);
    if (written && written->size_bytes > kMaxImportedAudioBytes) return stop(kImportSizeLimitMessage);
    auto state = platform::poll_child(child);
    if (!state) {
      kill_conversion(child);
      return "Cannot monitor FFmpeg: " + platform::error_text(state.error());
    }
    if (*state) {
      if ((*state)->exit_code == 0) return std::nullopt;
      return std::string(kImportDecodeMessage);
    }
    sleep_for(clock, kMediaImportPollInterval);
    if (import_cancelled(cancel)) return stop(kImportCancelledMessage);
  }
}

// Runs FFmpeg from `source` into `output`. On failure the output is removed.
Result<void> run_conversion(const fs::path& ffmpeg, const fs::path& source, const fs::path& output,
                            const MeetingCancelFlag& cancel, const Clock& clock) {
  auto started = platform::spawn_child({
      .program = ffmpeg.native(),
      .arguments = conversion_arguments(source, output),
      .standard_output = platform::ChildStream::Null,
      .standard_error = platform::ChildStream::Pipe,
      .descriptors = platform::ChildDescriptors::StandardOnly,
      .standard_input = platform::ChildInput::Null,
      .group = platform::ChildGroup::Own,
  });
  if (!started) return fail("Cannot start FFmpeg: " + platform::error_text(started.error()));
  platform::ChildProcess child = std::move(*started);

  // Its messages are never shown: read to the end only so that FFmpeg never waits on a full pipe.
  auto drain = spawn_named_thread("ffmpeg-drain", [pipe = std::move(child.standard_error)]() mutable {
    (void)platform::read_to_end_keeping(pipe, 0, kImportDrainChunkBytes);
    pipe = platform::UniqueFd();
  });
  if (!drain) {
    kill_conversion(child);
    remove_ignoring_errors(output);
    return fail("Cannot start FFmpeg: " + drain.error().message);
  }

  std::optional<std::string> failure = watch_conversion(child, output, cancel, clock);
  drain->join();
  if (failure) {
    remove_ignoring_errors(output);
    return fail(std::move(*failure));
  }
  return ok();
}

// The checks of a converted file and its move into place as the meeting's mixed track; the
// duration in seconds.
Result<double> install_converted_audio(const MeetingLibraryContext& meetings, std::string_view id,
                                       const fs::path& output, const MeetingCancelFlag& cancel) {
  const double seconds = MURMLET_TRY(inspect_meeting_wav(output));
  if (!(seconds > 0)) return fail(std::string(kImportNoAudioMessage));
  MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(meetings.store, id));
  if (platform::exists_as_entry(paths.mixed)) return fail(std::string(kImportExistingAudioMessage));
  if (import_cancelled(cancel)) return fail(std::string(kImportCancelledMessage));
  if (auto renamed = platform::rename_path(output, paths.mixed); !renamed) {
    return fail("Cannot save imported audio: " + platform::error_text(renamed.error()));
  }
  return seconds;
}

// From the operation's start to a checked mixed track: the duration, or why there is none.
Result<double> convert_for_meeting(const MeetingLibraryContext& meetings, const MeetingRecord& record,
                                   const std::optional<fs::path>& configured, const MeetingCancelFlag& cancel,
                                   const Clock& clock) {
  if (!record.source_media) return fail("This meeting has no media source.");
  const fs::path& data = data_root(meetings.store);
  const fs::path output = data / "meetings" / (record.detail.id + ".import.wav");
  MURMLET_TRY_VOID(confine_data_path(meetings.store, output));
  const fs::path ffmpeg = MURMLET_TRY(locate_ffmpeg(data, configured));
  if (import_cancelled(cancel)) return fail(std::string(kImportCancelledMessage));
  MURMLET_TRY_VOID(run_conversion(ffmpeg, *record.source_media, output, cancel, clock));

  // A converted file that does not become the mixed track is referred to by nothing: it goes,
  // whatever stopped it.
  Result<double> installed = install_converted_audio(meetings, record.detail.id, output, cancel);
  if (!installed) remove_ignoring_errors(output);
  return installed;
}

// Ends the operation under the store lock and stores its outcome, unless the meeting was
// cancelled meanwhile: the cancel command has then written the record as it should stay.
Result<MeetingDetail> finish_import(const MeetingLibraryContext& meetings, std::string_view id,
                                    const MeetingCancelFlag& cancel, Result<double> outcome) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  {
    auto table = lock(*meetings.operations);
    if (!table) return fail("Meeting operation lock failed.");
    (*table)->erase(std::string(id));
  }
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  if (import_cancelled(cancel)) return fail(std::string(kImportCancelledMessage));
  MeetingDetail& detail = record.detail;
  if (outcome) {
    detail.status = std::string(meeting_status::kReady);
    detail.duration_seconds = *outcome;
    detail.has_audio = true;
    detail.error.reset();
    MURMLET_TRY_VOID(write_meeting_record(meetings, record));
    return std::move(record.detail);
  }
  std::string message = std::move(outcome).error().message;
  detail.status = std::string(meeting_status::kFailed);
  detail.error = first_characters(message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return fail(std::move(message));
}

// Everything after the record exists; the caller publishes the outcome.
Result<MeetingDetail> import_into_meeting(Runtime& runtime, std::string_view id, const Clock& clock) {
  const MeetingLibraryContext& meetings = runtime.meetings;
  const std::optional<fs::path> configured = read_converter_config(data_root(meetings.store));
  // A failure here leaves the record as it stands (importing, or cancelled by the user).
  BegunMeetingOperation begun = MURMLET_TRY(begin_meeting_operation(meetings, id, meeting_status::kImporting));
  Result<double> outcome = convert_for_meeting(meetings, begun.record, configured, begun.cancel, clock);
  return finish_import(meetings, id, begun.cancel, std::move(outcome));
}

}  // namespace

std::string media_import_title(const fs::path& file_name) {
  const std::string name = file_name.filename().native();
  const std::size_t dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string::npos || dot == 0 ? std::string_view(name) : std::string_view(name).substr(0, dot);
  std::string title = first_characters(lossy_utf8(stem), kImportTitleMaxChars);
  if (is_unicode_blank(title)) return std::string(kDefaultImportTitle);
  return title;
}

Result<MeetingDetail> import_media_file(Runtime& runtime, const std::string& path, const Clock& clock) {
  // Held until the very end: an update restart waits for the import.
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::MediaSupport));
  ImportSource source = MURMLET_TRY(check_import_source(path));
  MeetingDetail created =
      MURMLET_TRY(create_meeting_record(runtime.meetings, media_import_title(source.canonical), kImportSourceWord,
                                        meeting_status::kImporting, source.canonical, false));
  // The page shows the new meeting while it imports, and whatever became of it afterwards.
  publish_import_change(runtime);
  Result<MeetingDetail> imported = import_into_meeting(runtime, created.id, clock);
  publish_import_change(runtime);
  return imported;
}

}  // namespace murmlet
