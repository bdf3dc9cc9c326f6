// The meeting library commands, as both doors reach them.
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/command_table.h"
#include "features/meetings/meeting_cleanup.h"
#include "features/meetings/meeting_commands.h"
#include "features/meetings/meeting_notes.h"
#include "meeting_export/audio_export.h"
#include "meeting_export/export.h"
#include "meetings/library.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "meetings/transcription.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace {

// The only body here that runs on the calling thread. It loads one record and publishes nothing.
Result<MeetingDetail> get_meeting(const CommandContext& context, const std::string& id) {
  MeetingRecord record = MURMLET_TRY(load_meeting_record(context.runtime->meetings, id));
  return std::move(record.detail);
}

// Shared by all the rows that answer with one meeting, so a saved, joined or transcribed meeting
// reaches the client in the same JSON shape.
CommandOutput meeting_detail_output(const MeetingDetail& detail) {
  return record_output(write_meeting_detail_json(detail));
}

CommandOutput speaker_passages_output(const std::vector<SpeakerPassages>& speakers) {
  return record_output(write_speaker_passages_json(speakers));
}

// The state is put together from the runtime's sources at the time of this call, so a body has to
// call it after the library call whose change it should show.
void publish_meeting_change(const CommandContext& context) {
  publish_app_state(snapshot_sources(*context.runtime), context.events);
}

// Whether `id` is the meeting that is recording now, as the application state shows it.
Result<bool> is_recording_meeting(const CommandContext& context, std::string_view id) {
  // A snapshot that cannot be built is an error and not a "no". Delete and cancel therefore stop
  // when it is unknown whether the meeting is recording.
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(*context.runtime)));
  return snapshot.active_meeting_id == id;
}

Result<std::vector<MeetingSummary>> list_meetings_body(const CommandContext& context) {
  // Files that could not be listed do not fail the command: their messages come beside the rows,
  // and the rows are still returned.
  MeetingListing listing = MURMLET_TRY(list_meetings(context.runtime->meetings));
  // Told after the store lock is released: a file left out of the list is named on the page.
  for (std::string& message : listing.unlisted_messages) {
    // Each message is set and published by itself, one after another, and is moved out of the
    // listing; only the rows are used after this loop.
    set_app_message_and_publish(snapshot_sources(*context.runtime), context.events, std::move(message));
  }
  return std::move(listing.rows);
}

// A save that is refused returns before the publish. A cleaned transcript that was not sent is
// handed on as absent, which is not the same as an empty one.
Result<MeetingDetail> save_meeting_body(const CommandContext& context, const std::string& id, const std::string& title,
                                        const std::string& transcript, const std::string& notes,
                                        const std::optional<std::string>& cleaned_transcript) {
  MeetingDetail saved = MURMLET_TRY(
      save_meeting(context.runtime->meetings, id, MeetingEdit{title, transcript, notes, cleaned_transcript}));
  publish_meeting_change(context);
  return saved;
}

Result<void> delete_meeting_body(const CommandContext& context, const std::string& id) {
  // Asked before the library is called, so a meeting that is being recorded keeps its record and
  // audio.
  if (MURMLET_TRY(is_recording_meeting(context, id))) return fail("Stop this recording before deleting it.");
  // Kept in a variable instead of MURMLET_TRY, because the state has to be published after a
  // refusal too.
  Result<void> deleted = delete_meeting(context.runtime->meetings, id);
  // A delete refused because the operation is still stopping has already marked it cancelled.
  publish_meeting_change(context);
  return deleted;
}

// Gives the passages of each speaker and changes nothing on the page, so it publishes no state.
Result<std::vector<SpeakerPassages>> meeting_speakers_body(const CommandContext& context, const std::string& id) {
  return meeting_speakers(context.runtime->meetings, id);
}

// Publishes only after a successful rename; an error from the library goes straight to the caller.
Result<MeetingDetail> rename_meeting_speaker_body(const CommandContext& context, const std::string& id,
                                                  const std::string& from, const std::string& to) {
  MeetingDetail renamed = MURMLET_TRY(rename_meeting_speaker(context.runtime->meetings, id, from, to));
  publish_meeting_change(context);
  return renamed;
}

// `confirmed` is not judged here but passed to the library with the new setting. A socket client
// that leaves it out sends false, by the argument row at the end.
Result<MeetingDetail> set_meeting_speaker_labels_body(const CommandContext& context, const std::string& id,
                                                      bool enabled, bool confirmed) {
  MeetingDetail changed = MURMLET_TRY(set_meeting_speaker_labels(context.runtime->meetings, id, enabled, confirmed));
  publish_meeting_change(context);
  return changed;
}

Result<void> cancel_meeting_body(const CommandContext& context, const std::string& id) {
  // A recording has to be ended with the stop command; this one is for the work that follows it,
  // such as a transcription, a cleanup or a join.
  if (MURMLET_TRY(is_recording_meeting(context, id))) {
    return fail("Stop the recording before cancelling its processing.");
  }
  // An error from the library returns here without a publish, unlike in the delete above.
  MURMLET_TRY_VOID(cancel_meeting_operation(context.runtime->meetings, id));
  publish_meeting_change(context);
  return ok();
}

Result<MeetingDetail> clean_meeting_body(const CommandContext& context, const std::string& id) {
  // No publish is needed here, as the task publishes at its beginning and end. The options stay at
  // their default, which is the real cleanup engine.
  return clean_meeting_task(*context.runtime, context.events, id);
}

Result<MeetingDetail> generate_notes_body(const CommandContext& context, const std::string& id, NotesPreset preset,
                                          const std::string& instructions) {
  // The event sink goes along with the call, and nothing is published here before or after the
  // task.
  return generate_notes_task(*context.runtime, context.events, id, preset, instructions);
}

// A preset by its name, or an object whose one key names it with the value null.
auto notes_preset(std::string_view key) {
  // Has no fallback for either door, unlike the instructions that are sent beside it.
  return required(
      key, [](const json::Value& value) { return json::decode_word_variant<NotesPreset>(value, kNotesPresetNames); });
}

// An argument the front end must send and a socket client may leave out, for `fallback`: the
// notes' instructions (none), the speaker labels' confirmation (not confirmed) and a
// recording's source (both sides).
template <class Decode, class Value>
auto required_at_front_end(std::string_view key, Decode decode, Value fallback) {
  // Everything is captured by value because the lambda is kept in the command row after this
  // function has returned. `key` is only a view, so the text behind it must live as long as the
  // row; the string literals in the table do.
  return [key, decode, fallback](const CommandArguments& args) -> Result<Value> {
    if (args.door == CommandDoor::FrontEnd) return required_argument(args, key, decode);
    std::optional<Value> given = MURMLET_TRY(optional_argument(args, key, decode));
    // Only an absent argument gets the fallback. An error from the decoding has already been
    // returned on the line before, so a socket client that sends a wrong value is told so and does
    // not silently get the default.
    return given.value_or(fallback);
  };
}

// Prepare and the whole run in the command's one blocking task: the answer comes when the
// transcription has been applied or has failed.
Result<MeetingDetail> transcribe_meeting_body(const CommandContext& context, const std::string& id,
                                              const std::optional<std::string>& model) {
  // The model is passed as a view into `model`, which belongs to the caller and stays valid until
  // this function returns. Without a model the choice is left to the preparation.
  MeetingTranscriptionJob job = MURMLET_TRY(prepare_meeting_transcription(
      context.runtime->meetings, id, model ? std::optional<std::string_view>(*model) : std::nullopt));
  // The "transcribing" status is on the page while the tracks are recognised.
  publish_meeting_change(context);
  // Holds `context` by reference, which is sound only because the run below ends before this
  // function does. A job that outlived the call would need its own copy.
  job.publish_app_state = [&context] { publish_meeting_change(context); };
  // The job is moved in and cannot be used afterwards. What comes back is the stored record, whose
  // detail is the command's answer.
  MeetingRecord saved = MURMLET_TRY(run_meeting_transcription(std::move(job)));
  return std::move(saved.detail);
}

// The path, the format and the transcript version go to the export as they were sent, with no
// check here. A version left out is passed as absent, so the default is settled by the export.
Result<void> export_meeting_body(const CommandContext& context, const std::string& id, const std::string& path,
                                 const std::string& format, const std::optional<std::string>& transcript_version) {
  return run_meeting_export(context.runtime->meetings, id, path, format,
                            transcript_version ? std::optional<std::string_view>(*transcript_version) : std::nullopt);
}

// The copy counts as media work, so an update restart waits for it (and a restart under way
// refuses it).
Result<void> export_meeting_audio_body(const CommandContext& context, const std::string& id, const std::string& path) {
  // The token needs a name: it is held until the end of the function and so covers the whole copy.
  // An unnamed temporary would be given back before the copy began.
  BusyToken media_work = MURMLET_TRY(begin_busy_work(BusyKind::MediaSupport));
  MURMLET_TRY_VOID(export_meeting_audio_file(context.runtime->meetings, id, path));
  return ok();
}

// The socket lets a client leave the source out for both sides; the front end always names it.
auto recording_source(std::string_view key) {
  // The fallback comes from meeting_source_or_both with no source given, so the word for both
  // sides is not written a second time here.
  return required_at_front_end(key, json::decode_string, meeting_source_or_both(std::nullopt));
}

// A plain function that hands on the awaitable of start_meeting without co_await. Its own
// parameters are gone when it returns, before the awaitable runs, so title and source are moved
// in, and start_meeting must not keep references to `context`. The other bodies below that return
// an awaitable work the same way.
asio::awaitable<Result<MeetingDetail>> start_meeting_body(CommandContext context, std::optional<std::string> title,
                                                          std::string source) {
  return start_meeting(*context.app, context.runtime, std::move(title), std::move(source), meeting_recorder_jobs());
}

// Takes no id, so which recording is to be stopped is settled by stop_meeting from the runtime.
asio::awaitable<Result<MeetingDetail>> stop_meeting_body(CommandContext context) {
  return stop_meeting(*context.app, context.runtime, meeting_recorder_jobs());
}

asio::awaitable<Result<MeetingDetail>> screen_tab_meeting_body(CommandContext context) {
  return screen_tab_meeting(*context.app, context.runtime, meeting_recorder_jobs());
}

// The path is moved on as it was sent; it is not checked here.
asio::awaitable<Result<MeetingDetail>> import_media_body(CommandContext context, std::string path) {
  return import_media(*context.app, context.runtime, std::move(path), meeting_recorder_jobs());
}

// The order of `ids` is the order of the parts in the joined recording, so the list must be passed
// on unsorted and with any repeats, which the join itself refuses.
asio::awaitable<Result<MeetingDetail>> join_meetings_body(CommandContext context, std::vector<std::string> ids,
                                                          std::optional<std::string> title) {
  return join_meetings(*context.app, context.runtime, std::move(ids), std::move(title), meeting_recorder_jobs());
}

}  // namespace

// Each row ties a command name to the place it runs, the decoders of its arguments, its body and
// the writer of its answer. The decoders stand in the order of the body's parameters after the
// context. For rename_meeting_speaker that order is id, from, to, and swapping the last two would
// still compile, since both are strings, but would rename the wrong way round. Bodies that return
// an awaitable are registered as tasks, the others on the blocking pool, except get_meeting.
std::vector<CommandRow> meeting_command_rows() {
  // The front_end and socket numbers are set by hand and do not follow the order of the rows, so a
  // row can be moved without changing them. Within this table no number occurs twice for the same
  // door; a new row has to keep that. A change to a row's arguments also needs its socket_args
  // text changed, as that is a separate string.
  return {
      command_row<RunsOn::BlockingPool>("list_meetings", TakesRuntime::Yes, no_arguments(), list_meetings_body,
                                        list_output(write_meeting_summary_json), {.front_end = 83, .socket = 33}),
      command_row<RunsOn::CallingThread>("get_meeting", TakesRuntime::Yes, arguments(text("id")), get_meeting,
                                         meeting_detail_output, {.front_end = 84, .socket = 34, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>(
          "transcribe_meeting", TakesRuntime::Yes, arguments(text("id"), optional_text("model")),
          transcribe_meeting_body, meeting_detail_output, {.front_end = 89, .socket = 39, .socket_args = "id, model?"}),
      command_row<RunsOn::Task>("screen_tab_meeting", TakesRuntime::Yes, no_arguments(), screen_tab_meeting_body,
                                meeting_detail_output, {.front_end = 66, .socket = 16}),
      command_row<RunsOn::Task>("start_meeting", TakesRuntime::Yes,
                                arguments(optional_text("title"), recording_source("source")), start_meeting_body,
                                meeting_detail_output, {.front_end = 85, .socket = 35, .socket_args = "title, source"}),
      command_row<RunsOn::Task>("stop_meeting", TakesRuntime::Yes, no_arguments(), stop_meeting_body,
                                meeting_detail_output, {.front_end = 86, .socket = 36}),
      command_row<RunsOn::Task>("import_media", TakesRuntime::Yes, arguments(text("path")), import_media_body,
                                meeting_detail_output, {.front_end = 87, .socket = 37, .socket_args = "path"}),
      command_row<RunsOn::Task>("join_meetings", TakesRuntime::Yes, arguments(texts("ids"), optional_text("title")),
                                join_meetings_body, meeting_detail_output,
                                {.front_end = 88, .socket = 38, .socket_args = "ids, title?"}),
      command_row<RunsOn::BlockingPool>("cancel_meeting", TakesRuntime::Yes, arguments(text("id")), cancel_meeting_body,
                                        no_result, {.front_end = 92, .socket = 40, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>(
          "save_meeting", TakesRuntime::Yes,
          arguments(text("id"), text("title"), text("transcript"), text("notes"), optional_text("cleanedTranscript")),
          save_meeting_body, meeting_detail_output,
          {.front_end = 93, .socket = 41, .socket_args = "id, title, transcript, notes, cleanedTranscript?"}),
      command_row<RunsOn::BlockingPool>("delete_meeting", TakesRuntime::Yes, arguments(text("id")), delete_meeting_body,
                                        no_result, {.front_end = 94, .socket = 49, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>("meeting_speakers", TakesRuntime::Yes, arguments(text("id")),
                                        meeting_speakers_body, speaker_passages_output,
                                        {.front_end = 95, .socket = 44, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>("rename_meeting_speaker", TakesRuntime::Yes,
                                        arguments(text("id"), text("from"), text("to")), rename_meeting_speaker_body,
                                        meeting_detail_output,
                                        {.front_end = 96, .socket = 45, .socket_args = "id, from, to"}),
      command_row<RunsOn::BlockingPool>(
          "set_meeting_speaker_labels", TakesRuntime::Yes,
          arguments(text("id"), flag("enabled"), required_at_front_end("confirmed", json::decode_bool, false)),
          set_meeting_speaker_labels_body, meeting_detail_output,
          {.front_end = 97, .socket = 43, .socket_args = "id, enabled, confirmed"}),
      command_row<RunsOn::BlockingPool>("clean_meeting", TakesRuntime::Yes, arguments(text("id")), clean_meeting_body,
                                        meeting_detail_output, {.front_end = 90, .socket = 42, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>(
          "generate_notes", TakesRuntime::Yes,
          arguments(text("id"), notes_preset("preset"),
                    required_at_front_end("instructions", json::decode_string, std::string())),
          generate_notes_body, meeting_detail_output,
          {.front_end = 91, .socket = 46, .socket_args = "id, preset, instructions"}),
      command_row<RunsOn::BlockingPool>(
          "export_meeting", TakesRuntime::Yes,
          arguments(text("id"), text("path"), text("format"), optional_text("transcriptVersion")), export_meeting_body,
          no_result, {.front_end = 98, .socket = 47, .socket_args = "id, path, format, transcriptVersion?"}),
      command_row<RunsOn::BlockingPool>("export_meeting_audio", TakesRuntime::Yes, arguments(text("id"), text("path")),
                                        export_meeting_audio_body, no_result,
                                        {.front_end = 99, .socket = 48, .socket_args = "id, path"}),
  };
}

}  // namespace murmlet
