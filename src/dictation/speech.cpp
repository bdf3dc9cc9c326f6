/*
 * Runs dictations one after another in a single loop that keeps the loaded speech recognizer
 * between them. Each start command passes through model admission, loading or reuse of the
 * recognizer, the audio loop that feeds backlog records to a worker stream, and the hand-off of
 * the finished text to cleanup; progress and outcome leave as events. SessionRun carries what the
 * steps share, including which admitted jobs are still open, so that run_session can close them
 * however the steps ended. While no command arrives, the loop serves requests to release the
 * model.
 */
#include "dictation/speech.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/threads.h"
#include "cleanup/cleanup_engine.h"
#include "dictation/dictation.h"
#include "dictation/speech_cleanup.h"
#include "dictation/speech_diagnostics.h"
#include "models/text_models.h"
#include "platform/process.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "recognition/worker_client.h"
#include "resources/idle_release.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

// The longest the idle loop waits for a command before it looks at release requests again.
constexpr auto kCommandWait = std::chrono::milliseconds(500);
// Only the interim text is held to this pace; audio is still pushed record by record in between.
constexpr auto kInterimPeriod = std::chrono::milliseconds(650);
// A record at or above this level counts as loud and restarts the silence that auto-stop measures.
constexpr float kMeterThreshold = 0.008f;
constexpr std::string_view kBacklogReadPrefix = "Dictation audio backlog could not read captured audio: ";
constexpr std::string_view kIncompleteClause = "; this recording is incomplete.";

// Failure stage codes of "dictation-failure".
enum class FailureStage : std::uint64_t {
  // The numbers are written to the diagnostics as the event's value, so renumbering would change
  // what earlier log lines mean.
  AfterWorkerExit = 1,
  AdmissionRefused = 2,
  MemoryRefused = 3,
  LoadFailed = 4,
  StreamFailed = 5,
  BacklogFailed = 6,
  Cleanup = 7,
};

// Why a session ended without a result. With cancelled set, neither a failure event nor a failure
// record is made.
struct SessionError {
  std::string text;
  FailureStage stage = FailureStage::StreamFailed;
  bool cancelled = false;
};

// A negative span becomes 0 instead of wrapping to a huge unsigned number. Parts of a millisecond
// are cut off, so 1.9 ms gives 1.
std::uint64_t ms_between(Instant from, Instant to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(platform::current_process_id()); }

void release_cached(std::optional<CachedRecognizer>& cached) {
  drop_cached_recognizer(cached);
  release_resident_speech_model();
}

// The release flag (one swap), then the resource state's own request. At a dictation's start
// the request spares the model the dictation is about to use: it stays loaded and resident, and
// marking it in use withdraws the request.
void apply_release_requests(DictationSessionContext& context, std::optional<CachedRecognizer>& cached,
                            const std::string* keep_model) {
  // The exchange reads and clears the flag in one step, so a request raised during the release is
  // kept for the next call.
  if (context.release_requested->exchange(false)) release_cached(cached);
  // A null keep_model, as the idle loop passes, spares nothing. Otherwise only a cached recognizer
  // of exactly that model is spared.
  if (speech_release_pending() && !(keep_model && cached && cached->model_id == *keep_model)) release_cached(cached);
}

// The worker's process, when the recognizer's worker ended.
struct ExitedWorker {
  pid_t pid = 0;
  std::uint64_t code = 0;
};

// Whether the cached recognizer can serve another stream, with the worker's end when it cannot
// because its process ended.
bool recognizer_usable(CachedRecognizer& cached, std::optional<ExitedWorker>& exited) {
  WorkerConnection& connection = cached.recognizer.connection;
  // A missing worker or a failed poll also means unusable but leaves exited empty, so the caller
  // replaces the recognizer without recording a worker exit.
  if (!connection.worker) return false;
  RunningWorker& worker = *connection.worker;
  auto polled = platform::poll_child(worker.child);
  if (!polled) return false;
  if (!*polled) return true;
  const platform::ChildExit& end = **polled;
  // A worker ended by a signal has no exit code and is reported as 128 plus the signal, so signal
  // 9 gives 137.
  exited = ExitedWorker{.pid = worker.process_id,
                        .code = end.exit_code ? static_cast<std::uint64_t>(*end.exit_code)
                                              : 128 + static_cast<std::uint64_t>(end.signal)};
  return false;
}

// True only for a process known to have ended; a missing worker or a failed poll gives false.
bool worker_exited(CachedRecognizer& cached) {
  std::optional<ExitedWorker> exited;
  return !recognizer_usable(cached, exited) && exited.has_value();
}

// Loads the model before a dictation asks for it. Failure is silent: the cache stays empty, and
// the next dictation tries the load itself and reports what goes wrong.
void prewarm(DictationSessionContext& context, std::optional<CachedRecognizer>& cached, const std::string& model) {
  if (cached && cached->model_id == model) {
    mark_speech_model_resident(model);
    return;
  }
  // A recognizer of another model goes before the new one is admitted, so the two need not fit
  // side by side.
  drop_cached_recognizer(cached);
  if (admit_local_inference(model, "startup prewarm")) {
    // A pre-warm belongs to no session, so nothing cancels this load.
    const std::atomic<bool> never_cancelled{false};
    if (auto loaded = load_recognizer(context.models_folder, model, never_cancelled)) {
      cached = CachedRecognizer{std::move(*loaded), model};
      mark_speech_model_resident(model);
    } else {
      clear_speech_reservation();
    }
  }
  // The job ends once loading is over, while the recognizer stays cached for the next dictation.
  end_speech_job();
}

// The cleanup server starts loading while the user speaks; any failure only means the hand-off
// waits for it or uses the rules. An earlier pre-warm is waited for first, so that at most one
// runs; the loop waits for the last one before it ends.
void spawn_cleanup_server_prewarm(std::thread& prewarm_thread, std::filesystem::path models_folder, std::string model) {
  if (prewarm_thread.joinable()) prewarm_thread.join();
  // The thread owns its folder and model strings, since it can outlive the session that started
  // it.
  auto spawned =
      spawn_named_thread("cleanup-prewarm", [models_folder = std::move(models_folder), model = std::move(model)] {
        if (text_model_install_state(models_folder, model, WaitForDigest::Yes) != InstallCheck::Installed) return;
        // The runtime lock stays held until the start is over, so another caller that takes it
        // waits rather than starting a second server.
        if (auto slot = lock_text_runtime()) {
          (void)reuse_or_start_local_text_server(**slot, models_folder, model,
                                                 [&] { return prewarm_local_cleanup_server(models_folder, model); });
        }
      });
  // If no thread could be made, prewarm_thread stays unjoinable and the later joins skip it.
  if (spawned) prewarm_thread = std::move(*spawned);
}

void record_capture_completion(std::string_view model, std::uint64_t session, const CaptureStopSummary& summary) {
  // Without a diagnostics folder, or when the line comes out empty, nothing is written and the
  // session carries on.
  auto folder = lock_recognition_diagnostics();
  if (!folder || !**folder) return;
  std::string line = format_capture_completion_line(model, own_pid(), session, summary);
  if (!line.empty()) append_recognition_log_line(***folder, line);
}

// Zeroes the samples of the record that lie in the start cue's frames and advances the
// capture's frame count past the record.
void silence_cue_frames(CaptureShared& shared, std::vector<float>& samples) {
  auto cue = lock(shared.cue);
  if (!cue) return;
  CueWindow& window = **cue;
  const std::uint64_t first = window.consumed_frames;
  const std::uint64_t end = first + samples.size();
  if (window.cue_marked) {
    // Intersects the record with the cue, both as half-open frame ranges. A record of 480 samples
    // from frame 960 ends at 1440; with a cue from 1200 to 2000, samples 240 to 479 become zero
    // and 240 frames are counted as suppressed.
    const std::uint64_t from = std::max(first, window.cue_start_frame);
    const std::uint64_t to = std::min(end, window.cue_end_frame);
    if (from < to) {
      std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from - first),
                samples.begin() + static_cast<std::ptrdiff_t>(to - first), 0.0f);
      window.suppressed_frames += to - from;
    }
  }
  // Needed even when no cue is marked, because the next record's position is read from this count.
  window.consumed_frames = end;
}

// Holds references to the loop's and the command's state, valid for one run_session call, plus
// notes on what is left to close. prewarm_admitted and speech_job_open stay set until the hand-off
// takes over, so an early return leaves them for run_session to end.
struct SessionRun {
  DictationSessionContext& context;
  DictationStart& start;
  std::optional<CachedRecognizer>& cached;
  std::thread& cleanup_prewarm;
  Clock clock;
  // Set whenever the cached recognizer proved unusable; later load and stream failures are then
  // filed under AfterWorkerExit.
  bool worker_had_exited = false;
  std::optional<std::string> prewarm_admitted;
  // The admitted speech job, until the hand-off ends it.
  bool speech_job_open = false;
  // An incomplete result is still sent, but the recognizer that made it is not kept for the next
  // dictation.
  bool incomplete = false;

  bool cancelled() const { return start.cancel && start.cancel->load(std::memory_order_acquire); }
  std::uint64_t since_start() const { return ms_between(start.stop.started, now(clock)); }
  void send(DictationEvent event) { (void)context.events.send(std::move(event)); }
  CaptureControl capture_control() const {
    return CaptureControl{
        .shared = start.capture.shared, .stop_flag = start.capture.stop_flag, .start = start.capture.start};
  }
  // The session asks itself to stop, as a stop request from the user would.
  void stop_itself() {
    // The stop time and the event follow even without a capture to mark. The stop_requested flag
    // is not touched here, so auto-stop sets it itself first.
    if (start.capture.shared && start.capture.stop_flag) mark_capture_stopped(capture_control(), start.capture.clock);
    mark_stop_requested(start.stop);
    send(DictationStopRequested{.session = start.session});
  }
  bool stop_requested() const { return start.stop_requested && start.stop_requested->load(std::memory_order_acquire); }
};

SessionError cancelled_error() { return SessionError{.text = std::string(kDictationCancelledText), .cancelled = true}; }

// Called after steps that may take long, so that a cancelled dictation does not go on to the next
// one.
std::optional<SessionError> cancel_check(const SessionRun& run) {
  if (run.cancelled()) return cancelled_error();
  return std::nullopt;
}

FailureStage stream_stage(const SessionRun& run) {
  return run.worker_had_exited ? FailureStage::AfterWorkerExit : FailureStage::StreamFailed;
}

// The text of a backlog that stopped before the end of the audio.
SessionError backlog_stopped(const SessionRun& run, const BacklogStatus& status) {
  // A named failure is returned even if the user has cancelled as well; run_session looks at the
  // cancel flag again, so such a failure still goes unreported.
  if (const auto* failed = std::get_if<BacklogFailed>(&status)) {
    std::string text = failed->text;
    // The reader's message names the read error; the dictation says what it means for the take.
    if (text.starts_with(kBacklogReadPrefix) && !text.ends_with(kIncompleteClause)) text += kIncompleteClause;
    return SessionError{.text = std::move(text), .stage = FailureStage::BacklogFailed};
  }
  if (run.cancelled()) return cancelled_error();
  return SessionError{.text = "Audio ended without capture finalization.", .stage = FailureStage::BacklogFailed};
}

// The durations and the peak are for the diagnostics after the loop, last_loud drives auto-stop,
// and last_interim keeps unchanged text from being sent twice.
struct AudioCounters {
  double consumed_ms = 0.0;
  double loud_ms = 0.0;
  float peak = 0.0f;
  CaptureTime last_loud{};
  std::string last_interim;
  bool first_result_recorded = false;
};

// Whole seconds from `from` to `to`, borrowing from the seconds when the nanoseconds fall short.
std::uint64_t whole_seconds_between(CaptureTime from, CaptureTime to) {
  // From 10 s 900,000,000 ns to 12 s 100,000,000 ns the seconds differ by 2, but the nanoseconds
  // fall short, so the result is 1. Times out of order give 0 instead of wrapping.
  if (to <= from) return 0;
  std::uint64_t seconds = to.seconds - from.seconds;
  if (to.nanoseconds < from.nanoseconds) --seconds;
  return seconds;
}

// Feeds backlog records to the worker stream. No value means that the audio ended or was
// interrupted and the stream is to be finished; an error means that the caller resets it.
std::optional<SessionError> run_audio_loop(SessionRun& run, WorkerSessionStream& stream, AudioCounters& counters) {
  DictationAudioBacklog& backlog = *run.start.backlog->backlog;
  const std::uint32_t auto_stop = run.start.options.auto_stop_seconds;
  Instant last_update = now(run.clock);
  for (;;) {
    BacklogRead read = read_backlog_record(backlog);
    if (std::holds_alternative<BacklogAudioComplete>(read)) return std::nullopt;
    if (const auto* stopped = std::get_if<BacklogStopped>(&read)) {
      if (std::holds_alternative<BacklogConsumed>(stopped->status)) return std::nullopt;
      return backlog_stopped(run, stopped->status);
    }
    if (std::holds_alternative<BacklogWaiting>(read)) {
      // Without a record the loop never reaches the check at its end, so a cancel must be noticed
      // here too.
      if (auto cancelled = cancel_check(run)) return cancelled;
      continue;
    }
    BacklogRecord& record = std::get<BacklogRecord>(read);

    // A sample rate of 0 is taken as 1 to avoid dividing by zero. 480 samples at 48,000 per second
    // make 10 ms.
    const double ms =
        1000.0 * static_cast<double>(record.samples.size()) / std::max<std::uint32_t>(record.sample_rate, 1);
    counters.consumed_ms += ms;
    if (record.level >= kMeterThreshold) {
      counters.loud_ms += ms;
      counters.last_loud = record.start;
    }
    counters.peak = std::max(counters.peak, record.level);

    // Must come before the push, or the start cue would reach the recognizer along with the
    // speech.
    if (run.start.capture.shared) silence_cue_frames(*run.start.capture.shared, record.samples);

    if (auto pushed = push_recognition_audio(stream, record.samples, record.sample_rate); !pushed) {
      return SessionError{.text = pushed.error().message, .stage = FailureStage::StreamFailed};
    }

    // An interruption is not treated as a failure: the session stops itself and goes on to finish
    // the stream with the audio pushed so far.
    if (stream.interrupted) {
      run.stop_itself();
      return std::nullopt;
    }

    // After a stop request the rest of the backlog is pushed without interim updates, so they do
    // not hold up the final text.
    if (now(run.clock) - last_update >= kInterimPeriod && !run.stop_requested()) {
      last_update = now(run.clock);
      auto interim = update_recognition_stream(stream);
      if (!interim) return SessionError{.text = interim.error().message, .stage = FailureStage::StreamFailed};
      if (auto cancelled = cancel_check(run)) return cancelled;
      if (*interim != counters.last_interim) {
        // Recorded at most once per session; if no interim had text, run_session_steps records it
        // from the finished text.
        if (!counters.first_result_recorded && !interim->empty()) {
          counters.first_result_recorded = true;
          record_recognition_event("capture-first-result", run.start.options.asr_model, own_pid(), run.start.session,
                                   run.since_start(), 0);
        }
        counters.last_interim = *interim;
        run.send(DictationInterim{.session = run.start.session, .text = *interim});
      }
    }

    // Silence is measured between capture times, so working through the backlog late does not
    // count as silence. Setting the flag makes this branch run once; the loop then continues until
    // the backlog ends, which keeps audio already captured. An auto_stop of 0 turns this off.
    if (auto_stop > 0 && !run.stop_requested() &&
        whole_seconds_between(counters.last_loud, record.start) >= auto_stop) {
      run.start.stop_requested->store(true, std::memory_order_release);
      run.stop_itself();
    }

    if (auto cancelled = cancel_check(run)) return cancelled;
  }
}

// Steps 1 to 12 of a session; the result record or why it ended.
std::expected<DictationResult, SessionError> run_session_steps(SessionRun& run) {
  DictationStart& start = run.start;
  const SessionOptions& options = start.options;
  const std::string& asr_model = options.asr_model;
  const std::uint64_t session = start.session;

  if (!run.cancelled()) apply_release_requests(run.context, run.cached, &asr_model);
  set_recognition_stage("loading");

  // A recognizer that is unusable or holds another model is released before admission, and the
  // empty cache then leads to a fresh load below.
  if (run.cached) {
    std::optional<ExitedWorker> exited;
    if (!recognizer_usable(*run.cached, exited)) {
      if (exited) {
        record_recognition_event("asr-worker-exited", run.cached->model_id, static_cast<std::uint32_t>(exited->pid),
                                 session, 0, exited->code);
      }
      release_cached(run.cached);
      run.worker_had_exited = true;
    } else if (run.cached->model_id != asr_model) {
      release_cached(run.cached);
    }
  }

  mark_model_in_use(InferenceSide::Speech);
  if (auto admitted = admit_local_inference(asr_model, "dictation"); !admitted) {
    const std::string& text = admitted.error().message;
    // The stage is chosen by how the message begins, so rewording that prefix would file memory
    // refusals under AdmissionRefused.
    return std::unexpected(SessionError{.text = text,
                                        .stage = text.starts_with("Memory unavailable:")
                                                     ? FailureStage::MemoryRefused
                                                     : FailureStage::AdmissionRefused});
  }
  // From here an early return may leave the job open, because run_session ends it after the steps.
  run.speech_job_open = true;

  const std::string& cleanup_model = options.cleanup_model;
  // Original mode, the local rules and the off setting need no model, and kDuzuvuViraModelId is
  // admitted only in Clean mode.
  if (options.cleanup_mode != CleanupMode::Original && cleanup_model != kLocalRulesModelId &&
      cleanup_model != cleanup::kModelOffId &&
      !(options.cleanup_mode != CleanupMode::Clean && cleanup_model == kDuzuvuViraModelId)) {
    // A refusal is no error here: the dictation goes on, and the hand-off finds prewarm_admitted
    // empty.
    if (begin_cleanup_inference(cleanup_model, "cleanup prewarm")) {
      run.prewarm_admitted = cleanup_model;
      if (cleanup::cleanup_needs_model_pass(cleanup_model, options.cleanup_mode)) {
        spawn_cleanup_server_prewarm(run.cleanup_prewarm, run.context.models_folder, cleanup_model);
      }
    }
  }

  if (!run.cached) {
    const std::atomic<bool>& cancel_flag = *start.cancel;
    auto loaded = load_recognizer(run.context.models_folder, asr_model, cancel_flag);
    if (!loaded) {
      // The admitted load produced no recognizer, so its reservation is cleared; the speech job
      // itself is ended by run_session.
      clear_speech_reservation();
      return std::unexpected(
          SessionError{.text = loaded.error().message,
                       .stage = run.worker_had_exited ? FailureStage::AfterWorkerExit : FailureStage::LoadFailed});
    }
    // The model's identifier is stored with the recognizer so that a later dictation can tell
    // whether it may reuse it.
    run.cached = CachedRecognizer{std::move(*loaded), asr_model};
    mark_speech_model_resident(asr_model);
  }

  if (auto cancelled = cancel_check(run)) return std::unexpected(*cancelled);
  auto begun = begin_recognition_stream(run.cached->recognizer, *start.cancel);
  if (!begun) return std::unexpected(SessionError{.text = begun.error().message, .stage = stream_stage(run)});
  WorkerSessionStream stream = std::move(*begun);
  // The stream is already open at this point, so returning early has to reset it first.
  if (!start.backlog || !start.backlog->backlog) {
    reset_recognition_stream(std::move(stream));
    return std::unexpected(SessionError{.text = "Audio backlog is unavailable.", .stage = FailureStage::StreamFailed});
  }

  AudioCounters counters;
  if (auto failed = run_audio_loop(run, stream, counters)) {
    reset_recognition_stream(std::move(stream));
    return std::unexpected(*failed);
  }

  const std::uint32_t pid = own_pid();
  record_recognition_event("audio-consumed-ms", asr_model, pid, session, 0,
                           static_cast<std::uint64_t>(counters.consumed_ms));
  record_recognition_event("audio-above-meter-threshold-ms", asr_model, pid, session, 0,
                           static_cast<std::uint64_t>(counters.loud_ms));
  // The peak is logged in whole millionths, so 0.25 becomes 250000.
  record_recognition_event("audio-peak-rms-ppm", asr_model, pid, session, 0,
                           static_cast<std::uint64_t>(static_cast<double>(counters.peak) * 1'000'000.0));
  record_recognition_event("backlog-released", asr_model, pid, session, run.since_start(),
                           start.backlog->backlog->peak_spooled_bytes.load());
  close_dictation_backlog(*start.backlog);
  // The capture's owner is joined before the outcome is described, so the summary comes from a
  // capture that has ended.
  if (start.capture.owner.joinable()) start.capture.owner.join();
  if (start.capture.shared) {
    record_capture_completion(asr_model, session, describe_microphone_stop_outcome(*start.capture.shared));
  }

  // Capture is over, so a last level of zero keeps a meter from standing at its final reading.
  run.send(DictationLevel{.session = session, .level = 0.0f});
  const Instant finish_began = now(run.clock);
  auto finished = finish_recognition_stream(std::move(stream));
  if (!finished) return std::unexpected(SessionError{.text = finished.error().message, .stage = stream_stage(run)});
  const std::uint64_t finish_ms = ms_between(finish_began, now(run.clock));
  record_recognition_event("finish-complete", asr_model, pid, session, finish_ms, 0);
  if (!counters.first_result_recorded && !finished->text.empty()) {
    record_recognition_event("capture-first-result", asr_model, pid, session, run.since_start(), 0);
  }
  // Audio that ended without a recorded stop time has no stop-to-result delay to log.
  if (auto stopped_at = lock(*start.stop.stop_requested_at); stopped_at && (*stopped_at)->has_value()) {
    record_recognition_event("stop-to-result", asr_model, pid, session, ms_between(***stopped_at, now(run.clock)), 0);
  }
  run.incomplete = finished->completeness == RecognitionCompleteness::Incomplete;

  // The last check before the hand-off; from then on the cancel flag travels with it.
  if (auto cancelled = cancel_check(run)) return std::unexpected(*cancelled);
  CleanupHandOff hand_off{.options = options,
                          .rewrite_model_folder = run.context.rewrite_model_folder,
                          .models_folder = run.context.models_folder,
                          .session = session,
                          .cancel = start.cancel,
                          .cleanup_stop = start.cleanup_stop,
                          .prewarm_admitted = run.prewarm_admitted,
                          .events = &run.context.events,
                          .cached = run.cached,
                          .finish_ms = finish_ms,
                          .clock = run.clock};
  // The pre-warm's text job and the speech job now belong to the hand-off, which ends them.
  run.prewarm_admitted.reset();
  run.speech_job_open = false;
  auto result = hand_off_to_cleanup(hand_off, *finished);
  if (!result) {
    // The hand-off's error carries its reason as a message, so a cancel is recognized by its exact
    // text.
    const bool was_cancel = result.error().message == kDictationCancelledText;
    return std::unexpected(
        SessionError{.text = result.error().message, .stage = FailureStage::Cleanup, .cancelled = was_cancel});
  }
  return std::move(*result);
}

// Wraps the steps with what must happen however they end: closing open jobs, stopping capture,
// deciding whether the recognizer is kept, reporting the outcome and releasing the session.
void run_session(DictationSessionContext& context, DictationStart& start, std::optional<CachedRecognizer>& cached,
                 std::thread& cleanup_prewarm) {
  SessionRun run{.context = context,
                 .start = start,
                 .cached = cached,
                 .cleanup_prewarm = cleanup_prewarm,
                 .clock = start.stop.clock};
  std::expected<DictationResult, SessionError> outcome;
  {
    // The callback refers to context and serves the steps only; the end of this block destroys
    // installed before the outcome is handled.
    RecognitionProgressRecord progress{
        .callback =
            [&context, session = start.session](const std::string& stage, std::uint64_t elapsed_ms) {
              (void)context.events.send(DictationPhase{.session = session, .stage = stage, .elapsed_ms = elapsed_ms});
            },
        .clock = start.stop.clock};
    ScopedRecognitionProgress installed(std::move(progress));
    outcome = run_session_steps(run);
  }
  // Jobs the session never handed over end here, so that the next dictation is admitted.
  if (run.prewarm_admitted) mark_inference_finished();
  if (run.speech_job_open) end_speech_job();
  // A cancel that arrives after the steps succeeded still wins, and the result is dropped unsent.
  const bool cancelled = (!outcome && outcome.error().cancelled) || run.cancelled();

  // Even after a good result, a worker whose process has ended is not kept for the next dictation.
  if (cached && worker_exited(*cached)) release_cached(cached);
  if (start.capture.shared && start.capture.stop_flag) mark_capture_stopped(run.capture_control(), start.capture.clock);
  // After anything but a complete result the next dictation loads a fresh recognizer, rather than
  // reusing a worker that may have stopped midway.
  if (cancelled || !outcome || run.incomplete) release_cached(cached);

  // The outcome is reported only while this session still holds the slot; if the slot was emptied
  // or taken by another session, it is dropped. The slot is cleared before the event is sent, both
  // under the lock, so a receiver that then takes the lock does not find the finished session
  // there.
  if (auto slot = lock(*context.session); slot) {
    if ((*slot)->has_value() && (**slot)->session == start.session) {
      (*slot)->reset();
      if (!cancelled) {
        if (!outcome) {
          record_recognition_event("dictation-failure", start.options.asr_model, own_pid(), start.session,
                                   run.since_start(), static_cast<std::uint64_t>(outcome.error().stage));
          run.send(DictationFailure{.session = start.session, .text = outcome.error().text});
        } else {
          run.send(DictationFinished{.session = start.session, .result = std::move(*outcome)});
        }
      }
    }
  }
  // Runs after the slot's lock is let go, and for cancelled sessions too.
  release_dictation_session(start);
}

// The flag is set under the mutex so that a waiter cannot test it, miss the change and then sleep
// through the notification.
void acknowledge_shutdown(DictationSessionContext& context) {
  {
    std::scoped_lock hold(context.shutdown_ack->mutex);
    context.shutdown_ack->acknowledged = true;
  }
  context.shutdown_ack->acknowledged_changed.notify_all();
}

}  // namespace

// Starts from the common event line, which carries the post-roll wait and frame count as its two
// numbers, and adds a capture object. The result is one line ending in a newline, or an empty
// string when the common line is empty or is not a JSON object.
std::string format_capture_completion_line(std::string_view model, std::uint32_t pid, std::uint64_t session,
                                           const CaptureStopSummary& summary) {
  const std::string line = format_recognition_event_json("capture-completion", model, pid, session,
                                                         summary.post_roll_wait_ms, summary.post_roll_frames);
  if (line.empty()) return {};
  // nlohmann's objects keep their keys sorted by bytes, which is the order the line needs.
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  // Parsing runs with exceptions off, so bad input yields a discarded value, which is not an
  // object and ends here.
  if (!value.is_object()) return {};
  nlohmann::json capture = nlohmann::json::object();
  capture["sample_rate"] = summary.sample_rate;
  capture["post_roll_frames"] = summary.post_roll_frames;
  capture["post_roll_ms"] = summary.post_roll_ms;
  capture["post_roll_wait_ms"] = summary.post_roll_wait_ms;
  capture["post_roll_reason"] = summary.post_roll_reason;
  // An unknown cue frame is written as null, so the key is still present in the line.
  capture["cue_start_frame"] = summary.cue_start_frame ? nlohmann::json(*summary.cue_start_frame) : nlohmann::json();
  capture["cue_end_frame"] = summary.cue_end_frame ? nlohmann::json(*summary.cue_end_frame) : nlohmann::json();
  capture["cue_suppressed_frames"] = summary.cue_suppressed_frames;
  value["capture"] = std::move(capture);
  return value.dump() + "\n";
}

// Owns the cached recognizer and the pre-warm thread for its whole run and works on one command at
// a time. Commands sent during a dictation wait in the queue until it ends.
void run_dictation_session(DictationSessionContext context) {
  std::optional<CachedRecognizer> cached;
  std::thread cleanup_prewarm;
  for (;;) {
    auto command = context.commands.recv_until(context.clock, now(context.clock) + kCommandWait);
    if (!command && command.error() == RecvUntilFailure::Timeout) {
      apply_release_requests(context, cached, nullptr);
      continue;
    }
    if (command) {
      if (auto* start = std::get_if<DictationStart>(&*command)) {
        run_session(context, *start, cached, cleanup_prewarm);
        continue;
      }
      if (auto* warm = std::get_if<DictationPrewarm>(&*command)) {
        prewarm(context, cached, warm->asr_model);
        continue;
      }
    }
    // Shutdown, or every sender has gone.
    drop_cached_recognizer(cached);
    // Commands still queued are discarded without being run. The model is released before the
    // acknowledgement, so whoever waits for that finds the release already done.
    while (context.commands.try_recv()) {}
    release_resident_speech_model();
    acknowledge_shutdown(context);
    // After the acknowledgement: the quit need not wait for a server start in progress here.
    if (cleanup_prewarm.joinable()) cleanup_prewarm.join();
    return;
  }
}

}  // namespace murmlet
