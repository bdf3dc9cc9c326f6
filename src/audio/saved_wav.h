#pragma once
// Saved meeting audio (RIFF, or RF64 with 64-bit sizes): the structural check of where the audio
// is and how it is laid out, and the reader that turns a checked file into float samples. Every
// reader of saved meeting audio goes through here. Truncated or inconsistent files are refused,
// each with its own message, so later stages only see files that passed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"

namespace murmlet {

struct MeetingWavLayout {
  std::uint64_t data_offset = 0;  // first audio byte, just after the data chunk header
  std::uint64_t data_length = 0;  // audio bytes, from the data chunk or from ds64
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;   // as declared
  std::uint16_t format_tag = 0;  // 1 = PCM
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;  // bytes per frame
  std::uint16_t bits_per_sample = 0;
  bool rf64 = false;
};

// Opens the file read-only, walks its chunks without reading audio, and closes it again.
Result<MeetingWavLayout> open_meeting_wav(const std::filesystem::path& path);

inline constexpr std::uint32_t kMaxWavSampleRate = 384'000;

enum class WavSampleKind { Integer, Float };

// The open file behind a reader: RF64 audio read here, RIFF audio through the WAV library.
struct WavSampleSource;
struct WavSampleSourceClose {
  void operator()(WavSampleSource* source) const;
};

// A checked file read back sample by sample, interleaved frame by frame and channel by channel.
// Integer samples are divided by 2^(bits - 1) (16-bit audio by 32,768); float samples are passed
// on as read. The reader keeps its own open handle until it is dropped.
struct WavSampleReader {
  std::uint32_t sample_rate = 0;      // 1 to 384,000
  std::uint16_t channels = 0;         // at least 1
  std::uint16_t bits_per_sample = 0;  // as declared: 16 for RF64
  WavSampleKind sample_kind = WavSampleKind::Integer;
  std::unique_ptr<WavSampleSource, WavSampleSourceClose> source;
};

// open_meeting_wav first, whose refusals come back unchanged. RF64 audio must be 16-bit PCM
// ("RF64 audio must use 16-bit PCM; import other media through the app's media converter.");
// RIFF audio is what the WAV library reads as 8-, 16-, 24- or 32-bit PCM or 32-bit float, its
// failures after "Cannot read WAV audio: ".
Result<WavSampleReader> open_wav_sample_reader(const std::filesystem::path& path);

// The next sample; nothing after the last. A read error (the file shrank after it was opened) is
// yielded once, after the samples read before it, and ends the samples.
std::optional<Result<float>> next_wav_sample(WavSampleReader& reader);

// The samples still to come, exactly, while no read error has ended them.
std::uint64_t remaining_wav_samples(const WavSampleReader& reader);

}  // namespace murmlet
