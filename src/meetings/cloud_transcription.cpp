/*
 * Mixes each WAV frame down to mono, resamples a second at a time and gathers the result in a
 * buffer that is cut and sent when full. One CloudTrack passes by reference through the reading,
 * cutting and sending steps and collects text, segments, warnings and the position in the audio.
 * Chunks must go out one after another in audio order, because segment times come from the running
 * offset and answers are joined as they arrive. A failure travels up as an error Result while the
 * track keeps what earlier chunks added, so the entry point can still return partial text.
 */
#include "meetings/cloud_transcription.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "audio/saved_wav.h"
#include "base/ai_cancel.h"
#include "base/base64.h"
#include "base/text_utf8.h"
#include "recognition/recognizer.h"
#include "store/openrouter_model_id.h"
#include "store/store.h"

namespace murmlet {

namespace {

constexpr std::uint32_t kCloudSampleRate = 16'000;
// A full chunk plus the one second the reader hands over at a time.
constexpr std::size_t kCloudBufferSamples = kCloudChunkMaxSamples + kCloudSampleRate;
// The cut is sought in the last two seconds of a full chunk, 100 ms at a time.
constexpr std::size_t kCutWindowSamples = 1'600;
// Window ends run from 480,000 back to 480,000 - 20 * 1,600 = 448,000 samples, so a quiet cut
// leaves a chunk of 28 to 30 seconds.
constexpr std::size_t kCutCandidates = 21;
// A mean square of at most 1e-8 over one window, or over a whole chunk, is silence.
constexpr double kQuietMeanSquare = 1e-8;
// The mean-square limit times the window length, 1e-8 * 1,600, so that a window's summed energy
// can be compared without dividing.
constexpr double kQuietWindowEnergy = 1.6e-5;
constexpr std::size_t kChunkAnswerMaxBytes = 65'536;
constexpr std::size_t kTrackTextMaxBytes = 2'097'152;
constexpr std::uint32_t kChunkMaxTokens = 8'192;
constexpr std::size_t kChunkWavHeaderBytes = 44;

constexpr std::string_view kInvalidSpeechResult = "OpenRouter returned an invalid speech result.";
constexpr std::string_view kOutputLimitWarning =
    "OpenRouter reached its output token limit. Available text was retained; review the recording for missing "
    "speech.";
constexpr std::string_view kUnfinishedChunkWarning =
    "OpenRouter did not finish an audio chunk; available text needs review.";

void put_chunk_le(std::string& bytes, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

double chunk_energy(std::span<const float> samples) {
  double sum = 0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return sum;
}

// One chunk's answer as the track takes it.
struct ChunkAnswer {
  std::string text;
  bool complete = true;
  std::optional<std::string> warning;
};

// Null stands for both a missing key and a value that is not an object, so callers can chain
// lookups. The pointer refers into `object` and is good only while that lives.
const json::Value* answer_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// Takes content either as a plain string or as an array of text parts, which are joined without a
// separator. An empty array gives an empty string, which counts as a valid answer with no speech.
Result<std::string> read_answer_content(const json::Value* message) {
  const json::Value* content = message != nullptr ? answer_member(*message, "content") : nullptr;
  if (content != nullptr && content->is_string()) return content->get<std::string>();
  if (content == nullptr || !content->is_array()) return fail(std::string(kInvalidSpeechResult));
  std::string joined;
  for (const json::Value& part : *content) {
    const json::Value* type = answer_member(part, "type");
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "text") {
      return fail("OpenRouter returned an unsupported speech result.");
    }
    const json::Value* text = answer_member(part, "text");
    if (text == nullptr || !text->is_string()) return fail(std::string(kInvalidSpeechResult));
    joined += text->get<std::string>();
  }
  return joined;
}

Result<ChunkAnswer> read_chunk_answer(const json::Value& answer) {
  if (!answer.is_object()) return fail(std::string(kInvalidSpeechResult));
  if (const json::Value* error = answer_member(answer, "error"); error != nullptr && !error->is_null()) {
    return fail("OpenRouter could not transcribe this audio chunk.");
  }
  const json::Value* choices = answer_member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->size() != 1) {
    return fail(std::string(kInvalidSpeechResult));
  }
  const json::Value& choice = (*choices)[0];
  const json::Value* message = answer_member(choice, "message");
  // Checked before the content, since a refusing message without usable content would otherwise be
  // reported as an invalid result. A null or empty refusal counts as none.
  if (const json::Value* refusal = message != nullptr ? answer_member(*message, "refusal") : nullptr;
      refusal != nullptr && !refusal->is_null() && !(refusal->is_string() && refusal->get<std::string>().empty())) {
    return fail("The selected model declined to transcribe this audio.");
  }
  std::string text = MURMLET_TRY(read_answer_content(message));
  if (text.size() > kChunkAnswerMaxBytes) {
    return fail("OpenRouter returned more transcript text than this chunk can accept.");
  }
  MURMLET_TRY_VOID(check_text_limit(text, "Transcript chunk"));

  const json::Value* reason = answer_member(choice, "finish_reason");
  // Only a "stop" without tool calls counts as finished. Any other ending, a missing reason
  // included, keeps the text but marks it incomplete and attaches a warning.
  const bool stopped = reason != nullptr && reason->is_string() && reason->get<std::string>() == "stop";
  const json::Value* tool_calls = message != nullptr ? answer_member(*message, "tool_calls") : nullptr;
  const bool no_tool_calls =
      tool_calls == nullptr || tool_calls->is_null() || (tool_calls->is_array() && tool_calls->empty());
  ChunkAnswer chunk{.text = std::move(text), .complete = stopped && no_tool_calls, .warning = std::nullopt};
  if (!chunk.complete) {
    const bool length = reason != nullptr && reason->is_string() && reason->get<std::string>() == "length";
    chunk.warning = std::string(length ? kOutputLimitWarning : kUnfinishedChunkWarning);
  }
  return chunk;
}

// The track being built, with its place in the audio.
struct CloudTrack {
  std::string_view speech_model;
  std::string_view key;
  const std::atomic<bool>& cancel;
  RecognitionResult result;
  std::uint64_t offset = 0;      // 16 kHz samples consumed by earlier chunks
  // Compared with kTrackTextMaxBytes before each answer is added.
  std::size_t joined_bytes = 0;  // the answers' bytes without the separators
};

// Sends one chunk and folds its answer into the track. Every successful path moves the offset on
// by the chunk's length; a failing path returns before the track is changed.
Result<void> send_chunk(CloudTrack& track, std::span<const float> chunk) {
  MURMLET_TRY_VOID(ensure_not_cancelled(track.cancel));
  // A quiet chunk costs no request but still advances the offset, or later segments would start
  // too early. For a full chunk the limit is 1e-8 * 480,000 = 0.0048 of summed energy.
  if (chunk.empty() || chunk_energy(chunk) <= kQuietMeanSquare * static_cast<double>(chunk.size())) {
    track.offset += chunk.size();
    return ok();
  }
  if (!is_openrouter_model_id(track.speech_model) || chunk.size() > kCloudChunkMaxSamples) {
    return fail("The speech request exceeds its model or audio limit.");
  }
  const json::Value body = cloud_transcription_detail::chunk_request_body(track.speech_model, chunk);
  // Encoding a full chunk takes time, so the flag is read again before the request goes out.
  MURMLET_TRY_VOID(ensure_not_cancelled(track.cancel));
  const json::Value answer = MURMLET_TRY(transcribe_chunk_with_openrouter(track.key, body, track.cancel));
  ChunkAnswer read = MURMLET_TRY(read_chunk_answer(answer));

  // A cancel that arrived during the request discards this answer.
  MURMLET_TRY_VOID(ensure_not_cancelled(track.cancel));
  if (track.joined_bytes + read.text.size() >= kTrackTextMaxBytes) {
    return fail("The transcript reached its saved-text limit; available text needs review.");
  }
  RecognitionResult& result = track.result;
  if (!read.complete) result.completeness = RecognitionCompleteness::Incomplete;
  if (!read.text.empty()) {
    if (!result.text.empty()) result.text += ' ';
    result.text += read.text;
    track.joined_bytes += read.text.size();
  }
  // A whitespace-only answer gets no segment, though it is still part of the joined text above.
  // This test must come before the text is moved into the segment.
  if (!is_unicode_blank(read.text)) {
    // With 448,000 samples consumed and a chunk of 480,000, the segment runs from 28.0 to 58.0
    // seconds. The division is done in double and narrowed to float only at the end.
    result.segments.push_back(
        Segment{.id = result.segments.size(),
                .start_seconds = static_cast<float>(static_cast<double>(track.offset) / kCloudSampleRate),
                .end_seconds = static_cast<float>(static_cast<double>(track.offset + chunk.size()) / kCloudSampleRate),
                .text = std::move(read.text),
                .speaker = std::nullopt,
                .complete = read.complete});
  }
  if (read.warning) result.warnings.push_back(std::move(*read.warning));
  track.offset += chunk.size();
  return ok();
}

// Appends one second at 16 kHz and sends the first chunk once the buffer holds 30 seconds, cut
// at the latest quiet 100 ms of its last two seconds.
Result<void> cut_chunks(CloudTrack& track, std::vector<float>& buffer, std::span<const float> second) {
  buffer.insert(buffer.end(), second.begin(), second.end());
  if (buffer.size() < kCloudChunkMaxSamples) return ok();
  // Without a quiet window the cut falls at exactly 30 seconds, even in the middle of a word.
  std::size_t cut = kCloudChunkMaxSamples;
  // Goes from the latest window to the earliest and stops at the first quiet one, which keeps the
  // chunk as long as possible. The cut is at the window's end, so the silence stays with the chunk
  // being sent.
  for (std::size_t candidate = 0; candidate < kCutCandidates; ++candidate) {
    const std::size_t end = kCloudChunkMaxSamples - candidate * kCutWindowSamples;
    if (chunk_energy(std::span<const float>(buffer).subspan(end - kCutWindowSamples, kCutWindowSamples)) <=
        kQuietWindowEnergy) {
      cut = end;
      break;
    }
  }
  MURMLET_TRY_VOID(send_chunk(track, std::span<const float>(buffer).first(cut)));
  // The samples after the cut open the next chunk, so none is lost or sent twice. One cut per call
  // is enough while a call adds at most 16,000 samples: fewer than 496,000 are held and at least
  // 448,000 leave.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
  return ok();
}

// A NaN or infinity becomes silence, because a single one would spoil the frame's mean and every
// energy sum it enters.
float clamped_sample(float sample) { return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f; }

Result<void> read_and_send(CloudTrack& track, const std::filesystem::path& path) {
  WavSampleReader reader = MURMLET_TRY(open_wav_sample_reader(path));
  const std::uint32_t rate = reader.sample_rate;
  const std::uint16_t channels = reader.channels;
  std::vector<float> buffer;
  buffer.reserve(kCloudBufferSamples);
  std::vector<float> second;
  second.reserve(rate);
  double frame_sum = 0;
  std::uint16_t in_frame = 0;
  while (true) {
    MURMLET_TRY_VOID(ensure_not_cancelled(track.cancel));
    std::optional<Result<float>> next = next_wav_sample(reader);
    if (!next) break;
    const float sample = MURMLET_TRY(std::move(*next));
    frame_sum += clamped_sample(sample);
    // Samples arrive interleaved, so the sum runs until each channel has given one. A stereo frame
    // of 0.5 and -0.1 becomes 0.2.
    if (++in_frame < channels) continue;
    second.push_back(static_cast<float>(frame_sum / channels));
    frame_sum = 0;
    in_frame = 0;
    if (second.size() == rate) {
      MURMLET_TRY_VOID(cut_chunks(track, buffer, resample_to_16k(second, rate)));
      second.clear();
    }
  }
  // Returns before the buffered remainder is sent; only chunks that already went out are in the
  // track.
  if (in_frame != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  // The last partial second may itself fill the buffer and cause a cut. What then remains is
  // shorter than 30 seconds and goes out as the final chunk.
  if (!second.empty()) MURMLET_TRY_VOID(cut_chunks(track, buffer, resample_to_16k(second, rate)));
  if (!buffer.empty()) MURMLET_TRY_VOID(send_chunk(track, buffer));
  return ok();
}

}  // namespace

namespace cloud_transcription_detail {

std::string encode_chunk_wav(std::span<const float> samples) {
  // A full chunk of 480,000 samples gives 960,000 data bytes, a RIFF size of 960,036 and 960,044
  // bytes in all.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string bytes;
  bytes.reserve(kChunkWavHeaderBytes + data_bytes);
  bytes += "RIFF";
  put_chunk_le(bytes, 36 + data_bytes, 4);
  bytes += "WAVEfmt ";
  put_chunk_le(bytes, 16, 4);
  put_chunk_le(bytes, 1, 2);  // PCM
  put_chunk_le(bytes, 1, 2);  // one channel
  put_chunk_le(bytes, kCloudSampleRate, 4);
  put_chunk_le(bytes, kCloudSampleRate * 2, 4);
  put_chunk_le(bytes, 2, 2);
  put_chunk_le(bytes, 16, 2);
  bytes += "data";
  put_chunk_le(bytes, data_bytes, 4);
  for (float sample : samples) {
    // Scaling by 32,767 on both sides keeps 1.0 within 16 bits; -1.0 becomes -32,767 and 0.5
    // rounds to 16,384.
    const long value = std::isfinite(sample) ? std::lround(std::clamp(sample, -1.0f, 1.0f) * 32'767.0) : 0;
    // Going through int16 keeps the two's complement pattern: -1 becomes 0xFFFF and is written as
    // two 0xFF bytes.
    put_chunk_le(bytes, static_cast<std::uint32_t>(static_cast<std::int16_t>(value)) & 0xFFFF, 2);
  }
  return bytes;
}

json::Value chunk_request_body(std::string_view speech_model, std::span<const float> samples) {
  json::Value audio = {{"data", encode_base64(encode_chunk_wav(samples))}, {"format", "wav"}};
  json::Value content = json::Value::array({
      json::Value{{"type", "text"}, {"text", kCloudSpeechInstruction}},
      json::Value{{"type", "input_audio"}, {"input_audio", std::move(audio)}},
  });
  // Streaming is off because read_chunk_answer expects one whole JSON answer. The provider setting
  // asks OpenRouter to route only to providers that do not collect the data.
  return json::Value{
      {"model", speech_model},
      {"messages", json::Value::array({json::Value{{"role", "user"}, {"content", std::move(content)}}})},
      {"max_tokens", kChunkMaxTokens},
      {"stream", false},
      {"provider", json::Value{{"data_collection", "deny"}}},
  };
}

}  // namespace cloud_transcription_detail

Result<RecognitionResult> transcribe_meeting_track_with_openrouter(std::string_view speech_model, std::string_view key,
                                                                   const std::filesystem::path& track,
                                                                   const std::atomic<bool>& cancel) {
  CloudTrack building{.speech_model = speech_model, .key = key, .cancel = cancel, .result = {}};
  Result<void> read = read_and_send(building, track);
  // Tested before the outcome, so a cancel wins over both a finished transcript and any other
  // error.
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kAiCancelledText));
  if (read) return std::move(building.result);
  // What was heard before the failure is kept; the rest of the audio is not sent.
  if (building.result.text.empty()) return std::unexpected(std::move(read.error()));
  building.result.warnings.push_back(std::move(read.error().message));
  building.result.completeness = RecognitionCompleteness::Incomplete;
  return std::move(building.result);
}

}  // namespace murmlet
