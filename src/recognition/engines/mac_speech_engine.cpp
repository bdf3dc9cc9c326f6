/*
 * Turns a 16 kHz audio stream into text segments with one of two engines: Whisper in this process,
 * fed sections cut at quiet stretches or at a length limit, or a local speech server, fed windows
 * planned from speech runs. A recognizer is built first, a session is begun on it, audio is pushed
 * in stream order with the last push marked finished, and the recognizer is dropped once its
 * sessions are done. Sessions point at their recognizer, so a Silero failure met in one of them
 * changes sectioning for the others too. Segments and warnings of both paths collect in the
 * session's state.
 */
#include "recognition/engines/mac_speech_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/overloaded.h"
#include "base/text_utf8.h"
#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "recognition/engines/qwen_window.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/shared/stream_rules.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

constexpr double kEngineSampleRate = 16'000.0;
constexpr std::string_view kEngineDurationOverflowed = "Recognition audio duration overflowed.";

// What the recognizer keeps of Silero: the session, or the reason it has none.
SileroSectioning load_silero_sectioning(const fs::path& model_root) {
  auto session = load_pinned_silero(model_root);
  // A Silero that cannot be loaded does not fail the build: its message is kept for the window
  // evidence and frames are judged by the speech gate instead.
  if (!session)
    return SileroSectioning{.sectioning_method = "energy", .silero_failure = std::move(session.error().message)};
  return SileroSectioning{.session = std::move(*session), .sectioning_method = "silero"};
}

// A failed server start fails the build, a failed Silero load does not. The gate mode set here is
// the one every window of this recognizer is later judged with.
Result<LocalMetalRecognizer> build_speech_server_recognizer(const fs::path& model_root, std::string_view model_id) {
  LocalMetalRecognizer recognizer{.sectioning = SectioningMode::qwen_windows,
                                  .gate_mode = SpeechGateMode::silero,
                                  .silero = load_silero_sectioning(model_root),
                                  .model_id = std::string(model_id)};
  recognizer.engine = MURMLET_TRY(start_local_speech_server(model_root, model_id));
  return recognizer;
}

Result<LocalMetalRecognizer> build_whisper_recognizer(const fs::path& model_root, const WhisperMetalModel& model) {
  // Checked before anything is loaded, so a missing or damaged model ends in this message and not
  // in a loader error.
  if (check_catalog_model_files(model_root, model.id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(model.title + " is not installed or failed verification.");
  }
  send_whisper_log_to_standard_error();
  auto context = load_whisper_context(optional_model_dir(model_root, model.id) / model.file_name);
  if (!context) return fail("Cannot load " + model.title + ": " + context.error().message);
  // The state is made from the context and must not outlive it. It moves into the section decoder
  // while the context is held beside it, which is why dropping the recognizer clears the decoder
  // first.
  auto state = create_whisper_state(*context);
  if (!state) return fail("Cannot initialize " + model.title + ": " + state.error().message);
  return LocalMetalRecognizer{
      .engine =
          WhisperEngine{.context = std::move(*context), .decode_section = whisper_section_decoder(std::move(*state))},
      .sectioning = SectioningMode::baseline,
      .gate_mode = SpeechGateMode::not_applied,
      .silero = SileroSectioning{.sectioning_method = "energy"},
      .model_id = model.id,
  };
}

// The limit warning, once per stream, for a section or window cut at 20 seconds.
void give_section_limit_warning(LocalMetalSession& session) {
  // A section whose decode failed comes through here again on its retry; the flag keeps that from
  // warning twice.
  if (session.limit_warning_given) return;
  merge_recognition_warnings(session.state.warnings, {std::string(kSectionLimitWarning)});
  session.limit_warning_given = true;
}

// The first invalid byte of `text`, when there is one.
std::optional<std::size_t> first_invalid_utf8_byte(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char c = decode_utf8_char(text, offset);
    // The length tells a decoding failure from a replacement character that is really in the text:
    // the genuine U+FFFD takes three bytes in UTF-8, a bad byte is reported with length 1.
    if (c.value == U'\uFFFD' && c.length == 1) return offset;
    offset += c.length;
  }
  return std::nullopt;
}

// The decoded segments of one section as the stream's segments, each clamped to the section
// (length `section_samples` before padding) and placed at the section's stream position.
Result<void> store_section_segments(LocalMetalSession& session, const std::vector<DecodedSegment>& decoded,
                                    std::uint64_t position, std::size_t section_samples) {
  // Checked first, so that a section with an invalid text stores none of its segments.
  for (const DecodedSegment& segment : decoded) {
    if (auto invalid = first_invalid_utf8_byte(segment.text)) {
      return fail("Whisper returned invalid text: invalid UTF-8 at byte " + std::to_string(*invalid) + ".");
    }
  }
  // Whisper counts t0 and t1 in hundredths of a second from the section's start. For a section of
  // 80,000 samples at position 320,000, length is 5 s and offset 20 s: t0 = 150 gives 21.5 s, and
  // t1 = 620 is clamped from 6.2 to 5 s and gives 25 s.
  const double length = static_cast<double>(section_samples) / kEngineSampleRate;
  const double offset = static_cast<double>(position) / kEngineSampleRate;
  SectionedSessionState& state = session.state;
  for (const DecodedSegment& segment : decoded) {
    // A segment without text is passed over before an id is drawn, so it leaves no gap in the ids.
    if (segment.text.empty()) continue;
    const double start = std::clamp(static_cast<double>(segment.t0) / 100.0, 0.0, length);
    // The lower bound is the clamped start, so a segment never ends before it begins; start is at
    // most length, which keeps the bounds in the order std::clamp requires.
    const double end = std::clamp(static_cast<double>(segment.t1) / 100.0, start, length);
    const std::uint64_t id = state.next_segment_id++;
    state.segments[id] = Segment{.id = id,
                                 .start_seconds = static_cast<float>(offset + start),
                                 .end_seconds = static_cast<float>(offset + end),
                                 .text = segment.text,
                                 .complete = true};
  }
  return ok();
}

Result<void> push_baseline_samples(LocalMetalSession& session, std::span<const float> samples) {
  auto& sections = std::get<BaselineSections>(session.sections);
  // Goes sample by sample because a section may end at any of them and must be decoded before the
  // next one is buffered. A section-ending sample is already in the buffer when its decode fails,
  // so the retry does not push it again.
  for (float sample : samples) {
    // A section whose decode failed is tried again before the buffer takes more audio.
    if (sections.section_ready) MURMLET_TRY_VOID(decode_local_section(session));
    if (push_baseline_sample(sections, sample)) MURMLET_TRY_VOID(decode_local_section(session));
  }
  return ok();
}

// The frame's speech probability: Silero's while it works (a failure switches the recognizer to
// the speech gate for good), otherwise 1 for a voiced frame of the speech gate and 0 for another.
Result<float> frame_speech_probability(LocalMetalSession& session, QwenWindowSections& windows,
                                       std::span<const float> gate) {
  SileroSectioning& silero = session.recognizer->silero;
  // The stream belongs to this session but the Silero session to the recognizer, which several
  // sessions may share, so both have to be present.
  if (windows.silero && silero.session) {
    std::optional<float> probability;
    Result<void> fed = ok();
    // A short last frame is filled up with zeros: with 200 gate samples, index 200 onwards feeds
    // 0. The loop ends at the first failed push.
    for (std::size_t i = 0; i < kSileroFrameSamples && fed; ++i) {
      auto pushed = push_silero_sample(*windows.silero, i < gate.size() ? gate[i] : 0.0f);
      if (!pushed) {
        fed = std::unexpected(std::move(pushed.error()));
      } else if (*pushed) {
        probability = **pushed;
      }
    }
    if (fed) {
      // Reported as an error and not as a Silero failure, so the recognizer is not switched to the
      // speech gate here.
      if (!probability) return fail("Silero frame did not produce a probability.");
      return *probability;
    }
    // The frame that failed is still judged: control falls through to the speech gate below, and
    // later frames go straight there because the stream is gone.
    fall_back_to_energy_sectioning(silero, std::move(fed.error().message));
    windows.silero.reset();
  }
  // At most 512 samples make a single gate frame, so any positive sample means that this frame is
  // voiced. The values 1 and 0 lie on either side of the 0.5 threshold the run tracker applies.
  const SpeechGateStats stats = MURMLET_TRY(evaluate_speech_gate(gate, session.cancel_flag));
  return stats.positive_samples > 0 ? 1.0f : 0.0f;
}

// The run in progress as a span up to its last speech; the run goes on from there.
Result<void> register_open_speech_run(QwenWindowSections& windows) {
  // With a run from 16,000 and last speech at 48,000, the span [16,000, 48,000) goes to the
  // planner and the run continues from 48,000, so no speech is registered twice. The start moves
  // only after the planner has succeeded.
  SpeechRunTracker& run = windows.speech_run;
  if (!run.open) return ok();
  MURMLET_TRY_VOID(plan_qwen_window_cut(windows.sectioner, run.run_start, run.last_speech_end, FinalTail::no));
  run.run_start = run.last_speech_end;
  return ok();
}

bool window_reached_hard_cap(const RetainedAudioSectioner& sectioner) {
  // The cap is measured from the first registered span, so without one there is nothing to
  // measure; front() on an empty vector would be undefined.
  if (sectioner.speech_spans.empty()) return false;
  return sectioner.end >= qwen_window_hard_cap_position(sectioner, sectioner.speech_spans.front().first);
}

// Decodes in stream order and stops at the first failure. The detail records are discarded here;
// the recognized text stays in the session's state.
Result<void> decode_windows(LocalMetalSession& session, std::vector<QwenWindow> windows) {
  for (const QwenWindow& window : windows) MURMLET_TRY_VOID(decode_window_with_gate_evidence(session, window));
  return ok();
}

// One frame of at most 512 samples through the sectioner, the speech-run tracker and the planner.
Result<void> take_window_frame(LocalMetalSession& session, QwenWindowSections& windows, std::span<const float> source,
                               std::span<const float> gate) {
  // Audio goes into the rings first, because the spans registered below and the windows cut from
  // them refer to it by absolute sample index. The tracker is fed the same sample counts, which
  // keeps its run positions in step with the rings.
  MURMLET_TRY_VOID(append_gate_audio(windows.sectioner, source, gate));
  const float probability = MURMLET_TRY(frame_speech_probability(session, windows, gate));
  windows.samples_since_registration += source.size();
  if (auto run = update_speech_run(windows.speech_run, source.size(), probability)) {
    MURMLET_TRY_VOID(plan_qwen_window_cut(windows.sectioner, run->first, run->second, FinalTail::no));
  }
  // A run normally reaches the planner only when a pause closes it, so long unbroken speech would
  // go unregistered. This hands over what there is so far, and restarts the count even when no run
  // is open.
  if (windows.samples_since_registration > kWindowForcedRegistrationSamples ||
      window_reached_hard_cap(windows.sectioner)) {
    MURMLET_TRY_VOID(register_open_speech_run(windows));
    windows.samples_since_registration = 0;
  }
  // Read after the tracker's update, so a run that this very frame closed no longer counts as
  // ongoing.
  const SpeechOngoing ongoing = windows.speech_run.open ? SpeechOngoing::yes : SpeechOngoing::no;
  return decode_windows(session, label_window_cut(windows.sectioner, FinalTail::no, ongoing));
}

// Ranges stay in samples, each as a pair: {0, 512} and {1024, 1536} become [[0,512],[1024,1536]].
// No ranges give an empty array.
json::Record sample_ranges_json(const std::vector<SampleRange>& ranges) {
  json::Record list = json::Record::array();
  for (const auto& [start, end] : ranges) list.push_back(json::Record::array({json::Record(start), json::Record(end)}));
  return list;
}

}  // namespace

std::string_view sectioning_mode_name(SectioningMode mode) {
  return mode == SectioningMode::baseline ? "baseline" : "qwen_windows";
}

Result<LocalMetalRecognizer> build_local_metal_recognizer(const fs::path& model_root, std::string_view model_id) {
  // A GGUF model meant for another platform does not stop here: it falls through to the Whisper
  // table and, if absent there, to the unsupported error.
  if (auto gguf = find_qwen3_gguf_model(model_id); gguf && gguf->platform == SpeechPlatform::AppleMetal) {
    return build_speech_server_recognizer(model_root, model_id);
  }
  if (auto whisper = find_whisper_metal_model(model_id)) return build_whisper_recognizer(model_root, *whisper);
  return fail("Unsupported recognizer: " + std::string(model_id));
}

void drop_local_metal_recognizer(LocalMetalRecognizer& recognizer) {
  std::visit(Overloaded{
                 [](WhisperEngine& whisper) {
                   // The state goes first; the context is freed with its last holder.
                   whisper.decode_section = nullptr;
                   whisper.context.reset();
                 },
                 [](LocalSpeechServer& server) { stop_local_speech_server(std::move(server)); },
             },
             recognizer.engine);
  // The visit may leave a moved-from server in the variant. An empty Whisper engine replaces it,
  // so a later decode finds neither a server nor a decoder to call.
  recognizer.engine = WhisperEngine{};
  recognizer.silero = SileroSectioning{};
  recognizer.model_id.clear();
}

Result<LocalMetalSession> begin_local_metal_session(LocalMetalRecognizer& recognizer,
                                                    const std::atomic<bool>* cancel_flag) {
  // The session stores bare pointers to the recognizer and the flag, so both must stay alive and
  // at the same address while it is used.
  LocalMetalSession session{.recognizer = &recognizer, .cancel_flag = cancel_flag};
  if (recognizer.sectioning == SectioningMode::baseline) {
    BaselineSections sections;
    // Room for the longest section plus its padding, so that padding a section before its decode
    // does not reallocate. Moving the sections into the session keeps this allocation.
    sections.buffer.reserve(kLocalSectionMaxSamples + kLocalSectionPaddingSamples);
    session.sections = std::move(sections);
    return session;
  }
  QwenWindowSections windows{.sectioner = make_local_metal_sectioner(),
                             .denoise_gate = MURMLET_TRY(new_denoise_gate())};
  // Without a Silero session the stream stays empty, and every frame of this session is judged by
  // the speech gate.
  if (recognizer.silero.session) windows.silero = begin_silero_stream(recognizer.silero.session);
  session.sections = std::move(windows);
  return session;
}

Result<void> push_local_metal_samples(LocalMetalSession& session, std::span<const float> samples, SectionInput input) {
  if (std::holds_alternative<QwenWindowSections>(session.sections))
    return push_qwen_window_samples(session, samples, input);
  MURMLET_TRY_VOID(push_baseline_samples(session, samples));
  // The rest that never reached a cut is decoded as a last, shorter section. If the last sample
  // completed a section, the buffer is empty by now and the call does nothing.
  if (input == SectionInput::finished) return decode_local_section(session);
  return ok();
}

// Returns true when this sample completes a section, which must be decoded before the next sample
// is pushed. Quiet is judged once per full frame, the length limit at every sample.
bool push_baseline_sample(BaselineSections& sections, float sample) {
  sections.buffer.push_back(sample);
  sections.frame_sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
  sections.frame_peak = std::max(sections.frame_peak, std::fabs(sample));
  const std::size_t buffered = sections.buffer.size();
  if (buffered % kBaselineFrameSamples == 0) {
    const double mean_energy = sections.frame_sum_of_squares / static_cast<double>(kBaselineFrameSamples);
    // Both tests are needed: a short click hardly raises the mean energy of a frame but does raise
    // its peak, so the frame does not count as quiet.
    const bool quiet = mean_energy <= kBaselineQuietMeanEnergy && sections.frame_peak <= kBaselineQuietPeak;
    // One frame that is not quiet restarts the count, so the quiet stretch must be unbroken.
    sections.quiet_run = quiet ? sections.quiet_run + kBaselineFrameSamples : 0;
    sections.frame_sum_of_squares = 0;
    sections.frame_peak = 0;
    // The quiet stretch stays at the end of the section it closes, so no audio is dropped at a
    // cut.
    if (buffered >= kBaselineMinimumCutSamples && sections.quiet_run >= kBaselineQuietCutSamples) {
      sections.section_ready = true;
      sections.section_end = buffered;
      sections.limit_cut = false;
      return true;
    }
  }
  // Tested after the quiet cut: when both fall on the same sample, the quiet cut wins and no limit
  // warning is given.
  if (buffered >= kLocalSectionMaxSamples) {
    sections.section_ready = true;
    sections.section_end = kLocalSectionMaxSamples;
    sections.limit_cut = true;
    return true;
  }
  return false;
}

Result<void> decode_local_section(LocalMetalSession& session) {
  MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
  auto& sections = std::get<BaselineSections>(session.sections);
  // Without a completed section this is the finishing call, and the whole buffer is the section.
  const std::size_t length = sections.section_ready ? sections.section_end : sections.buffer.size();
  if (length == 0) return ok();
  if (sections.section_ready && sections.limit_cut) give_section_limit_warning(session);

  auto* whisper = std::get_if<WhisperEngine>(&session.recognizer->engine);
  if (whisper == nullptr || !whisper->decode_section) {
    return fail("Whisper speech recognition failed: no Whisper model is loaded.");
  }
  // The padding goes into the room the buffer was allocated with and is taken off again.
  sections.buffer.resize(length + kLocalSectionPaddingSamples, 0.0f);
  auto decoded = whisper->decode_section(std::span<const float>(sections.buffer), session.cancel_flag);
  // Taken off before the result is looked at, so a failed decode leaves the section as it was,
  // ready to be tried again.
  sections.buffer.resize(length);
  if (!decoded) {
    // A cancelled decode may come back as an engine error; checking the flag first reports it as a
    // cancellation.
    MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
    return fail("Whisper speech recognition failed: " + decoded.error().message);
  }
  MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
  MURMLET_TRY_VOID(store_section_segments(session, *decoded, sections.position, length));

  MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
  // Compared by subtraction because the sum itself could wrap: at 10 below the maximum, a length
  // of 11 is refused.
  if (sections.position > std::numeric_limits<std::uint64_t>::max() - length)
    return fail(std::string(kEngineDurationOverflowed));
  sections.position += length;
  // Erasing keeps the vector's capacity, so the room reserved at the start also serves the next
  // section.
  sections.buffer.erase(sections.buffer.begin(), sections.buffer.begin() + static_cast<std::ptrdiff_t>(length));
  sections.section_ready = false;
  sections.limit_cut = false;
  sections.section_end = 0;
  sections.quiet_run = 0;
  return ok();
}

Result<void> push_qwen_window_samples(LocalMetalSession& session, std::span<const float> samples, SectionInput input) {
  auto& windows = std::get<QwenWindowSections>(session.sections);
  const bool finished = input == SectionInput::finished;
  // The denoiser's output is queued and not used directly, since its length need not be a multiple
  // of the frame size. Both queues must stay equally long, as one index cuts frames from both.
  GatedAudio gated = MURMLET_TRY(
      denoise_gate_audio(windows.denoise_gate, samples, finished ? GateChunk::final_chunk : GateChunk::more_follows));
  windows.source_queue.insert(windows.source_queue.end(), gated.recognizer_samples.begin(),
                              gated.recognizer_samples.end());
  windows.gate_queue.insert(windows.gate_queue.end(), gated.gate_samples.begin(), gated.gate_samples.end());

  std::size_t taken = 0;
  auto take_frames = [&]() -> Result<void> {
    const std::size_t queued = windows.source_queue.size();
    // With 1,300 samples queued, two frames of 512 are taken and 276 wait for the next push; on
    // the finishing push those 276 become a short last frame.
    while (queued - taken >= kSpeechGateFrameSamples || (finished && queued > taken)) {
      MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
      const std::size_t count = std::min(kSpeechGateFrameSamples, queued - taken);
      const std::span<const float> source = std::span<const float>(windows.source_queue).subspan(taken, count);
      const std::span<const float> gate = std::span<const float>(windows.gate_queue).subspan(taken, count);
      // A frame in the sectioner is taken, whatever happens to it afterwards.
      taken += count;
      MURMLET_TRY_VOID(take_window_frame(session, windows, source, gate));
    }
    return ok();
  };
  // The result is held back until the taken frames are off both queues. Returning at once on an
  // error would leave frames queued that the sectioner already has, and the next push would feed
  // them again.
  Result<void> frames = take_frames();
  windows.source_queue.erase(windows.source_queue.begin(),
                             windows.source_queue.begin() + static_cast<std::ptrdiff_t>(taken));
  windows.gate_queue.erase(windows.gate_queue.begin(), windows.gate_queue.begin() + static_cast<std::ptrdiff_t>(taken));
  MURMLET_TRY_VOID(frames);
  if (!finished) return ok();

  // The order matters: the open run has to be registered before the final tail is worked out, and
  // both before the last windows are cut.
  MURMLET_TRY_VOID(register_open_speech_run(windows));
  windows.speech_run.open = false;
  const KeepSource keep_source = windows.denoise_gate.keep_source ? KeepSource::yes : KeepSource::no;
  MURMLET_TRY_VOID(register_final_tail(windows.sectioner, keep_source, session.cancel_flag));
  return decode_windows(session, label_window_cut(windows.sectioner, FinalTail::yes, SpeechOngoing::no));
}

Result<json::Record> decode_window_with_gate_evidence(LocalMetalSession& session, const QwenWindow& window) {
  MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));
  LocalMetalRecognizer& recognizer = *session.recognizer;
  SpeechGateEvidence gate =
      MURMLET_TRY(decide_window_speech_gate(window.gate_samples, recognizer.gate_mode, session.cancel_flag));
  // Why Silero is not there, when it is not.
  gate.failure = recognizer.silero.silero_failure;
  json::Record details = json::Record::object();
  details["decoded"] = gate.decode;
  details["skipped"] = !gate.decode;
  details["speech_gate_evidence"] = write_speech_gate_config_json(gate);
  details["samples"] = window.source_samples.size();
  // Positions count from the start of the stream: a start of 240,000 gives 15 s.
  details["start_seconds"] = static_cast<double>(window.start) / kEngineSampleRate;
  details["end_seconds"] = static_cast<double>(window.end) / kEngineSampleRate;
  details["boundary"] = window.boundary;
  details["recovered_tail"] = window.recovered_tail;
  details["source_sample_ranges"] = sample_ranges_json(window.source_sample_ranges);
  // A window the gate turned down is reported with its evidence, but never reaches the server and
  // adds no segment.
  if (!gate.decode) return details;

  if (window.boundary == "hard_cap") give_section_limit_warning(session);
  const auto* server = std::get_if<LocalSpeechServer>(&recognizer.engine);
  if (server == nullptr) return details;
  json::Record decode_details = json::Record::object();
  const RecognitionResult result = decode_qwen3_section_via_server(*server, window.source_samples, &decode_details);
  // Checked again after the server call, which may take long, so that a result arriving after
  // cancellation is not stored.
  MURMLET_TRY_VOID(check_transcription_cancelled(session.cancel_flag));

  auto& windows = std::get<QwenWindowSections>(session.sections);
  StoredWindow stored = store_window_result(session.state, windows.window_transcripts, window, result, decode_details);
  // The server's details overwrite equal keys set above; the guard, id and text are written
  // afterwards and so take precedence over them.
  for (const auto& [key, value] : decode_details.items()) details[key] = value;
  details["qwen_fragment_guard"] = std::move(stored.fragment_guard);
  details["window_id"] = stored.id;
  details["text"] = session.state.segments[stored.id].text;
  return details;
}

}  // namespace murmlet
