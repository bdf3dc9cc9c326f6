#pragma once
// The streaming speaker-labelling algorithm over plain buffers: the chunk plan, the pre-emphasis
// of a chunk's window, frame probabilities, the update of the speaker cache and FIFO with its
// compression, the activity rows and the turns. The two graphs are reached through
// DiarizationGraphs only, so that all of it runs without the model runtime.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "diarization/constants.h"
#include "diarization/worker.h"

namespace murmlet {

inline constexpr std::size_t kDiarizationMelBands = 128;
inline constexpr std::size_t kSamplesPerMelFrame = 160;  // 10 ms at 16 kHz

// F = floor(S / 160) + 1 mel frames for S samples, and E = ceil(F / 8) encoder frames.
std::size_t diarization_mel_frames(std::size_t samples);
std::size_t diarization_encoder_frames(std::size_t mel_frames);

// One chunk: encoder frames [encoder_begin, encoder_end) proper, mel frames [mel_begin, mel_end)
// including the right context, and the sample window [window_begin, window_begin + window_length)
// of the signal, which reaches before its start and past its end.
struct DiarizationChunk {
  std::size_t encoder_begin = 0;
  std::size_t encoder_end = 0;
  std::size_t mel_begin = 0;
  std::size_t mel_end = 0;
  std::size_t mel_length = 0;  // what the model is told of the features' length
  std::int64_t window_begin = 0;
  std::size_t window_length = 0;
};

std::vector<DiarizationChunk> plan_diarization_chunks(std::size_t samples);

// y[t] = x[t] - 0.97 x[t - 1] over the chunk's window (y[0] = x[0]); positions outside the
// signal are zero.
std::vector<float> preemphasized_window(std::span<const float> signal, const DiarizationChunk& chunk);

// The logistic function in the form that never overflows.
float diarization_logistic(float x);

// Per encoder frame, the mean logistic of each slot over the frame's 8 rows of logits:
// `frames` × 8 values from `frames` × 8 rows of 8 logits.
std::vector<float> diarization_frame_probabilities(std::span<const float> logits, std::size_t frames);

// The memory carried from chunk to chunk. Embeddings are frames × 512 floats, probabilities
// frames × 8.
struct DiarizationStreamingState {
  std::vector<float> cache_embeddings;
  std::vector<float> cache_probabilities;
  std::vector<float> fifo_embeddings;
  bool compressed = false;
  std::vector<std::uint8_t> activity;  // one byte per mel frame, bit k for slot k

  std::size_t cache_frames() const { return cache_embeddings.size() / kDiarizationHiddenSize; }
  std::size_t fifo_frames() const { return fifo_embeddings.size() / kDiarizationHiddenSize; }
};

// Moves one chunk's embeddings into the FIFO and, past the FIFO's length, frames from the FIFO
// into the speaker cache, compressing the cache when it outgrows its length. `embeddings` and
// `probabilities` are the model's outputs over the context (cache, then FIFO) and the chunk;
// `chunk_frames` is C, the chunk's frames proper.
void update_diarization_state(DiarizationStreamingState& state, const DiarizationConstants& constants,
                              std::span<const float> embeddings, std::span<const float> probabilities,
                              std::size_t chunk_frames);

// The cache compressed to exactly speaker_cache_length frames, grouped by slot.
void compress_speaker_cache(DiarizationStreamingState& state, const DiarizationConstants& constants);

// Appends the activity rows of a chunk: the logits rows after the context's, at most
// 8 × `chunk_frames` of them and no more than `total_rows` in all.
void append_activity_rows(std::vector<std::uint8_t>& rows, std::span<const float> logits, std::size_t context_frames,
                          std::size_t chunk_frames, std::size_t total_rows);

// Every maximal run of rows with a slot's bit set as a turn (row / 100 seconds), by start, then
// by slot.
std::vector<SpeakerTurn> assemble_speaker_turns(std::span<const std::uint8_t> rows);

// One graph output as the runtime gave it; `values` stay valid while the run that holds them.
struct DiarizationTensor {
  bool float32 = false;
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

// The outputs of one graph run by name (an absent output is not there), and what keeps their
// values alive.
struct DiarizationGraphRun {
  std::vector<std::pair<std::string, DiarizationTensor>> outputs;
  std::shared_ptr<const void> holder;
};

// The two graphs. A failure's text is the runtime's own.
struct DiarizationGraphs {
  // preprocessor_core.onnx: "preemphasized" [1, L] to "log_mel" [1, n, 128].
  std::function<Result<DiarizationGraphRun>(std::span<const float> preemphasized)> preprocess;
  // model.int8.onnx: "chunk_mel" [1, n, 128], "chunk_mel_length" [1], "context_embeds" [1, c, 512]
  // and "context_length" [1] to "logits" and "embeds".
  std::function<Result<DiarizationGraphRun>(std::span<const float> chunk_mel, std::int64_t mel_length,
                                            std::span<const float> context, std::int64_t context_frames)>
      model;
};

// The speaker turns of a 16 kHz mono signal, chunk by chunk through `graphs`.
Result<std::vector<SpeakerTurn>> diarize_signal(std::span<const float> signal, const DiarizationConstants& constants,
                                                const DiarizationGraphs& graphs);

}  // namespace murmlet
