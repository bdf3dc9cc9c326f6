/*
 * Loads a speech library at run time, checks its version, binds its entry points and turns its
 * integer status codes into Results. A recognizer holds a transcriber handle made from a model
 * folder, and streams are begun on it, fed with samples and stopped. While audio is pushed, and
 * once more at the stop, the library's transcript is read into the stream's segments, keyed by
 * line id. The recognizer and its streams share ownership of the runtime, so the library stays
 * open while one of them holds it. Streams must be freed before their transcriber is dropped.
 */
#include "recognition/engines/moonshine_engine.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "base/text_utf8.h"
#include "models/installed_models.h"
#include "models/package_identities.h"
#include "recognition/engines/verified_native_library.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The pin of the runtime library: the file of the Moonshine runtime package with its name.
std::optional<FilePin> moonshine_runtime_pin(const fs::path& library) {
  // Gives nullopt both when the package has no identity list and when no entry has the library's
  // file name; the result goes on to open_verified_native_library as it is.
  auto files = package_file_identities("moonshine-runtime");
  if (!files) return std::nullopt;
  const std::string name = library.filename().string();
  for (const BundledIdentityFile& file : *files) {
    if (file.name == name) return FilePin{file.bytes, file.sha256};
  }
  return std::nullopt;
}

using platform::take_symbol;

}  // namespace

Result<std::shared_ptr<MoonshineRuntime>> load_moonshine_runtime(const fs::path& model_root) {
  const fs::path path = moonshine_runtime_paths(model_root).library;
  std::error_code error;
  // The error_code overload does not throw, so a path that cannot be examined is also reported as
  // missing.
  if (!fs::exists(path, error)) return fail("Moonshine native runtime is missing: " + path.string());
  auto library = open_verified_native_library(model_root, path, moonshine_runtime_pin(path));
  if (!library) return fail("Cannot load Moonshine: " + library.error().message);

  auto runtime = std::make_shared<MoonshineRuntime>();
  runtime->library = std::move(*library);
  // The version first: a library of another ABI is refused before anything else is bound.
  auto version_entry = platform::bind_required_native_symbol(runtime->library, platform::kMoonshineSymbols[0]);
  if (!version_entry) return fail(platform::format_runtime_load_error(version_entry.error()));
  take_symbol(runtime->get_version, *version_entry);
  const std::int32_t version = runtime->get_version();
  // Both bounds are inclusive: 30000 and 39999 pass, 29999 and 40000 are refused.
  if (version < kOldestMoonshineAbi || version > kNewestMoonshineAbi) {
    return fail(
        fmt::format("Moonshine ABI {} is incompatible with the bundled API {}; install a matching native "
                    "runtime.",
                    version, kMoonshineApiVersion));
  }
  // The version entry at index 0 is already bound, so the span starts at 1 and at[0] below is
  // kMoonshineSymbols[1]. The assignments must follow the order of that table: a swapped pair
  // would call a function through the wrong signature.
  auto entries = platform::bind_native_symbols(runtime->library, std::span(platform::kMoonshineSymbols).subspan(1));
  if (!entries) return fail(platform::format_runtime_load_error(entries.error().error));
  const auto& at = *entries;
  take_symbol(runtime->load_transcriber_from_files, at[0]);
  take_symbol(runtime->free_transcriber, at[1]);
  take_symbol(runtime->create_stream, at[2]);
  take_symbol(runtime->free_stream, at[3]);
  take_symbol(runtime->start_stream, at[4]);
  take_symbol(runtime->stop_stream, at[5]);
  take_symbol(runtime->add_audio_to_stream, at[6]);
  take_symbol(runtime->transcribe_stream, at[7]);
  take_symbol(runtime->error_to_string, at[8]);
  return runtime;
}

Result<void> moonshine_status_text(const MoonshineRuntime& runtime, std::int32_t code) {
  if (code == 0) return ok();
  const char* text = runtime.error_to_string(code);
  // The library may have no text for a code; building a string from a null pointer would be
  // undefined behaviour.
  if (text == nullptr) return fail(fmt::format("Moonshine: error {}", code));
  return fail("Moonshine: " + lossy_utf8(text));
}

std::uint32_t moonshine_architecture(std::string_view model_id) {
  if (model_id == "moonshine-tiny-streaming") return 2;
  if (model_id == "moonshine-small") return 4;
  // Every id other than the two above gets 5, including an unknown one; no error is raised here.
  return 5;
}

std::vector<std::pair<std::string, std::string>> moonshine_transcriber_options(std::string_view model_id) {
  std::vector<std::pair<std::string, std::string>> options = {
      {"ort_providers", "CPU"}, {"identify_speakers", "false"}, {"return_audio_data", "false"}};
  if (model_id == "moonshine-tiny-streaming") options.emplace_back("transcription_interval", "0.2");
  return options;
}

Result<MoonshineRecognizer> load_moonshine_transcriber(std::shared_ptr<MoonshineRuntime> runtime,
                                                       const fs::path& model_folder, std::string_view model_id) {
  const std::string& folder = model_folder.native();
  // c_str() ends at the first NUL for a C reader, so a path with one inside would silently name a
  // different folder.
  if (folder.find('\0') != std::string::npos) return fail(std::string(platform::kNulInsideText));
  const auto options = moonshine_transcriber_options(model_id);
  std::vector<MoonshineOption> entries;
  // The entries only borrow the character pointers, so options must stay alive and unchanged until
  // the load call returns.
  for (const auto& [name, value] : options) entries.push_back({name.c_str(), value.c_str()});
  const std::int32_t handle = runtime->load_transcriber_from_files(
      folder.c_str(), moonshine_architecture(model_id), entries.data(), entries.size(), kMoonshineApiVersion);
  // Zero is a valid handle. A negative one is never 0, so moonshine_status_text is certain to
  // return an error and status.error() can be read.
  if (handle < 0) {
    auto status = moonshine_status_text(*runtime, handle);
    return fail("Cannot initialize speech recognition: " + status.error().message);
  }
  return MoonshineRecognizer{std::move(runtime), handle, std::string(model_id)};
}

void drop_moonshine_recognizer(MoonshineRecognizer& recognizer) {
  // The transcriber is freed before the runtime is released, because that release may close the
  // library that holds free_transcriber. The reset to -1 and the empty pointer make a second call
  // do nothing.
  if (recognizer.runtime && recognizer.transcriber >= 0) recognizer.runtime->free_transcriber(recognizer.transcriber);
  recognizer.transcriber = -1;
  recognizer.runtime.reset();
}

Result<void> update_moonshine_transcript(MoonshineStream& stream, std::uint32_t flags) {
  MoonshineTranscript* transcript = nullptr;
  const std::int32_t status = stream.runtime->transcribe_stream(stream.transcriber, stream.stream, flags, &transcript);
  MURMLET_TRY_VOID(moonshine_status_text(*stream.runtime, status));
  // The count restarts once the library has answered, even if the transcript turns out empty or
  // invalid; a failed call leaves it as it was.
  stream.seconds_since_update = 0;
  if (transcript == nullptr || transcript->line_count == 0) return ok();
  // The count comes from the library: one whose byte size would overflow size_t, or one without an
  // array behind it, is refused before lines is indexed.
  if (transcript->line_count > std::numeric_limits<std::size_t>::max() / sizeof(MoonshineTranscriptLine) ||
      transcript->lines == nullptr) {
    return fail("Moonshine returned an invalid transcript.");
  }
  // Every line is checked before any replaces a segment, so a bad transcript changes nothing.
  std::vector<Segment> read;
  for (std::uint64_t i = 0; i < transcript->line_count; ++i) {
    const MoonshineTranscriptLine& line = transcript->lines[i];
    std::string_view text = line.text == nullptr ? std::string_view() : std::string_view(line.text);
    if (!is_valid_utf8(text)) return fail("Moonshine returned invalid UTF-8 text.");
    // A negative or NaN duration fails the comparison and becomes 0, so a line at 2.0 with
    // duration -0.5 ends at 2.0, not before its start.
    const float duration = line.duration > 0 ? line.duration : 0.0f;
    read.push_back(Segment{.id = line.id,
                           .start_seconds = line.start_time,
                           .end_seconds = line.start_time + duration,
                           .text = std::string(text),
                           .speaker = std::nullopt,
                           .complete = line.is_complete != 0});
  }
  // A known id has its segment replaced, and a new one is added. Segments whose ids are absent
  // from this transcript stay, and the map keeps ids in ascending order.
  for (Segment& segment : read) stream.segments.insert_or_assign(segment.id, std::move(segment));
  return ok();
}

Result<MoonshineStream> begin_moonshine_stream(const MoonshineRecognizer& recognizer) {
  const MoonshineRuntime& runtime = *recognizer.runtime;
  const std::int32_t stream = runtime.create_stream(recognizer.transcriber, 0);
  if (stream < 0) {
    MURMLET_TRY_VOID(moonshine_status_text(runtime, stream));
  }
  if (auto started = moonshine_status_text(runtime, runtime.start_stream(recognizer.transcriber, stream)); !started) {
    // No MoonshineStream holds the handle yet, so a stream that fails to start must be freed here
    // or it would leak.
    runtime.free_stream(recognizer.transcriber, stream);
    return std::unexpected(std::move(started).error());
  }
  return MoonshineStream{.runtime = recognizer.runtime, .transcriber = recognizer.transcriber, .stream = stream};
}

Result<void> push_moonshine_audio(MoonshineStream& stream, std::span<const float> samples, std::uint32_t rate) {
  if (stream.stopped) return fail("Recognition stream is already stopped.");
  while (!samples.empty()) {
    // Pieces hold at most one second, so a long push still updates the transcript along the way.
    // At 16000 Hz, 40000 samples go in as 16000, 16000 and 8000; starting from 0, two updates run
    // and 0.5 seconds carry over to the next push. If a piece fails, the earlier ones have already
    // been added.
    const auto piece = samples.first(std::min<std::size_t>(samples.size(), rate));
    samples = samples.subspan(piece.size());
    MURMLET_TRY_VOID(moonshine_status_text(
        *stream.runtime, stream.runtime->add_audio_to_stream(stream.transcriber, stream.stream, piece.data(),
                                                             piece.size(), static_cast<std::int32_t>(rate), 0)));
    stream.seconds_since_update += static_cast<double>(piece.size()) / rate;
    if (stream.seconds_since_update >= 1.0) MURMLET_TRY_VOID(update_moonshine_transcript(stream, 0));
  }
  return ok();
}

Result<void> stop_moonshine_stream(MoonshineStream& stream) {
  if (auto stopped =
          moonshine_status_text(*stream.runtime, stream.runtime->stop_stream(stream.transcriber, stream.stream));
      !stopped) {
    free_moonshine_stream(stream);
    return stopped;
  }
  stream.stopped = true;
  // Audio of less than a second may have arrived since the last update, so the final read is
  // forced. On success the segments remain for the caller; on failure freeing clears them.
  auto updated = update_moonshine_transcript(stream, kMoonshineForceUpdate);
  if (!updated) free_moonshine_stream(stream);
  return updated;
}

void free_moonshine_stream(MoonshineStream& stream) {
  if (stream.runtime && stream.stream >= 0) stream.runtime->free_stream(stream.transcriber, stream.stream);
  // The -1 keeps a repeated call from freeing the handle twice. Segments are cleared too, so they
  // must be taken out before this call.
  stream.stream = -1;
  stream.segments.clear();
}

}  // namespace murmlet
