// The WAV transcription host: a saved track read once, sample by sample, mixed to mono and handed
// on a second at a time, to a recognition stream or, for Granite, through the speech gate into
// sections that the Granite worker transcribes one by one.
#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/saved_wav.h"
#include "base/ai_cancel.h"
#include "base/text_utf8.h"
#include "models/model_folders.h"
#include "recognition/granite_sectioning.h"
#include "recognition/recognition_stream.h"
#include "store/store.h"

namespace murmlet {
namespace {

// Audio is pulled through one reader loop that hands over mono blocks of a second, and the callers
// differ in what they do with them. The recognizer path pushes them into a stream and finishes it;
// the Granite path resamples them to 16 kHz, regroups them into gate blocks and cuts sections
// where speech pauses or a maximum length is reached; the audibility test stops at the first loud
// enough second. Each caller must also handle the remainder the loop leaves behind. The recognizer
// and the Granite worker live in slots owned by the caller, so a loaded model outlasts one
// transcription.
constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";
constexpr std::string_view kInvalidTranscriptText = "Granite worker returned invalid transcript text.";
// A mean square of 0.00000001 is an RMS level of 0.0001, or -80 dB relative to full scale.
constexpr double kAudibleMeanPower = 0.00000001;

enum class NextSecond { Read, Stop };

// Reads every sample of the track with `check` before each and mixes each full frame to mono: a
// non-finite sample counts as 0, every other is clamped to [-1, 1], and the frame's value is their
// sum over the channel count. Each full second of mono values (as many as the sample rate) goes
// to `take`, which may stop the reading; what is left of the last second stays in `values`.
template <class Check, class Take>
Result<void> read_mono_seconds(WavSampleReader& reader, Check check, Take take, std::vector<float>& values) {
  // With 44,100 Hz stereo, 88,200 samples are read for each block of 44,100 mono values.
  const std::size_t second = reader.sample_rate;
  const auto channels = static_cast<float>(reader.channels);
  values.clear();
  values.reserve(second);
  float frame_sum = 0;
  std::uint16_t frame_samples = 0;
  for (;;) {
    MURMLET_TRY_VOID(check());
    std::optional<Result<float>> sample = next_wav_sample(reader);
    if (!sample) break;
    if (!*sample) return std::unexpected(std::move(*sample).error());
    const float value = **sample;
    // A stereo frame of 1.5 and NaN becomes 1 + 0, and so 0.5 after the division. One bad sample
    // therefore cannot spoil the resampling or the power sums that follow.
    frame_sum += std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
    if (++frame_samples < reader.channels) continue;
    values.push_back(frame_sum / channels);
    frame_sum = 0;
    frame_samples = 0;
    if (values.size() == second) {
      const NextSecond next = MURMLET_TRY(take(std::span<const float>(values)));
      // Cleared before a stop takes effect, so a caller that looks at the remainder does not
      // handle this second twice.
      values.clear();
      if (next == NextSecond::Stop) return ok();
    }
  }
  // Reached only when the reader runs out; a reading stopped early returns above without learning
  // how the file ends.
  if (frame_samples != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  return ok();
}

// A worker session that lost its worker for good drops every further push.
bool stream_takes_no_more_audio(const WorkerSessionStream& stream) { return stream.interrupted; }

// Takes the stream over and ends it in one of two ways: reset after an error, or finished for its
// result. An interrupted stream stops the reading without an error and is still finished, so that
// step decides the outcome.
Result<RecognitionResult> read_into_stream(WorkerSessionStream stream, WavSampleReader& reader,
                                           const std::atomic<bool>& cancel) {
  std::vector<float> rest;
  Result<void> read = read_mono_seconds(
      reader, [&] { return check_transcription_cancelled(&cancel); },
      [&](std::span<const float> second) -> Result<NextSecond> {
        // The stream resamples to 16 kHz itself.
        MURMLET_TRY_VOID(push_recognition_audio(stream, second, reader.sample_rate));
        return stream_takes_no_more_audio(stream) ? NextSecond::Stop : NextSecond::Read;
      },
      rest);
  // The loop's last check came before the end of the file was seen, so the cancel is asked again
  // before the remainder is pushed.
  if (read) read = check_transcription_cancelled(&cancel);
  if (read && !rest.empty()) read = push_recognition_audio(stream, rest, reader.sample_rate);
  if (!read) {
    reset_recognition_stream(std::move(stream));
    return std::unexpected(std::move(read).error());
  }
  return finish_recognition_stream(std::move(stream));
}

// Loads the model only into an empty slot. A filled one is used without comparing it with
// `model_id`, so the caller must pass a slot that fits.
Result<RecognitionResult> transcribe_with_recognizer(std::optional<Recognizer>& slot,
                                                     const std::filesystem::path& models_folder,
                                                     const std::filesystem::path& wav_path, std::string_view model_id,
                                                     const std::atomic<bool>& cancel) {
  // The steps run inside a lambda so that each early return still passes the cancel check below
  // it.
  Result<RecognitionResult> result = [&]() -> Result<RecognitionResult> {
    if (!slot) slot.emplace(MURMLET_TRY(load_recognizer(models_folder, model_id, cancel)));
    MURMLET_TRY_VOID(check_transcription_cancelled(&cancel));
    WavSampleReader reader = MURMLET_TRY(open_wav_sample_reader(wav_path));
    WorkerSessionStream stream = MURMLET_TRY(begin_recognition_stream(*slot, cancel));
    return read_into_stream(std::move(stream), reader, cancel);
  }();
  // A cancel that a stream or the worker noticed first still reads as the transcription's own,
  // and a result finished while the cancel came in is dropped.
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kTranscriptionCancelled));
  return result;
}

// Every sample's magnitude at most 0.000001.
bool is_digital_silence(std::span<const float> samples) {
  // An empty span counts as silent, since all_of holds for no elements.
  return std::all_of(samples.begin(), samples.end(),
                     [](float sample) { return std::fabs(sample) <= kDigitalSilenceMagnitude; });
}

// Feeds the whole track through the gate, then transcribes what follows the last cut. A worker
// that an earlier failure stopped is not replaced while it sits in the slot: its requests fail, so
// the caller must empty the slot first.
Result<RecognitionResult> transcribe_with_granite(std::optional<GraniteWorker>& slot, const WavTranscriptionHost& host,
                                                  const std::filesystem::path& wav_path,
                                                  const std::atomic<bool>& cancel) {
  if (!slot) slot.emplace(MURMLET_TRY(launch_granite_worker(host.models_folder, cancel, host.granite_launch)));
  GraniteWorker& worker = *slot;
  GraniteTranscription transcription;
  std::vector<float> block;
  block.reserve(kGraniteGateBlockSamples);

  WavSampleReader reader = MURMLET_TRY(open_wav_sample_reader(wav_path));
  const auto append_at_16k = [&](std::span<const float> values) -> Result<void> {
    // The block outlives each call, so gate blocks fill up across the borders of seconds and all
    // have the same size except perhaps the last.
    for (float sample : resample_to_16k(values, reader.sample_rate)) {
      block.push_back(sample);
      if (block.size() == kGraniteGateBlockSamples) {
        MURMLET_TRY_VOID(run_granite_sectioning(worker, cancel, transcription, block));
        // The sectioner has taken the block's samples by now; keeping them would feed them in
        // twice.
        block.clear();
      }
    }
    return ok();
  };
  std::vector<float> rest;
  MURMLET_TRY_VOID(read_mono_seconds(
      reader, [&] { return ensure_not_cancelled(cancel); },
      [&](std::span<const float> second) -> Result<NextSecond> {
        MURMLET_TRY_VOID(append_at_16k(second));
        return NextSecond::Read;
      },
      rest));
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  // The order keeps the audio in sequence: the last part of a second may complete a block, and
  // only then is the unfinished block sent.
  MURMLET_TRY_VOID(append_at_16k(rest));
  if (!block.empty()) MURMLET_TRY_VOID(run_granite_sectioning(worker, cancel, transcription, block));

  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  const std::uint64_t start = transcription.section_start;
  const std::uint64_t end = transcription.sectioner.end;
  // Audio after the last cut has not been transcribed yet. Nothing is left when the last cut fell
  // exactly at the end or the track was empty.
  if (start < end) {
    QwenWindow window = MURMLET_TRY(copy_retained_audio_range(transcription.sectioner, start, end));
    MURMLET_TRY_VOID(collect_granite_transcript(worker, cancel, transcription, window.source_samples, start, end));
  }
  return RecognitionResult{.text = std::move(transcription.transcript),
                           .original_text = std::nullopt,
                           .segments = std::move(transcription.segments),
                           .completeness = RecognitionCompleteness::Complete,
                           .warnings = {}};
}

// One Transcribe request and the checks of its answer.
Result<std::string> request_section_text(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                         std::span<const float> samples) {
  const GraniteReply reply = MURMLET_TRY(granite_request(
      worker, GraniteOperation::Transcribe, granite_audio_payload(samples), cancel, kGraniteTranscribeLimitSeconds));
  // The wording matters: names_an_overlong_input finds "input too long" in it, and that is what
  // makes transcribe_granite_section split the audio. The worker is left running so that it can
  // take the halves.
  if (std::holds_alternative<GraniteInputTooLong>(reply)) {
    return fail("Granite input too long for the model context; use a shorter section.");
  }
  const auto* text = std::get_if<GraniteText>(&reply);
  // granite_request accepts any well-formed reply and leaves the worker running. A reply of the
  // wrong kind, an oversized text or one with a zero byte is caught only here, so the worker is
  // stopped here.
  if (text == nullptr || text->text.size() > kGraniteMaxTextBytes || text->text.find('\0') != std::string::npos) {
    stop_granite_worker(worker);
    return fail(std::string(kInvalidTranscriptText));
  }
  return text->text;
}

// Whether a failure says the section did not fit the model.
bool names_an_overlong_input(std::string_view message) {
  // The message is lowered first, so the phrases below must be written in lower case.
  const std::string lower = ascii_lowercase(message);
  for (std::string_view phrase : {"input too long", "audio too long", "context length", "context limit"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Touches only the slot of the chosen engine; the other keeps whatever it holds.
Result<RecognitionResult> transcribe_wav_file(std::optional<GraniteWorker>& granite_slot,
                                              std::optional<Recognizer>& recognizer_slot,
                                              const WavTranscriptionHost& host, const std::filesystem::path& wav_path,
                                              std::string_view model_id, const std::atomic<bool>& cancel) {
  if (host.publish_app_state) host.publish_app_state();
  if (model_id == kGraniteModelId) return transcribe_with_granite(granite_slot, host, wav_path, cancel);
  return transcribe_with_recognizer(recognizer_slot, host.models_folder, wav_path, model_id, cancel);
}

// Judges each second by itself, so a short sound is not averaged away by long silence. One second
// at a steady 0.001 has a mean square of 0.000001 and passes; spread over 1,000 seconds it would
// be 0.000000001 and fail.
Result<bool> wav_has_audible_audio(const std::filesystem::path& wav_path, const std::atomic<bool>& cancel) {
  WavSampleReader reader = MURMLET_TRY(open_wav_sample_reader(wav_path));
  const auto audible = [&](std::span<const float> values) {
    const std::vector<float> resampled = resample_to_16k(values, reader.sample_rate);
    double power = 0;
    for (float sample : resampled) power += static_cast<double>(sample) * sample;
    // Comparing the sum with count times threshold avoids a division, so an empty remainder gives
    // 0 > 0, which is false.
    return power > static_cast<double>(resampled.size()) * kAudibleMeanPower;
  };
  bool found = false;
  std::vector<float> rest;
  MURMLET_TRY_VOID(read_mono_seconds(
      reader, [&] { return ensure_not_cancelled(cancel); },
      [&](std::span<const float> second) -> Result<NextSecond> {
        found = audible(second);
        return found ? NextSecond::Stop : NextSecond::Read;
      },
      rest));
  if (found) return true;
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  return audible(rest);
}

// Takes one block, and after it at most one section is sent. Sections follow each other without
// gap or overlap, because each starts where the last one ended.
Result<void> run_granite_sectioning(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                    GraniteTranscription& transcription, std::span<const float> block) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  RetainedAudioSectioner& sectioner = transcription.sectioner;
  // Appended before the length is measured, so the block that closes a run belongs to the section
  // being cut.
  MURMLET_TRY_VOID(append_gate_audio(sectioner, block, block));
  // The cancel check above covers the gate's single block, so a cancel reads the same on the
  // whole Granite path.
  const SpeechGateStats gate = MURMLET_TRY(evaluate_speech_gate(block, nullptr));
  // The tracker takes a probability, but the gate only says whether it found speech, so any
  // positive sample counts as certainty.
  const float probability = gate.positive_samples > 0 ? 1.0f : 0.0f;
  // The tracker carries state from block to block and must see each one, also when no cut follows.
  const bool run_closed = update_speech_run(transcription.tracker, block.size(), probability).has_value();
  const std::uint64_t length = sectioner.end - transcription.section_start;
  // The end of a speech run is a good place to cut, so a shorter section will do there; otherwise
  // the section grows to its maximum, even in the middle of speech.
  const bool cut = run_closed ? length >= kGraniteCutAfterRunSamples : length >= kGraniteSectionMaxSamples;
  if (!cut) return ok();
  const std::uint64_t start = transcription.section_start;
  // A block can carry the length past the maximum; the excess stays with the next section.
  const std::uint64_t end = std::min(sectioner.end, start + kGraniteSectionMaxSamples);
  QwenWindow window = MURMLET_TRY(copy_retained_audio_range(sectioner, start, end));
  MURMLET_TRY_VOID(collect_granite_transcript(worker, cancel, transcription, window.source_samples, start, end));
  // Moved on only after the section succeeded. Silent and blank sections succeed as well, so they
  // are passed over and not sent again.
  transcription.section_start = end;
  return ok();
}

Result<void> collect_granite_transcript(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                        GraniteTranscription& transcription, std::span<const float> samples,
                                        std::uint64_t start, std::uint64_t end) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  // Silence costs no request and leaves no segment.
  if (is_digital_silence(samples)) return ok();
  std::string text = MURMLET_TRY(transcribe_granite_section(worker, cancel, samples));
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  MURMLET_TRY_VOID(check_text_limit(text, "Transcript section"));
  // The sum must stay below the limit, which leaves room for the joining space: if the limit were
  // 100, 60 + 39 bytes would pass and come to exactly 100 with the space.
  if (text.size() + transcription.transcript.size() >= kGraniteTranscriptMaxBytes) {
    return fail("The Granite transcript reached its saved-text limit.");
  }
  if (is_unicode_blank(text)) return ok();
  if (!transcription.transcript.empty()) transcription.transcript += ' ';
  // Must come before the segment is built, which moves `text` away.
  transcription.transcript += text;
  // The id is the count before the push, so ids run 0, 1, 2 without gaps for skipped sections.
  // Times are those of the whole section, not of its words: a start at sample 80,000 becomes 5.0
  // seconds.
  transcription.segments.push_back(Segment{.id = transcription.segments.size(),
                                           .start_seconds = static_cast<float>(static_cast<double>(start) / 16'000.0),
                                           .end_seconds = static_cast<float>(static_cast<double>(end) / 16'000.0),
                                           .text = std::move(text),
                                           .speaker = std::nullopt,
                                           .complete = true});
  return ok();
}

// Transcribes a section whole and, only if it was too long for the model, again as two halves.
// Each half goes through the same steps and may be split further, until the pieces are no longer
// above the threshold; then the error stands.
Result<std::string> transcribe_granite_section(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                               std::span<const float> samples) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  MURMLET_TRY_VOID(check_granite_section(samples));
  Result<std::string> text = request_section_text(worker, cancel, samples);
  if (text || samples.size() <= kGraniteSplitAboveSamples || !names_an_overlong_input(text.error().message)) {
    return text;
  }
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  // With an odd count the second half takes the extra sample: 7 splits into 3 and 4. The point is
  // the plain middle, whatever is being said there.
  const std::size_t half = samples.size() / 2;
  const std::string first = MURMLET_TRY(transcribe_granite_section(worker, cancel, samples.first(half)));
  const std::string second = MURMLET_TRY(transcribe_granite_section(worker, cancel, samples.subspan(half)));
  // A half without text adds nothing, so the space is put in only between two texts.
  if (first.empty() || second.empty()) return first + second;
  return first + ' ' + second;
}

}  // namespace murmlet
