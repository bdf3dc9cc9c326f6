/*
 * Turns an audio signal into speaker turns by running a streaming model over it chunk by chunk.
 * diarize_signal plans the chunks, and for each one filters the samples, gets log-mel features and
 * runs the model with the speaker cache and the FIFO as context. The chunks must run in order,
 * because update_diarization_state carries embeddings from one to the next and
 * compress_speaker_cache shortens the cache when it grows too long. append_activity_rows collects
 * one byte of slot bits per mel frame, and assemble_speaker_turns makes the turns from them at the
 * end. The first failure ends the run without partial turns.
 */
#include "diarization/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace murmlet {
namespace {

// These repeat values that read_diarization_constants pins, so both places must agree. A chunk of
// 340 encoder frames spans 2,720 mel frames.
constexpr std::size_t kSubsampling = 8;
constexpr std::size_t kChunkFrames = 340;
constexpr std::size_t kRightContextFrames = 40;
constexpr std::size_t kSlots = kDiarizationSpeakers;
constexpr std::size_t kHidden = kDiarizationHiddenSize;
// The window reaches 256 samples before the chunk's first frame and 96 past its last, where the
// preprocessor's analysis window of a frame begins and ends.
constexpr std::int64_t kWindowLead = 256;
constexpr std::size_t kWindowTail = 96;
constexpr float kPreemphasis = 0.97f;
constexpr float kLn2 = 0.6931472f;
constexpr float kTwoLn2 = 1.3862944f;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Descending by score with NaN last, stable: the order in which the highest scores are taken.
void sort_descending(std::vector<std::size_t>& order, std::span<const float> scores) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // A plain x > y would call NaN equal to every score and so break the ordering that stable_sort
    // requires. Here all NaN scores are equal to each other and come after every number.
    const float x = scores[a];
    const float y = scores[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
}

// Adds `boost` to the `count` highest scores of slot `slot` in frames × 8 `scores`.
void boost_highest(std::vector<float>& scores, std::size_t frames, std::size_t slot, std::size_t count, float boost) {
  // The slot's scores are copied and ranked before any is changed. Equal scores favour the earlier
  // frame, and a score of minus infinity stays so whatever is added.
  std::vector<float> column(frames);
  for (std::size_t f = 0; f < frames; ++f) column[f] = scores[f * kSlots + slot];
  std::vector<std::size_t> order(frames);
  std::iota(order.begin(), order.end(), 0);
  sort_descending(order, column);
  for (std::size_t i = 0; i < std::min(count, frames); ++i) scores[order[i] * kSlots + slot] += boost;
}

}  // namespace

// There is one frame even for an empty signal, so mel_frames - 1 elsewhere cannot wrap.
std::size_t diarization_mel_frames(std::size_t samples) { return samples / kSamplesPerMelFrame + 1; }

// Rounds up: 8 mel frames give 1 encoder frame and 9 give 2.
std::size_t diarization_encoder_frames(std::size_t mel_frames) {
  return (mel_frames + kSubsampling - 1) / kSubsampling;
}

// Chunks do not overlap in encoder frames, but their mel ranges do, by the right context. With
// 3,000 mel frames there are 375 encoder frames and two chunks: encoder 0 to 340 with mel 0 to
// 3,000, and encoder 340 to 375 with mel 2,720 to 3,000.
std::vector<DiarizationChunk> plan_diarization_chunks(std::size_t samples) {
  const std::size_t mel_frames = diarization_mel_frames(samples);
  const std::size_t encoder_frames = diarization_encoder_frames(mel_frames);
  const std::size_t count = std::max<std::size_t>(1, (encoder_frames + kChunkFrames - 1) / kChunkFrames);
  std::vector<DiarizationChunk> chunks;
  chunks.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    DiarizationChunk chunk;
    chunk.encoder_begin = kChunkFrames * j;
    chunk.encoder_end = std::min(encoder_frames, chunk.encoder_begin + kChunkFrames);
    chunk.mel_begin = kSubsampling * chunk.encoder_begin;
    chunk.mel_end = std::min(mel_frames, kSubsampling * (chunk.encoder_end + kRightContextFrames));
    // A chunk that reaches the end of the signal does not count the very last mel frame: in the
    // example above the lengths are 2,999 and 279. A chunk that holds just that frame gets 0.
    const std::size_t last = std::min(mel_frames - 1, chunk.mel_end);
    chunk.mel_length = last > chunk.mel_begin ? last - chunk.mel_begin : 0;
    // Signed, because the first chunk's window begins at -256, before the signal.
    chunk.window_begin = static_cast<std::int64_t>(kSamplesPerMelFrame * chunk.mel_begin) - kWindowLead;
    chunk.window_length = (chunk.mel_end - chunk.mel_begin) * kSamplesPerMelFrame + kWindowLead + kWindowTail;
    chunks.push_back(chunk);
  }
  return chunks;
}

// Subtracts 0.97 times the previous sample. That sample comes from the whole signal, not from the
// window, so the values do not depend on where a chunk begins. Places outside the signal stay
// zero.
std::vector<float> preemphasized_window(std::span<const float> signal, const DiarizationChunk& chunk) {
  std::vector<float> window(chunk.window_length, 0.0f);
  const auto size = static_cast<std::int64_t>(signal.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const std::int64_t t = chunk.window_begin + static_cast<std::int64_t>(i);
    if (t < 0 || t >= size) continue;
    const auto at = static_cast<std::size_t>(t);
    // The first sample has no predecessor and is taken as it is.
    window[i] = t == 0 ? signal[0] : signal[at] - kPreemphasis * signal[at - 1];
  }
  return window;
}

// The exponent is never positive, so exp cannot overflow for a large input of either sign. For x =
// -2, e is about 0.135 and the result 0.135 / 1.135, about 0.119.
float diarization_logistic(float x) {
  const float e = std::exp(-std::fabs(x));
  return x >= 0 ? 1.0f / (1.0f + e) : e / (1.0f + e);
}

// Averages the probabilities of a frame's eight logit rows, not the logits themselves. Row 3 of
// frame 2 is logit row 2 × 8 + 3 = 19. The logits must hold frames × 8 rows of 8 slots.
std::vector<float> diarization_frame_probabilities(std::span<const float> logits, std::size_t frames) {
  std::vector<float> probabilities(frames * kSlots, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < kSlots; ++k) {
      float sum = 0.0f;
      for (std::size_t row = 0; row < kSubsampling; ++row) {
        sum += diarization_logistic(logits[(f * kSubsampling + row) * kSlots + k]);
      }
      probabilities[f * kSlots + k] = sum / static_cast<float>(kSubsampling);
    }
  }
  return probabilities;
}

// Cuts a cache longer than speaker_cache_length down to exactly that many rows, chosen by score
// for each slot. A frame can be chosen for several slots and is then stored several times.
void compress_speaker_cache(DiarizationStreamingState& state, const DiarizationConstants& constants) {
  const std::size_t frames = state.cache_frames();
  const auto kept = static_cast<std::size_t>(constants.speaker_cache_length);
  const float threshold = constants.prediction_score_threshold;
  // A reference into the state, so the new cache is built aside and moved in at the very end.
  const std::vector<float>& p = state.cache_probabilities;

  // 1. Scores of frames where a slot is likely active.
  std::vector<float> scores(frames * kSlots, kNegativeInfinity);
  for (std::size_t f = 0; f < frames; ++f) {
    float silence_sum = 0.0f;
    // The floor of 0.25 limits what one other active slot can cost to ln 0.25, about -1.386.
    for (std::size_t j = 0; j < kSlots; ++j) silence_sum += std::log(std::max(1.0f - p[f * kSlots + j], threshold));
    for (std::size_t k = 0; k < kSlots; ++k) {
      const float probability = p[f * kSlots + k];
      if (!(probability > 0.5f)) continue;
      // The slot's own term in silence_sum cancels the second logarithm. One slot at 0.9 with the
      // others at 0 scores ln 0.9 + ln 2, about 0.588; if a second slot is also at 0.9, both fall
      // to about -0.798. So a positive score means that the slot speaks mostly alone.
      scores[f * kSlots + k] = std::log(std::max(probability, threshold)) -
                               std::log(std::max(1.0f - probability, threshold)) + silence_sum + kLn2;
    }
  }
  // 2. A slot with enough confident frames drops its doubtful ones.
  for (std::size_t k = 0; k < kSlots; ++k) {
    std::size_t positive = 0;
    for (std::size_t f = 0; f < frames; ++f) positive += scores[f * kSlots + k] > 0.0f ? 1 : 0;
    // With fewer than 16 positive frames a slot keeps its doubtful ones, since it would otherwise
    // have little to offer.
    if (positive < static_cast<std::size_t>(constants.min_positive_scores)) continue;
    for (std::size_t f = 0; f < frames; ++f) {
      float& score = scores[f * kSlots + k];
      if (!(score > 0.0f) && p[f * kSlots + k] > 0.5f) score = kNegativeInfinity;
    }
  }
  // 3. The latest frames, those past the cache's length, are favoured a little.
  for (std::size_t f = kept; f < frames; ++f) {
    // Added after the positive scores were counted, so the bonus cannot make a doubtful frame
    // count as confident.
    for (std::size_t k = 0; k < kSlots; ++k) scores[f * kSlots + k] += constants.latest_frames_score_boost;
  }
  // 4. Each slot keeps its best frames first.
  for (std::size_t k = 0; k < kSlots; ++k) {
    // Must come before the weak boost. The 24 best frames stay on top and are boosted again below,
    // for 3 × ln 2 in all, while the next 24 get ln 2 once.
    boost_highest(scores, frames, k, static_cast<std::size_t>(constants.strong_boost_count), kTwoLn2);
  }
  for (std::size_t k = 0; k < kSlots; ++k) {
    boost_highest(scores, frames, k, static_cast<std::size_t>(constants.weak_boost_count), kLn2);
  }
  // 5.–6. One silence row per slot, always taken, then the scores flattened slot by slot.
  const std::size_t rows = frames + 1;
  // The place of frame f for slot k is k × rows + f. With 300 frames a slot has 301 rows, so frame
  // 5 of slot 2 is at 607, and 607 % 301 gives back the 5.
  std::vector<float> flat(rows * kSlots);
  for (std::size_t k = 0; k < kSlots; ++k) {
    for (std::size_t f = 0; f < frames; ++f) flat[k * rows + f] = scores[f * kSlots + k];
    // Infinity puts the eight silence rows ahead of every frame, which leaves 264 - 8 = 256 places
    // for frames.
    flat[k * rows + frames] = std::numeric_limits<float>::infinity();
  }
  // 7. The highest flat indices; a place whose score is minus infinity is disabled.
  std::vector<std::size_t> order(flat.size());
  std::iota(order.begin(), order.end(), 0);
  sort_descending(order, flat);
  // Disabled places are taken too when there are too few usable frames, so the new cache still has
  // its full length.
  order.resize(std::min(kept, order.size()));
  // 8. In flat order, the disabled places last.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_disabled = flat[a] == kNegativeInfinity;
    const bool b_disabled = flat[b] == kNegativeInfinity;
    if (a_disabled != b_disabled) return b_disabled;
    return a < b;
  });
  // 9. The new cache: chosen frames as they were, silence for the silence rows and disabled places.
  std::vector<float> embeddings;
  std::vector<float> probabilities;
  embeddings.reserve(order.size() * kHidden);
  probabilities.reserve(order.size() * kSlots);
  for (std::size_t index : order) {
    const std::size_t f = index % rows;
    // f equals frames for a slot's silence row, which has no stored embedding to copy.
    if (f < frames && flat[index] != kNegativeInfinity) {
      embeddings.insert(embeddings.end(), state.cache_embeddings.begin() + static_cast<std::ptrdiff_t>(f * kHidden),
                        state.cache_embeddings.begin() + static_cast<std::ptrdiff_t>((f + 1) * kHidden));
      probabilities.insert(probabilities.end(), p.begin() + static_cast<std::ptrdiff_t>(f * kSlots),
                           p.begin() + static_cast<std::ptrdiff_t>((f + 1) * kSlots));
    } else {
      embeddings.insert(embeddings.end(), constants.silence_embeds.begin(), constants.silence_embeds.end());
      probabilities.insert(probabilities.end(), kSlots, 0.0f);
    }
  }
  // Replaced together, since both must describe the same rows.
  state.cache_embeddings = std::move(embeddings);
  state.cache_probabilities = std::move(probabilities);
}

// Both spans start with the context rows, cache first and FIFO after it, followed by the chunk and
// its right context. The state must still be the one that the model's context was made from.
void update_diarization_state(DiarizationStreamingState& state, const DiarizationConstants& constants,
                              std::span<const float> embeddings, std::span<const float> probabilities,
                              std::size_t chunk_frames) {
  // Counted before anything is inserted, because the model's output rows are laid out by these old
  // lengths.
  const std::size_t cache_frames = state.cache_frames();
  const std::size_t context_frames = cache_frames + state.fifo_frames();
  // 1.–2. The chunk's own frames join the FIFO; the right context is not kept.
  state.fifo_embeddings.insert(
      state.fifo_embeddings.end(), embeddings.begin() + static_cast<std::ptrdiff_t>(context_frames * kHidden),
      embeddings.begin() + static_cast<std::ptrdiff_t>((context_frames + chunk_frames) * kHidden));
  const std::size_t fifo_frames = state.fifo_frames();
  const auto fifo_length = static_cast<std::size_t>(constants.fifo_length);
  // A short FIFO just keeps growing; the cache and its probabilities are left alone.
  if (fifo_frames <= fifo_length) return;
  // 4. The oldest frames move into the speaker cache.
  const std::size_t popped =
      std::min(fifo_frames,
               std::max(fifo_frames - fifo_length, static_cast<std::size_t>(constants.speaker_cache_update_period)));
  // At least 300 frames move when there are that many. A first chunk of 340 sends 300 and leaves
  // 40; the next makes 380, sends 340 and leaves 40 again. A FIFO of 50 is emptied.
  state.cache_embeddings.insert(state.cache_embeddings.end(), state.fifo_embeddings.begin(),
                                state.fifo_embeddings.begin() + static_cast<std::ptrdiff_t>(popped * kHidden));
  state.fifo_embeddings.erase(state.fifo_embeddings.begin(),
                              state.fifo_embeddings.begin() + static_cast<std::ptrdiff_t>(popped * kHidden));
  // Until the first compression the cache's probabilities are those the model gives its frames now.
  if (!state.compressed) {
    // Uses the old cache length, so the frames just moved in are not covered here. After a
    // compression the stored values stay, with the zeros that silence rows were given.
    state.cache_probabilities.assign(probabilities.begin(),
                                     probabilities.begin() + static_cast<std::ptrdiff_t>(cache_frames * kSlots));
  }
  // The moved frames' rows start at cache_frames, since the FIFO followed the cache in the context
  // and the chunk followed the FIFO.
  state.cache_probabilities.insert(
      state.cache_probabilities.end(), probabilities.begin() + static_cast<std::ptrdiff_t>(cache_frames * kSlots),
      probabilities.begin() + static_cast<std::ptrdiff_t>((cache_frames + popped) * kSlots));
  // 5.
  if (state.cache_frames() <= static_cast<std::size_t>(constants.speaker_cache_length)) return;
  compress_speaker_cache(state, constants);
  // From now on the cache no longer takes new probabilities for its old rows.
  state.compressed = true;
}

// Adds the chunk's own logit rows and skips the context before them. The right context after them
// is left out, because the next chunk produces those rows itself.
void append_activity_rows(std::vector<std::uint8_t>& rows, std::span<const float> logits, std::size_t context_frames,
                          std::size_t chunk_frames, std::size_t total_rows) {
  const std::size_t first = kSubsampling * context_frames;
  // Compared before subtracting, as the counts are unsigned; the same goes for `left`.
  const std::size_t available = logits.size() / kSlots > first ? logits.size() / kSlots - first : 0;
  const std::size_t left = total_rows > rows.size() ? total_rows - rows.size() : 0;
  // The encoder frames are rounded up, so the last chunk can offer too many rows: 2,999 mel frames
  // give 375 × 8 = 3,000, and total_rows drops the extra one.
  const std::size_t count = std::min({left, kSubsampling * chunk_frames, available});
  for (std::size_t r = 0; r < count; ++r) {
    std::uint8_t bits = 0;
    for (std::size_t k = 0; k < kSlots; ++k) {
      // Bit k stands for slot k, so slots 0 and 2 together give 5. A probability of exactly 0.5 is
      // not active.
      if (diarization_logistic(logits[(first + r) * kSlots + k]) > 0.5f) bits |= static_cast<std::uint8_t>(1u << k);
    }
    rows.push_back(bits);
  }
}

// Each unbroken run of a slot's bit becomes a turn that ends at the first row without it, at 100
// rows a second. Rows 1, 1, 3, 0 give slot 0 from 0.00 to 0.03 and slot 1 from 0.02 to 0.03.
std::vector<SpeakerTurn> assemble_speaker_turns(std::span<const std::uint8_t> rows) {
  std::vector<SpeakerTurn> turns;
  for (std::uint32_t k = 0; k < kSlots; ++k) {
    std::size_t start = 0;
    bool open = false;
    // Goes one step past the last row, where nothing is active, so that a turn still open there is
    // closed.
    for (std::size_t r = 0; r <= rows.size(); ++r) {
      const bool active = r < rows.size() && (rows[r] >> k & 1u) != 0;
      if (active && !open) {
        start = r;
        open = true;
      } else if (!active && open) {
        turns.push_back({static_cast<double>(start) / 100.0, static_cast<double>(r) / 100.0, k});
        open = false;
      }
    }
  }
  // The turns were made slot by slot; this puts them in order of time, with the lower slot first
  // when two start together.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    if (a.start_seconds != b.start_seconds) return a.start_seconds < b.start_seconds;
    return a.speaker < b.speaker;
  });
  return turns;
}

namespace {

// The pointer leads into `run`, so it is good only while the run's outputs are left as they are.
const DiarizationTensor* find_output(const DiarizationGraphRun& run, std::string_view name) {
  for (const auto& [output_name, tensor] : run.outputs) {
    if (output_name == name) return &tensor;
  }
  return nullptr;
}

// Checks the number of values as well as the shape, since the callers index into the values by the
// shape alone.
bool finite_tensor_of_shape(const DiarizationTensor& tensor, const std::vector<std::int64_t>& shape) {
  if (!tensor.float32 || tensor.shape != shape) return false;
  std::size_t elements = 1;
  for (std::int64_t size : shape) elements *= static_cast<std::size_t>(size);
  if (tensor.values.size() != elements) return false;
  return std::all_of(tensor.values.begin(), tensor.values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

Result<std::vector<SpeakerTurn>> diarize_signal(std::span<const float> signal, const DiarizationConstants& constants,
                                                const DiarizationGraphs& graphs) {
  const std::size_t mel_frames = diarization_mel_frames(signal.size());
  DiarizationStreamingState state;
  state.activity.reserve(mel_frames);
  std::vector<float> context;
  for (const DiarizationChunk& chunk : plan_diarization_chunks(signal.size())) {
    const std::vector<float> window = preemphasized_window(signal, chunk);
    auto preprocessed = graphs.preprocess(window);
    if (!preprocessed) return fail("Diarization preprocessing failed: " + preprocessed.error().message);
    const DiarizationTensor* log_mel = find_output(*preprocessed, "log_mel");
    if (log_mel == nullptr) return fail("Diarization preprocessor did not return log_mel.");
    const std::size_t features_frames = chunk.mel_end - chunk.mel_begin;
    if (!finite_tensor_of_shape(*log_mel, {1, static_cast<std::int64_t>(features_frames), kDiarizationMelBands})) {
      return fail("Unexpected diarization log-mel output.");
    }
    // Copied because log_mel points into the outputs, which are cleared next; it must not be used
    // after that.
    std::vector<float> features(log_mel->values.begin(), log_mel->values.end());
    preprocessed->outputs.clear();
    preprocessed->holder.reset();
    // The frame at the very end of the signal is only half covered by audio.
    if (kSubsampling * (chunk.encoder_end + kRightContextFrames) > mel_frames - 1) {
      // Zeroes the one row that mel_length leaves out. With 3,000 mel frames, the chunk that
      // starts at 2,720 clears its row 2,999 - 2,720 = 279.
      std::fill(
          features.begin() + static_cast<std::ptrdiff_t>((mel_frames - 1 - chunk.mel_begin) * kDiarizationMelBands),
          features.begin() + static_cast<std::ptrdiff_t>((mel_frames - chunk.mel_begin) * kDiarizationMelBands), 0.0f);
    }

    // The cache goes before the FIFO; update_diarization_state finds its rows by this order.
    context.assign(state.cache_embeddings.begin(), state.cache_embeddings.end());
    context.insert(context.end(), state.fifo_embeddings.begin(), state.fifo_embeddings.end());
    const std::size_t context_frames = state.cache_frames() + state.fifo_frames();
    auto ran = graphs.model(features, static_cast<std::int64_t>(chunk.mel_length), context,
                            static_cast<std::int64_t>(context_frames));
    if (!ran) return fail("Speaker labeling failed: " + ran.error().message);
    const DiarizationTensor* logits = find_output(*ran, "logits");
    if (logits == nullptr) return fail("Diarization graph did not return logits.");
    const DiarizationTensor* embeds = find_output(*ran, "embeds");
    if (embeds == nullptr) return fail("Diarization graph did not return embeds.");
    // The output covers the context, the chunk and its right context. A full first chunk has 3,040
    // feature frames and no context, hence 380 output frames and 3,040 logit rows.
    const auto output_frames = static_cast<std::int64_t>(context_frames + diarization_encoder_frames(features_frames));
    if (!finite_tensor_of_shape(*logits, {1, static_cast<std::int64_t>(kSubsampling) * output_frames, kSlots}) ||
        !finite_tensor_of_shape(*embeds, {1, output_frames, kHidden})) {
      return fail("Unexpected diarization graph output.");
    }
    const std::vector<float> probabilities =
        diarization_frame_probabilities(logits->values, static_cast<std::size_t>(output_frames));
    // Leaves out the right context, which gave the model a look ahead but belongs to the next
    // chunk.
    const std::size_t chunk_frames = chunk.encoder_end - chunk.encoder_begin;
    update_diarization_state(state, constants, embeds->values, probabilities, chunk_frames);
    // Takes the context length saved before the state was updated, because the logits are laid out
    // by it.
    append_activity_rows(state.activity, logits->values, context_frames, chunk_frames, mel_frames);
  }
  return assemble_speaker_turns(state.activity);
}

}  // namespace murmlet
