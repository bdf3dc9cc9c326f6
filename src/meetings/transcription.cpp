/*
 * Turns a meeting's saved audio into a stored transcript, and settles the record when a recording
 * ends. prepare_meeting_transcription checks the request, picks the model and tracks and begins
 * the operation; run_meeting_transcription then consumes that job, recognises locally or through
 * OpenRouter, and passes the outcome, good or bad, to apply_meeting_transcription. Both kinds of
 * recognition go through run_track_plan, which decides between the microphone and system pair and
 * the mixed track. The functions here that read or change a record take the store lock for
 * themselves, so the apply step fetches the record again instead of relying on what prepare saw.
 * One cancel flag, obtained when the operation begins, is shared by the recognition and the apply
 * step.
 */
#include "meetings/transcription.h"

#include <cmath>
#include <utility>

#include "ai/ai_settings.h"
#include "ai/openrouter_key.h"
#include "base/ai_cancel.h"
#include "base/text_utf8.h"
#include "meetings/cloud_transcription.h"
#include "meetings/library.h"
#include "meetings/meeting_operations.h"
#include "meetings/recording_outages.h"
#include "meetings/transcript_text.h"
#include "models/diarization_model.h"
#include "models/model_manager.h"
#include "platform/files.h"
#include "resources/model_admission.h"
#include "store/openrouter_model_id.h"
#include "store/settings.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters; an id of exactly 128 bytes still passes.
constexpr std::size_t kSpeechModelMaxBytes = 128;
constexpr std::string_view kMeetingCancelledText = "Meeting operation cancelled.";
constexpr std::string_view kNoAudioText = "The recording contains no audio.";
constexpr std::string_view kKeptTranscriptSuffix = "; previous transcript kept";

// The error_code overload keeps a file system error from throwing; an unreadable path simply
// counts as no track.
bool is_regular_track_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_incomplete(const RecognitionResult& result) {
  return result.completeness == RecognitionCompleteness::Incomplete;
}

// Applies to a caller's explicit choice, before it is compared with the OpenRouter choice. Empty,
// overlong and NUL-containing ids share one message.
Result<void> check_model_argument(std::string_view model) {
  if (model.empty() || model.size() > kSpeechModelMaxBytes || model.find('\0') != std::string_view::npos) {
    return fail("Choose an installed speech model.");
  }
  return ok();
}

// The store lock is held for this check alone and is released on return, so the path describes the
// meeting at that moment; run_track_plan later tests the separate files again for the same reason.
Result<fs::path> check_saved_audio(const MeetingLibraryContext& meetings, std::string_view id) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  const std::string& status = record.detail.status;
  if (status == meeting_status::kRecording || status == meeting_status::kFinalizing) {
    return fail("Wait for the recording to finish saving before using its audio.");
  }
  fs::path mixed = MURMLET_TRY(meeting_source_audio_path(meetings.store, record, MeetingTrack::Mixed));
  if (!is_regular_track_file(mixed)) return fail("This meeting has no saved audio for the selected source.");
  return mixed;
}

// None is a normal answer, not a failure: it sends the run to the mixed track. Both files must
// exist, since one side alone cannot stand for the meeting, and a meeting with source_media never
// uses a pair. A file system error during the existence test also gives none.
Result<std::optional<SeparateTrackPaths>> find_separate_tracks(const MeetingLibraryContext& meetings,
                                                               std::string_view id) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  const std::string& source = record.detail.source;
  if ((source != "both" && source != "legacy") || record.source_media) return std::nullopt;
  fs::path microphone = MURMLET_TRY(meeting_source_audio_path(meetings.store, record, MeetingTrack::Microphone));
  fs::path system = MURMLET_TRY(meeting_source_audio_path(meetings.store, record, MeetingTrack::System));
  std::error_code error;
  if (!fs::exists(microphone, error) || !fs::exists(system, error)) return std::nullopt;
  return SeparateTrackPaths{std::move(microphone), std::move(system)};
}

// Fails before the key is read when no valid model id is configured, so the user is told about the
// model first. The returned model id has no prefix; choose_model_id adds that for the record.
Result<CloudSpeechModel> load_cloud_speech_model(const DataStore& store) {
  AiSettings ai = MURMLET_TRY(load_ai_settings(store));
  if (!ai.speech_model || !is_openrouter_model_id(*ai.speech_model)) {
    return fail("Choose an OpenRouter speech model in Setup before transcribing.");
  }
  auto held = MURMLET_TRY(lock_data_store(store));
  std::string key = MURMLET_TRY(load_openrouter_key(store));
  return CloudSpeechModel{std::move(*ai.speech_model), std::move(key)};
}

// The first available choice wins: cloud model, the caller's argument, the meeting-specific
// setting, the general setting. A cloud run is stored with the OpenRouter prefix, which keeps its
// id distinct from a bare model id, while the request itself uses cloud->model without it.
std::string choose_model_id(const std::optional<CloudSpeechModel>& cloud, std::optional<std::string_view> model,
                            const Settings& settings) {
  if (cloud) return std::string(kOpenRouterModelPrefix) + cloud->model;
  if (model) return std::string(*model);
  if (!settings.meeting_asr_model.empty()) return settings.meeting_asr_model;
  return settings.asr_model;
}

// None means no labelling model for this run: a cloud run, labels switched off in the settings, or
// a diarization model whose state is anything but Installed. None of these stops the
// transcription.
std::optional<fs::path> choose_labelling_folder(bool cloud, const Settings& settings, const DataStore& store) {
  if (cloud || !settings.meeting_speaker_labels) return std::nullopt;
  fs::path folder = list_rewrite_model_dirs(store);
  if (diarization_model_state(folder, WaitForDigest::Yes) != InstallCheck::Installed) return std::nullopt;
  return folder;
}

// Dereferences the job's cancel flag, so a job must carry one, as those built by
// prepare_meeting_transcription do.
Result<void> check_cancel(const MeetingTranscriptionJob& job) { return ensure_not_cancelled(*job.cancel); }

SpeakerLabelContext labelling_context(const MeetingTranscriptionJob& job) {
  return SpeakerLabelContext{
      .models_folder = job.labelling_models_folder, .cancel = *job.cancel, .clock = job.labelling_clock};
}

// The single-track path, also used as the fallback of run_track_plan. Cancellation is tested on
// both sides of the recognition so that a cancelled run does not go on to speaker labelling.
Result<MergedTrackResults> transcribe_mixed_track(const MeetingTranscriptionJob& job,
                                                  const transcription_detail::RecogniseTrack& recognise) {
  MURMLET_TRY_VOID(check_cancel(job));
  RecognitionResult mixed = MURMLET_TRY(recognise(job.mixed_track));
  MURMLET_TRY_VOID(check_cancel(job));
  MURMLET_TRY_VOID(label_meeting_speakers(labelling_context(job), job.mixed_track, mixed, SpeakerLabelMode::SingleTrack,
                                          job.meetings.store));
  // Rendered after labelling because the paragraphs depend on the segments' speakers. Labels are
  // enabled here whatever the meeting's own setting is; apply_result_to_record renders again
  // without them when the meeting has labels off.
  std::string labeled = speaker_labeled_text(mixed, SpeakerLabels::Enabled);
  return MergedTrackResults{std::move(mixed), std::move(labeled)};
}

// ---- Apply ----------------------------------------------------------------------------------

Result<MeetingRecord> finish_with(const MeetingLibraryContext& meetings, std::string_view id,
                                  const MeetingCancelFlag& cancel, std::string message) {
  // The message travels as a failed outcome, so a run that ends early uses the same finishing step
  // as other meeting operations. The callers in this file reach this point without holding the
  // store lock.
  return finish_meeting_operation(meetings, id, cancel, fail(std::move(message)), ModelTextKind::Transcript);
}

// Checks each form of the text that may be stored: the guarded text, the raw text and the labelled
// rendering. Without an original_text, the guarded and raw texts are the same, so an overlong one
// is reported as "Guarded transcript".
Result<void> check_result_texts(const MergedTrackResults& outcome) {
  const RecognitionResult& result = outcome.result;
  MURMLET_TRY_VOID(check_text_limit(result.text, "Guarded transcript"));
  MURMLET_TRY_VOID(check_text_limit(result.original_text.value_or(result.text), "Raw transcript"));
  return check_text_limit(outcome.labeled_text, "Transcript");
}

// The suffix is appended to the id as text: "ab12" gives meetings/ab12.asr under the data root.
fs::path history_folder(const DataStore& store, std::string_view id) {
  return data_root(store) / "meetings" / (std::string(id) + ".asr");
}

// Writes the recognition into the history folder (0700, as every folder of the data folder);
// the new entry's file name.
Result<std::string> preserve_recognition(const DataStore& store, std::string_view id, const RecognitionResult& result,
                                         std::string_view model_id) {
  const fs::path folder = history_folder(store, id);
  // The path is confined to the data folder before anything is created there, because it is built
  // from a meeting id.
  MURMLET_TRY_VOID(confine_data_path(store, folder));
  if (auto made = platform::create_folders(folder, 0700); !made) {
    return fail("Cannot preserve raw recognition: " + platform::error_text(made.error()));
  }
  // `raw` is what the model said before any guarding. `guarded` is filled only when an
  // original_text exists, that is, when the two can differ; otherwise result.text is stored once,
  // as raw.
  MeetingRecognitionFile file{.completeness = result.completeness,
                              .created_at = utc_timestamp_now(),
                              .guarded = result.original_text ? std::optional<std::string>(result.text) : std::nullopt,
                              .model = std::string(model_id),
                              .raw = result.original_text.value_or(result.text),
                              .segments = result.segments,
                              .warnings = result.warnings};
  // A fresh random name per run leaves the entries of earlier recognitions in place.
  std::string name = new_random_id() + ".json";
  MURMLET_TRY_VOID(write_json_value_file(store, folder / name, meeting_recognition_file_to_json(file)));
  return name;
}

// With `kept` set, each reason tells the reader that the gap belongs to a newer attempt and not to
// the transcript shown: "x" becomes "x; previous transcript kept".
std::vector<AudioOutage> recognition_outages(const RecognitionResult& result, double duration, bool kept) {
  std::vector<AudioOutage> outages = recognition_outages_from_warnings(result.segments, result.warnings, duration);
  if (kept) {
    for (AudioOutage& outage : outages) outage.reason += kKeptTranscriptSuffix;
  }
  return outages;
}

// Removing the old recognition gaps first keeps repeated transcriptions from piling them up. Gaps
// of other kinds stay, in order, ahead of the new ones.
void replace_recognition_outages(MeetingDetail& detail, std::vector<AudioOutage> outages) {
  drop_recognition_outages(detail.audio_outages);
  for (AudioOutage& outage : outages) detail.audio_outages.push_back(std::move(outage));
}

// A failure inside the apply step's lock hold, stored as every finishing failure is.
Result<MeetingRecord> store_apply_failure(const MeetingLibraryContext& meetings, MeetingRecord& record, Error error) {
  MeetingDetail& detail = record.detail;
  // A meeting that still has a transcript keeps a status derived from its record; one without any
  // is marked failed.
  detail.status = is_unicode_blank(detail.transcript) ? std::string(meeting_status::kFailed)
                                                      : std::string(meeting_status_name(record));
  detail.error = first_characters(error.message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  // The caller receives the original error even though the record was written. If that write
  // itself fails, the write's error is returned instead.
  return std::unexpected(std::move(error));
}

// Changes the record in memory only; the caller holds the lock and writes it. Either the previous
// transcript is kept and just the recognition state is updated, or the new result replaces it. The
// fields after the branch are set in both cases.
void apply_result_to_record(MeetingRecord& record, const MergedTrackResults& outcome, std::string_view model_id,
                            const std::string& entry_name) {
  const RecognitionResult& result = outcome.result;
  MeetingDetail& detail = record.detail;
  const double duration = detail.duration_seconds;
  // Reduced repetition alone does not count as degraded. Such a result is Incomplete as
  // recognised, yet it may replace an existing transcript and is stored as Complete.
  const bool degraded = is_incomplete(result) && !incomplete_only_by_repetition(result.completeness, result.warnings);
  const bool stopped = recognition_stopped_early(result.completeness, result.warnings);
  const double stop_point = transcription_stop_point(result.segments, duration);

  if (degraded && !is_unicode_blank(detail.transcript)) {
    // The previous transcript is worth more than an incomplete one; the new recognition still
    // stays in the history folder.
    if (stopped) {
      // Model, speaker count and recognition_file are left alone in this branch, because they
      // describe the transcript that stays.
      detail.recognition_completeness = RecognitionCompleteness::Incomplete;
      detail.transcription_stopped_at_seconds = stop_point;
    } else {
      replace_recognition_outages(detail, recognition_outages(result, duration, true));
      detail.transcription_stopped_at_seconds.reset();
    }
  } else {
    detail.transcript =
        detail.speaker_labels ? outcome.labeled_text : speaker_labeled_text(result, SpeakerLabels::Disabled);
    detail.transcription_model = std::string(model_id);
    detail.speaker_count = static_cast<std::uint32_t>(count_numbered_speakers(result.segments));
    record.recognition_file = entry_name;
    // A cleaned transcript was made from the text being replaced, so a sound new result discards
    // it. A degraded result gets here only when the stored transcript is blank, and then leaves
    // it.
    if (!degraded) detail.cleaned_transcript.reset();
    replace_recognition_outages(detail, recognition_outages(result, duration, false));
    // Set once, from the first result that is not degraded; later transcriptions do not overwrite
    // it.
    if (!record.raw_transcript && !degraded) record.raw_transcript = result.original_text.value_or(result.text);
    detail.recognition_completeness =
        degraded ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete;
    if (stopped) {
      detail.transcription_stopped_at_seconds = stop_point;
    } else {
      detail.transcription_stopped_at_seconds.reset();
    }
  }

  // Warnings describe the latest attempt, even when the transcript shown is from an earlier one.
  detail.recognition_warnings = result.warnings;
  // Must follow the branch above, which decides the transcript. An incomplete result can leave it
  // blank, and then this is false.
  detail.has_transcript = !is_unicode_blank(detail.transcript);
  // Stopping early takes precedence over the derived status, also when a full earlier transcript
  // was kept.
  detail.status = stopped ? std::string(meeting_status::kInterrupted) : std::string(meeting_status_name(record));
  // Asks for a new automatic title, unless the user wrote the title or the result is too
  // incomplete to name the meeting by.
  if (!degraded && !record.title_user_edited) record.automatic_title_pending = true;
  if (stopped) {
    // The time is rounded down: a stop point of 125.7 seconds reads "2:05".
    detail.error =
        "Transcription stopped at " + format_timecode(stop_point) + ". Saved audio is available to transcribe again.";
  } else {
    detail.error.reset();
  }
}

// ---- The run --------------------------------------------------------------------------------

Result<MergedTrackResults> recognise_locally(MeetingTranscriptionJob& job, SpeechEngineSlots& slots) {
  // Unreadable settings do not end the run; it goes on with the resource settings already in
  // force.
  if (auto settings = load_settings(job.meetings.store)) apply_resource_settings(*settings);
  mark_model_in_use(InferenceSide::Speech);
  // A refusal returns directly because no speech job has been admitted yet. After this line
  // MURMLET_TRY must not be used, since its early return would skip end_speech_job.
  MURMLET_TRY_VOID(admit_local_inference(job.model_id, "meeting transcription"));
  // From here the admitted speech job is ended on every path.
  if (job.cancel->load(std::memory_order_seq_cst)) {
    end_speech_job();
    return fail(std::string(kMeetingCancelledText));
  }
  // The release has to be requested before it is waited for, and both come before recognition
  // starts. The wait takes the cancel flag, so a cancelled run need not sit it out.
  request_speech_model_release();
  if (auto released = wait_for_speech_model_release(*job.cancel); !released) {
    end_speech_job();
    return std::unexpected(std::move(released.error()));
  }
  // The flag is read once more because a cancellation may arrive as the wait succeeds. The outcome
  // is held as a Result, errors included, so that end_speech_job runs before it is returned.
  Result<MergedTrackResults> outcome = job.cancel->load(std::memory_order_seq_cst)
                                           ? Result<MergedTrackResults>(fail(std::string(kMeetingCancelledText)))
                                           : transcribe_meeting_locally(job, slots);
  end_speech_job();
  return outcome;
}

// Requires job.cloud to be set. It takes no local speech admission, and each track of the plan
// becomes a separate OpenRouter transcription.
Result<MergedTrackResults> recognise_in_the_cloud(const MeetingTranscriptionJob& job) {
  const CloudSpeechModel& cloud = *job.cloud;
  return transcription_detail::run_track_plan(job, [&](const fs::path& track) {
    return transcribe_meeting_track_with_openrouter(cloud.model, cloud.key, track, *job.cancel);
  });
}

}  // namespace

namespace transcription_detail {

// Uses the two separate tracks when both exist, both are audible and the results justify it;
// otherwise the mixed track is recognised. `recognise` may therefore run up to three times in one
// plan: microphone, system, then mixed.
Result<MergedTrackResults> run_track_plan(const MeetingTranscriptionJob& job, const RecogniseTrack& recognise) {
  MURMLET_TRY_VOID(check_cancel(job));
  // Tested again because the files may have gone since the job was prepared.
  const bool pair_present = job.separate_tracks && is_regular_track_file(job.separate_tracks->microphone) &&
                            is_regular_track_file(job.separate_tracks->system);
  if (!pair_present) return transcribe_mixed_track(job, recognise);
  const SeparateTrackPaths& tracks = *job.separate_tracks;
  // The tracks are tested one at a time, so a silent microphone spares the scan of the system
  // track. An error while scanning ends the run and is not taken for silence.
  const bool microphone_audible = MURMLET_TRY(wav_has_audible_audio(tracks.microphone, *job.cancel));
  if (!microphone_audible) return transcribe_mixed_track(job, recognise);
  const bool system_audible = MURMLET_TRY(wav_has_audible_audio(tracks.system, *job.cancel));
  if (!system_audible) return transcribe_mixed_track(job, recognise);

  // A microphone failure ends the whole run, whereas a system failure below is kept as a Result
  // and costs only that side.
  RecognitionResult microphone = MURMLET_TRY(recognise(tracks.microphone));
  MURMLET_TRY_VOID(check_cancel(job));
  Result<RecognitionResult> system = recognise(tracks.system);
  // Must come before the failure test: a cancelled system recognition would otherwise be stored as
  // a warning beside a microphone-only transcript.
  MURMLET_TRY_VOID(check_cancel(job));
  if (!system) {
    // The system side's error survives as a warning on the microphone result, which is merged with
    // an empty second side.
    microphone.warnings.push_back(std::move(system.error().message));
    return merge_track_results(std::move(microphone), RecognitionResult{});
  }
  // Two complete results with one blank side give no dialogue to merge, so the mixed track is
  // recognised instead: microphone "" and system "Hello", both complete, go to the mixed path. If
  // either is incomplete, the pair is kept even when a side is blank.
  const bool worth_two_tracks = is_incomplete(microphone) || is_incomplete(*system) ||
                                (!is_unicode_blank(microphone.text) && !is_unicode_blank(system->text));
  if (!worth_two_tracks) return transcribe_mixed_track(job, recognise);
  // Speakers are told apart on the system track only, where several participants can share one
  // recording, and this has to happen before the merge combines the segments.
  MURMLET_TRY_VOID(label_meeting_speakers(labelling_context(job), tracks.system, *system, SpeakerLabelMode::SystemSide,
                                          job.meetings.store));
  return merge_track_results(std::move(microphone), std::move(*system));
}

}  // namespace transcription_detail

// Every check that can refuse the request comes before begin_meeting_operation, so an unusable
// model or absent audio fails without starting an operation. The busy token is taken first and
// moves into the job, which covers the time until run_meeting_transcription ends.
Result<MeetingTranscriptionJob> prepare_meeting_transcription(const MeetingLibraryContext& meetings,
                                                              std::string_view id,
                                                              std::optional<std::string_view> model) {
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Meeting));
  if (model) MURMLET_TRY_VOID(check_model_argument(*model));
  fs::path mixed = MURMLET_TRY(check_saved_audio(meetings, id));
  std::optional<CloudSpeechModel> cloud;
  // An absent argument never equals the choice, so the cloud is used only when asked for
  // explicitly. The choice's own text never becomes the model id, because choose_model_id looks at
  // `cloud` first.
  if (model == kOpenRouterSpeechChoice) cloud = MURMLET_TRY(load_cloud_speech_model(meetings.store));
  // Unreadable settings fall back to the defaults, which then decide the model and the labelling.
  Settings settings = load_settings(meetings.store).value_or(default_settings());
  std::string model_id = choose_model_id(cloud, model, settings);
  std::optional<fs::path> labelling = choose_labelling_folder(cloud.has_value(), settings, meetings.store);
  std::optional<SeparateTrackPaths> separate = MURMLET_TRY(find_separate_tracks(meetings, id));
  BegunMeetingOperation begun = MURMLET_TRY(begin_meeting_operation(meetings, id, meeting_status::kTranscribing));
  return MeetingTranscriptionJob{
      .meetings = meetings,
      .meeting_id = std::string(id),
      .model_id = std::move(model_id),
      .cloud = std::move(cloud),
      .mixed_track = std::move(mixed),
      .separate_tracks = std::move(separate),
      .labelling_models_folder = std::move(labelling),
      .cancel = std::move(begun.cancel),
      .busy = std::move(busy),
      .engine_host = {.models_folder = data_root(meetings.store) / "models",
                      .publish_app_state = {},
                      .granite_launch = {}},
      .publish_app_state = {},
  };
}

// All tracks of one plan share the caller's slots, and the caller releases them afterwards.
Result<MergedTrackResults> transcribe_meeting_locally(const MeetingTranscriptionJob& job, SpeechEngineSlots& slots) {
  return transcription_detail::run_track_plan(
      job, [&](const fs::path& track) { return transcribe_wav_file(slots, track, job.model_id, *job.cancel); });
}

Result<MeetingRecord> run_meeting_transcription(MeetingTranscriptionJob job) {
  SpeechEngineSlots slots{.granite = std::nullopt, .recognizer = std::nullopt, .host = job.engine_host};
  // The engine host's own callback wins; the job's is used only when the host has none.
  if (!slots.host.publish_app_state) slots.host.publish_app_state = job.publish_app_state;
  // The run's own token, so that an update restart waits for the transcription to end.
  std::optional<BusyToken> second;
  // The lambda gives every early return one exit, so the releases below run however the work ends.
  Result<MeetingRecord> saved = [&]() -> Result<MeetingRecord> {
    Result<BusyToken> taken = begin_busy_work(BusyKind::Meeting);
    // A restart that became pending since prepare: the operation ends here rather than leaving
    // the meeting "transcribing" until the next start.
    if (!taken) return finish_with(job.meetings, job.meeting_id, job.cancel, taken.error().message);
    second.emplace(std::move(*taken));
    if (job.cloud) {
      // Failures are passed on as well: apply_meeting_transcription turns an error outcome into
      // the finished state of the meeting.
      return apply_meeting_transcription(job.meetings, job.meeting_id, job.cancel, recognise_in_the_cloud(job),
                                         job.model_id);
    }
    // Ends a run cancelled before it began without applying resource settings or asking for
    // admission. The cloud path needs no such test, as run_track_plan starts with one.
    if (job.cancel->load(std::memory_order_seq_cst)) {
      return finish_with(job.meetings, job.meeting_id, job.cancel, std::string(kMeetingCancelledText));
    }
    return apply_meeting_transcription(job.meetings, job.meeting_id, job.cancel, recognise_locally(job, slots),
                                       job.model_id);
  }();
  // The order matters: the engines are released while the run still counts as busy, then both
  // tokens go, and the state is published last so that it no longer shows this run's work.
  release_speech_engine_slots(slots);
  job.busy.reset();
  second.reset();
  if (job.publish_app_state) job.publish_app_state();
  return saved;
}

// Rejected outcomes finish before the lock is taken. From there to the return one lock hold covers
// fetching the record, writing the history entry and storing the record, so no other holder of the
// lock can change the meeting in between.
Result<MeetingRecord> apply_meeting_transcription(const MeetingLibraryContext& meetings, std::string_view id,
                                                  const MeetingCancelFlag& cancel, Result<MergedTrackResults> outcome,
                                                  std::string_view model_id) {
  if (!outcome) return finish_with(meetings, id, cancel, std::move(outcome.error().message));
  if (auto checked = check_result_texts(*outcome); !checked) {
    return finish_with(meetings, id, cancel, std::move(checked.error().message));
  }
  // Only a complete result is refused for being blank. An incomplete one goes on, so that its
  // warnings and stop point reach the record.
  if (!is_incomplete(outcome->result) && is_unicode_blank(outcome->labeled_text)) {
    return finish_with(meetings, id, cancel, "The model returned no text.");
  }

  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(take_current_operation_record(meetings, id, cancel, kMeetingCancelledText));

  // The history entry is written first because the record refers to it by name. If that fails, the
  // result is not applied and the previous transcript stays.
  Result<std::string> entry_name = preserve_recognition(meetings.store, id, outcome->result, model_id);
  if (!entry_name) return store_apply_failure(meetings, record, std::move(entry_name.error()));
  apply_result_to_record(record, *outcome, model_id, *entry_name);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return record;
}

// ---- Finished recordings --------------------------------------------------------------------

Result<MeetingRecord> store_recording_result(const MeetingLibraryContext& meetings, std::string_view id,
                                             std::vector<std::string> warnings,
                                             const std::optional<std::vector<RecordingIssue>>& source_outages,
                                             double recorded_duration) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  // Admits each recording once: the status set below is "ready", so a second call for the same
  // meeting is refused.
  if (detail.status != meeting_status::kRecording && detail.status != meeting_status::kFinalizing) {
    return fail("This meeting is no longer recording.");
  }
  // The caller's duration only proves that something was recorded; the length stored is the one
  // measured from the mixed file.
  if (!std::isfinite(recorded_duration) || recorded_duration <= 0) return fail(std::string(kNoAudioText));
  const MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(meetings.store, id));
  const double measured = MURMLET_TRY(inspect_meeting_wav(paths.mixed));
  // Written as a negated comparison so that NaN is refused too.
  if (!(measured > 0)) return fail(std::string(kNoAudioText));

  detail.status = std::string(meeting_status::kReady);
  detail.duration_seconds = measured;
  detail.has_audio = true;
  detail.error.reset();
  record.outages_recorded = true;
  std::vector<AudioOutage> from_warnings = outages_from_recording_warnings(warnings, measured);
  // An empty list is still a list and takes this branch; only an absent one leaves the gaps to the
  // warnings alone. Gaps kept from warnings are listed here but add nothing to missing_seconds,
  // which comes from the summary.
  if (source_outages) {
    SourceOutageSummary summary = summarize_source_outages(*source_outages, measured);
    for (AudioOutage& outage : keep_recording_warnings(std::move(from_warnings))) {
      summary.outages.push_back(std::move(outage));
    }
    detail.audio_outages = std::move(summary.outages);
    detail.missing_seconds = summary.missing_seconds;
  } else {
    double missing = 0;
    for (const AudioOutage& outage : from_warnings) missing += outage.end_seconds - outage.start_seconds;
    detail.audio_outages = std::move(from_warnings);
    // Gaps may overlap, so their sum can exceed the recording: 0 to 40 and 20 to 60 seconds add up
    // to 80, limited to 60 in a 60-second meeting.
    detail.missing_seconds = std::min(missing, measured);
  }
  detail.recording_warnings = std::move(warnings);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return record;
}

// Saves what was recorded before a failure. When the mixed file has a usable length, the meeting
// becomes ready with the failure as a warning; otherwise it is marked failed and the failure is
// returned. Call it without the store lock, since both routes take it themselves.
Result<MeetingRecord> finish_recorded_meeting(const MeetingLibraryContext& meetings, std::string_view id,
                                              std::string_view failure, std::vector<std::string> warnings) {
  const MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(meetings.store, id));
  const Result<double> measured = inspect_meeting_wav(paths.mixed);
  if (measured && std::isfinite(*measured) && *measured > 0) {
    warnings.push_back(std::string(kRecordingStoppedEarlyPrefix) + first_characters(failure, kMeetingErrorMaxChars));
    // No source gaps are passed, so the gaps and the missing time are worked out from the
    // warnings, including the one just added.
    return store_recording_result(meetings, id, std::move(warnings), std::nullopt, *measured);
  }
  // The failure is the answer even when the record could not be marked: the caller reports it.
  (void)mark_meeting_failed(meetings, id, failure);
  return fail(std::string(failure));
}

// Replaces whatever status the meeting had, without testing it, and shortens the message to the
// record's limit. Transcript, audio and duration fields stay as they were.
Result<MeetingRecord> mark_meeting_failed(const MeetingLibraryContext& meetings, std::string_view id,
                                          std::string_view message) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  record.detail.status = std::string(meeting_status::kFailed);
  record.detail.error = first_characters(message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return record;
}

}  // namespace murmlet
