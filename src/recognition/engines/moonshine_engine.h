#pragma once
// Moonshine, the streaming English recognizer, through its C API library loaded at run time from
// the Moonshine runtime folder. Its transcriber and streams are handles (signed 32-bit; negative
// is an error), and each transcript line becomes a segment keyed by the line's id.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/native_library.h"
#include "recognition/shared/segment.h"

namespace murmlet {

inline constexpr std::int32_t kMoonshineApiVersion = 30000;
inline constexpr std::int32_t kOldestMoonshineAbi = 30000;
inline constexpr std::int32_t kNewestMoonshineAbi = 39999;
inline constexpr std::uint32_t kMoonshineForceUpdate = 1;

// Moonshine's C records, as its library lays them out.
struct MoonshineOption {
  const char* name;
  const char* value;
};
struct MoonshineTranscriptLine {
  const char* text;
  const float* audio_data;
  std::size_t audio_data_count;
  float start_time;
  float duration;
  std::uint64_t id;
  std::int8_t is_complete;
  std::int8_t is_updated;
  std::int8_t is_new;
  std::int8_t has_text_changed;
  std::int8_t have_speakers_changed;
  const void* speaker_spans;
  std::uint64_t speaker_span_count;
  std::uint32_t last_transcription_latency_ms;
  const void* words;
  std::uint64_t word_count;
};
struct MoonshineTranscript {
  MoonshineTranscriptLine* lines;
  std::uint64_t line_count;
};

// The open library and its entry points; the library closes when the table is dropped.
struct MoonshineRuntime {
  platform::NativeLibrary library;
  std::int32_t (*get_version)() = nullptr;
  std::int32_t (*load_transcriber_from_files)(const char* path, std::uint32_t model_arch,
                                              const MoonshineOption* options, std::uint64_t options_count,
                                              std::int32_t moonshine_version) = nullptr;
  void (*free_transcriber)(std::int32_t transcriber) = nullptr;
  std::int32_t (*create_stream)(std::int32_t transcriber, std::uint32_t flags) = nullptr;
  std::int32_t (*free_stream)(std::int32_t transcriber, std::int32_t stream) = nullptr;
  std::int32_t (*start_stream)(std::int32_t transcriber, std::int32_t stream) = nullptr;
  std::int32_t (*stop_stream)(std::int32_t transcriber, std::int32_t stream) = nullptr;
  std::int32_t (*add_audio_to_stream)(std::int32_t transcriber, std::int32_t stream, const float* samples,
                                      std::uint64_t count, std::int32_t sample_rate, std::uint32_t flags) = nullptr;
  std::int32_t (*transcribe_stream)(std::int32_t transcriber, std::int32_t stream, std::uint32_t flags,
                                    MoonshineTranscript** transcript) = nullptr;
  const char* (*error_to_string)(std::int32_t code) = nullptr;
};

// The runtime library of `model_root`'s Moonshine runtime folder, checked against its pinned
// identity before it is opened, with its version checked and every entry point bound.
Result<std::shared_ptr<MoonshineRuntime>> load_moonshine_runtime(const std::filesystem::path& model_root);

// Success for 0; otherwise "Moonshine: " + the runtime's text for the code, or "error <code>".
Result<void> moonshine_status_text(const MoonshineRuntime& runtime, std::int32_t code);

// A loaded Moonshine transcriber; drop_moonshine_recognizer frees it and lets the library go.
struct MoonshineRecognizer {
  std::shared_ptr<MoonshineRuntime> runtime;
  std::int32_t transcriber = -1;
  std::string model_id;
};

// The model architecture code and the transcriber options of a Moonshine model id.
std::uint32_t moonshine_architecture(std::string_view model_id);
std::vector<std::pair<std::string, std::string>> moonshine_transcriber_options(std::string_view model_id);

// Loads the transcriber of `model_id` from `model_folder` with an already loaded runtime.
Result<MoonshineRecognizer> load_moonshine_transcriber(std::shared_ptr<MoonshineRuntime> runtime,
                                                       const std::filesystem::path& model_folder,
                                                       std::string_view model_id);

void drop_moonshine_recognizer(MoonshineRecognizer& recognizer);

// One recognition stream on a Moonshine transcriber; the recognizer must outlive it.
struct MoonshineStream {
  std::shared_ptr<MoonshineRuntime> runtime;
  std::int32_t transcriber = -1;
  std::int32_t stream = -1;
  double seconds_since_update = 0;
  bool stopped = false;
  std::map<std::uint64_t, Segment> segments;  // by Moonshine line id
};

// Reads the stream's current transcript into its segments.
Result<void> update_moonshine_transcript(MoonshineStream& stream, std::uint32_t flags);

Result<MoonshineStream> begin_moonshine_stream(const MoonshineRecognizer& recognizer);
Result<void> push_moonshine_audio(MoonshineStream& stream, std::span<const float> samples, std::uint32_t rate);
// Stops the stream and reads its last transcript; the stream is freed either way.
Result<void> stop_moonshine_stream(MoonshineStream& stream);
void free_moonshine_stream(MoonshineStream& stream);

}  // namespace murmlet
