// The meeting library commands as the front end and the control socket reach them: what each
// door answers, what the commands refuse for the meeting that records, and the message a
// record left out of the list leaves.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "json/json.h"
#include "meeting_export/audio_export.h"
#include "meetings/library.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "resources/resource_state.h"
#include "support/fresh_resource_state.h"
#include "support/meeting_library.h"
#include "support/program_run.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// Fixture that sends a command through either of two routes: front_end() goes through
// dispatch_ipc_command with a reply callback, socket_answer() through dispatch_cli_request. Both
// reduce a failure to "error: " plus its message, so one expected string can be compared with
// either answer. Both act on the same `runtime`, so a record written by store() or changed through
// one route is what the other route finds.
struct MeetingCommands : testing::RuntimeFixture {
  CliApp socket{.managed_runtime = [this] { return runtime; },
                .events = shell::event_sink(shell.app()),
                .start_quit_task = {},
                .shell_app = shell.app()};

  // The front end's answer as its text, or "error: " and the text.
  std::string front_end(const std::string& command, json::Value args) {
    // The promise is shared because the reply can outlive this call: after a timeout the function
    // returns while an answer may still arrive, and the copy held by the callback keeps set_value
    // valid. The future is taken before dispatch, so a reply given during the dispatch itself is
    // not lost.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, std::move(args)};
    // Returning here keeps a command that nobody handles from waiting out the full bound, and the
    // text equals no answer a test expects.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // The wait is bounded so that a lost reply fails the comparison instead of hanging the run;
    // get() is reached only once the future is ready.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  // The socket's answer as compact text, or "error: " and the text.
  std::string socket_answer(const std::string& command, const json::Value& args) {
    // This route answers with a JSON value rather than text, so it is serialised here. An answer
    // that cannot be written becomes "unwritable", which keeps it apart from a refusal by the
    // command.
    Result<json::Value> answer = dispatch_cli_request(socket, command, args);
    return answer ? json::write_compact(*answer).value_or("unwritable") : "error: " + answer.error().message;
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test body carries
  // on after a write that failed and its later checks fail too.
  void store(const MeetingRecord& record) { ASSERT_TRUE(write_meeting_record(runtime->meetings, record)); }
  std::filesystem::path meetings_folder() const { return data_root(runtime->store) / "meetings"; }
  // Reads the record back from the library, so checks see what was stored and not merely what the
  // command answered. The record must exist and be readable, since value() is taken without a
  // test.
  MeetingDetail load(const std::string& id) { return load_meeting_record(runtime->meetings, id).value().detail; }
  std::vector<std::string> names_in_meetings() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(meetings_folder())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no guaranteed order, so the names are sorted before a comparison.
    // Nothing is filtered by extension: a stray audio file in the folder would show up as well.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MeetingCommands, TheListIsCompactInRecordOrderAtTheFrontEndAndSortedOnTheSocket) {
  // This meeting is written first but is expected last, so the list order cannot be the order of
  // writing: 2 March comes before 1 March, newest first.
  MeetingRecord older = testing::meeting_in_status("older", "ready");
  older.detail.created_at = "2026-03-01T09:00:00Z";
  store(older);
  store(testing::meeting_in_status("newer", "ready"));
  EXPECT_EQ(front_end("list_meetings", json::Value::object()),
            R"([{"id":"newer","title":"Weekly planning","createdAt":"2026-03-02T09:00:00Z","durationSeconds":0.0,)"
            R"("status":"ready","hasAudio":false,"hasTranscript":false},)"
            R"({"id":"older","title":"Weekly planning","createdAt":"2026-03-01T09:00:00Z","durationSeconds":0.0,)"
            R"("status":"ready","hasAudio":false,"hasTranscript":false}])");
  // The same rows in the same order, but with the keys inside each row in alphabetical order:
  // createdAt leads here, while id leads at the front end.
  EXPECT_EQ(socket_answer("list_meetings", json::Value::object()),
            R"([{"createdAt":"2026-03-02T09:00:00Z","durationSeconds":0.0,"hasAudio":false,"hasTranscript":false,)"
            R"("id":"newer","status":"ready","title":"Weekly planning"},)"
            R"({"createdAt":"2026-03-01T09:00:00Z","durationSeconds":0.0,"hasAudio":false,"hasTranscript":false,)"
            R"("id":"older","status":"ready","title":"Weekly planning"}])");

  // The numbers agree with each other: the outage runs from 1.5 to 3 seconds, which makes 1.5
  // missing seconds within a meeting of 4. The whole number 3 is answered as 3.0, because the
  // fields are written as floating point.
  MeetingRecord with_gap = testing::meeting_in_status("gap", "ready");
  with_gap.detail.duration_seconds = 4;
  with_gap.detail.audio_outages = {{"microphone", 1.5, 3, "The microphone was disconnected."}};
  with_gap.detail.missing_seconds = 1.5;
  store(with_gap);
  // The stored detail, each outage with its four keys, sorted on the socket.
  const std::string detail = socket_answer("get_meeting", {{"id", "gap"}});
  // Sorting puts audioOutages first, just ahead of audioPath, so the start of the text can be
  // compared. The comparison stops before the value of audioPath, which it leaves open.
  EXPECT_TRUE(detail.starts_with(R"({"audioOutages":[{"endSeconds":3.0,"reason":"The microphone was disconnected.",)"
                                 R"("source":"microphone","startSeconds":1.5}],"audioPath":)"))
      << detail;
  const std::string front_detail = front_end("get_meeting", {{"id", "gap"}});
  // Here the keys keep their own order, source before startSeconds, and the outages sit in the
  // middle of the detail next to missingSeconds, so the fragment is searched for instead of
  // matched at the start.
  EXPECT_NE(front_detail.find(R"("audioOutages":[{"source":"microphone","startSeconds":1.5,"endSeconds":3.0,)"
                              R"("reason":"The microphone was disconnected."}],"missingSeconds":1.5,)"),
            std::string::npos)
      << front_detail;
  MeetingRecord renamed = testing::meeting_in_status("labelled", "transcribed");
  renamed.detail.transcript = "[0:01] Speaker 1: Hello.\n[0:04] Speaker 2: Hi.";
  store(renamed);
  EXPECT_EQ(socket_answer("meeting_speakers", {{"id", "labelled"}}),
            R"([{"label":"Speaker 1","passages":1},{"label":"Speaker 2","passages":1}])");
  // The new name is given with a space on both sides and is stored trimmed, as "Ana:". Only the
  // label at 0:04 matches `from`, so the passage of Speaker 1 has to come through unchanged.
  const std::string answered =
      front_end("rename_meeting_speaker", {{"id", "labelled"}, {"from", "Speaker 2"}, {"to", " Ana "}});
  EXPECT_TRUE(answered.starts_with(R"({"recognitionCompleteness":"complete",)")) << answered;
  EXPECT_EQ(load("labelled").transcript, "[0:01] Speaker 1: Hello.\n[0:04] Ana: Hi.");
}

TEST_F(MeetingCommands, TheRecordingMeetingIsNeitherCancelledNorDeleted) {
  // The meeting is marked as recording in both places: by the status in its stored record and,
  // below, by its id as the active meeting in the application state.
  MeetingRecord recording = testing::meeting_in_status("live", "recording");
  store(recording);
  lock_app_state(runtime->app_state).value()->active_meeting_id = "live";
  // The file is compared byte for byte at the end, so a refused command that merely rewrote the
  // record with a new time or status would be noticed.
  const std::string before = testing::read_file(meetings_folder() / "live.json");
  // The braces are evaluated from left to right before the loop starts, so the socket asks after
  // the front end has already been refused and must get the same text.
  for (auto answer :
       {front_end("cancel_meeting", {{"id", "live"}}), socket_answer("cancel_meeting", {{"id", "live"}})}) {
    EXPECT_EQ(answer, "error: Stop the recording before cancelling its processing.");
  }
  for (auto answer :
       {front_end("delete_meeting", {{"id", "live"}}), socket_answer("delete_meeting", {{"id", "live"}})}) {
    EXPECT_EQ(answer, "error: Stop this recording before deleting it.");
  }
  EXPECT_EQ(testing::read_file(meetings_folder() / "live.json"), before);
}

TEST_F(MeetingCommands, CancelAndDeleteThroughTheDoors) {
  store(testing::meeting_in_status("m", "ready"));
  // Opening the operation by hand puts the meeting in the state of a running job without any
  // worker, so the test alone decides when that job ends. `begun->cancel` is the flag through
  // which the job is told to stop.
  auto begun = begin_meeting_operation(runtime->meetings, "m", "transcribing");
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  EXPECT_EQ(front_end("cancel_meeting", {{"id", "m"}}), "null");
  // Cancelling does two things at once: it raises the shared flag and stores the cancelled status
  // and notice. It does not wait for the operation to end, which is why the delete that follows is
  // still refused.
  EXPECT_TRUE(begun->cancel->load());
  MeetingDetail cancelled = load("m");
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.error, std::string(kOperationCancelledNotice));
  EXPECT_EQ(socket_answer("delete_meeting", {{"id", "m"}}),
            "error: The meeting is still stopping. Delete it again after the operation finishes.");
  // Closing the operation with the flag it was begun with is what makes the second delete
  // possible. The result handed in is a failure, so the call answers with a failure too, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(finish_meeting_operation(runtime->meetings, "m", begun->cancel, fail("Transcription cancelled."),
                                        ModelTextKind::Transcript));
  EXPECT_EQ(front_end("delete_meeting", {{"id", "m"}}), "null");
  EXPECT_FALSE(std::filesystem::exists(meetings_folder() / "m.json"));
}

TEST_F(MeetingCommands, ARecordLeftOutOfTheListIsNamedInTheMessageLineOnce) {
  store(testing::meeting_in_status("kept", "ready"));
  // The text breaks off after a key, so it cannot be parsed as JSON, while its file name still
  // makes it look like a record of the library.
  testing::write_file(meetings_folder() / "broken.json", "{\"schemaVersion\":");
  // The expected message is taken from the reader itself, so the test does not pin down the
  // parser's wording. It is read before stderr is captured, which keeps this extra read out of the
  // line count below.
  const std::string reader = read_meeting_record(runtime->store, "broken").error().message;
  ::testing::internal::CaptureStderr();
  const std::string first = front_end("list_meetings", json::Value::object());
  EXPECT_TRUE(first.starts_with(R"([{"id":"kept",)")) << first;
  EXPECT_EQ(lock_app_state(runtime->app_state).value()->error, std::string(kUnlistedMeetingPrefix) + reader);

  // The message is cleared so that a second telling would be visible: the socket's listing must
  // leave the field empty.
  lock_app_state(runtime->app_state).value()->error.reset();
  EXPECT_EQ(socket_answer("list_meetings", json::Value::object()).substr(0, 2), "[{");
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lock_app_state(runtime->app_state).value()->error, std::nullopt) << "told once per run";
  // The capture spans both listings, so one newline in total means the first wrote a single line
  // and the second wrote none.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
}

TEST_F(MeetingCommands, TranscribeAnswersThePreparesRefusalAtBothDoorsBeforeTheRecordChanges) {
  store(testing::meeting_in_status("m", "ready"));
  const std::string before = testing::read_file(meetings_folder() / "m.json");
  struct Case {
    json::Value args;
    std::string answer;
  };
  // An empty model name is refused as a choice, before the audio is looked at. A missing model and
  // a null one count as the same thing: both get past that check and end at the next one, because
  // this meeting has no saved audio.
  const Case cases[] = {
      {{{"id", "m"}, {"model", ""}}, "error: Choose an installed speech model."},
      {{{"id", "m"}}, "error: This meeting has no saved audio for the selected source."},
      {{{"id", "m"}, {"model", nullptr}}, "error: This meeting has no saved audio for the selected source."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write_compact(c.args).value_or(""));
    EXPECT_EQ(front_end("transcribe_meeting", c.args), c.answer);
    EXPECT_EQ(socket_answer("transcribe_meeting", c.args), c.answer);
    EXPECT_EQ(testing::read_file(meetings_folder() / "m.json"), before);
  }
}

}  // namespace
}  // namespace murmlet

namespace murmlet {
namespace {

TEST_F(MeetingCommands, CleanupAndNotesAreServedAtBothDoors) {
  MeetingRecord blank = testing::meeting_in_status("blank", "ready");
  store(blank);
  MeetingRecord spoken = testing::meeting_in_status("spoken", "transcribed");
  spoken.detail.transcript = "[0:01] You: so we we agreed\n\n[0:04] Other speakers: yes";
  spoken.detail.has_transcript = true;
  store(spoken);

  // Only the first pair spells out its type, which fixes the element type for the plain braces
  // after it. Both rounds share the stored records, so the socket cleans a meeting that the front
  // end has already cleaned and must still answer with a cleaned transcript.
  for (const auto& [door, answer] :
       {std::pair<const char*, std::function<std::string(const std::string&, json::Value)>>{
            "front end", [this](const std::string&c, json::Value a) { return front_end(c, std::move(a)); }},
        {"socket", [this](const std::string&c, json::Value a) { return socket_answer(c, a); }}}) {
    SCOPED_TRACE(door);
    EXPECT_EQ(answer("clean_meeting", {{"id", "blank"}}), "error: Transcribe this meeting before cleaning it.");
    // The preset may also be an object with the preset's name as its key. That this call gets as
    // far as the missing transcript shows the form was accepted.
    EXPECT_EQ(answer("generate_notes", {{"id", "blank"}, {"preset", {{"brief", nullptr}}}, {"instructions", ""}}),
              "error: Transcribe this meeting before generating notes.");
    // Preset names are case-sensitive: "Summary" is refused while "summary" is taken further down.
    // The refusal names the argument and lists formattedTranscript among the choices.
    const std::string refused =
        answer("generate_notes", {{"id", "blank"}, {"preset", "Summary"}, {"instructions", ""}});
    EXPECT_TRUE(refused.find("preset") != std::string::npos && refused.find("formattedTranscript") != std::string::npos)
        << refused;
    EXPECT_EQ(load("blank").status, "ready") << "a refused argument starts no job";

    const std::string cleaned = answer("clean_meeting", {{"id", "spoken"}});
    EXPECT_NE(cleaned.find("cleanedTranscript"), std::string::npos) << cleaned;
    EXPECT_TRUE(load("spoken").cleaned_transcript.value_or("").starts_with("[0:01] You: "));
  }
  // Only the socket lets the instructions be left out.
  const std::string missing = front_end("generate_notes", {{"id", "blank"}, {"preset", "summary"}});
  EXPECT_TRUE(missing.starts_with("error: ") && missing.find("`instructions`") != std::string::npos) << missing;
  EXPECT_EQ(socket_answer("generate_notes", {{"id", "blank"}, {"preset", "summary"}}),
            "error: Transcribe this meeting before generating notes.");
}

}  // namespace
}  // namespace murmlet

namespace murmlet {
namespace {

TEST_F(MeetingCommands, ExportsAnswerNullAndWriteNothingWhenTheyRefuse) {
  testing::FreshResourceState fresh;
  MeetingRecord spoken = testing::meeting_in_status("spoken", "transcribed");
  spoken.detail.transcript = "[0:01] You: the plan stands";
  spoken.detail.has_transcript = true;
  spoken.detail.has_audio = true;
  store(spoken);
  // A hundred seconds of the mixed track: over three megabytes.
  testing::MeetingLibraryFolder tracks;
  // The track has to carry the meeting's id as its file name in the meetings folder; the has_audio
  // flag set above only states that it exists. The size check below makes sure that the copies are
  // compared on a large file.
  tracks.write_track_file(meetings_folder() / "spoken.wav", 100);
  const std::string track = testing::read_file(meetings_folder() / "spoken.wav");
  ASSERT_GT(track.size(), 3'000'000U);
  testing::TempDir outside;

  EXPECT_EQ(front_end("export_meeting_audio", {{"id", "spoken"}, {"path", (outside / "front.wav").string()}}), "null");
  EXPECT_EQ(testing::read_file(outside / "front.wav"), track);
  EXPECT_EQ(socket_answer("export_meeting_audio", {{"id", "spoken"}, {"path", (outside / "socket.wav").string()}}),
            "null");
  EXPECT_EQ(testing::read_file(outside / "socket.wav"), track);
  EXPECT_EQ(socket_answer("export_meeting",
                          {{"id", "spoken"}, {"path", (outside / "notes.md").string()}, {"format", "markdown"}}),
            "null");
  EXPECT_NE(testing::read_file(outside / "notes.md").find("the plan stands"), std::string::npos);

  struct Case {
    std::string command;
    json::Value args;
    std::string answer;
  };
  // The first case has a valid format but no cleaned transcript to export; the second has an
  // unknown format. Both name cleaned.pdf, so one check afterwards covers both. The third aims
  // inside the library's own folder, and its expected text comes from check_export_destination.
  const Case refusals[] = {
      {"export_meeting",
       {{"id", "spoken"},
        {"path", (outside / "cleaned.pdf").string()},
        {"format", "pdf"},
        {"transcriptVersion", "cleaned"}},
       "error: Clean this meeting before exporting its cleaned transcript."},
      {"export_meeting",
       {{"id", "spoken"}, {"path", (outside / "cleaned.pdf").string()}, {"format", "odt"}},
       "error: Choose text, markdown, html, or pdf export."},
      {"export_meeting_audio",
       {{"id", "spoken"}, {"path", (meetings_folder() / "copy.wav").string()}},
       "error: " + check_export_destination(runtime->store, meetings_folder() / "copy.wav").error().message},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.command + " " + json::write_compact(c.args).value_or(""));
    EXPECT_EQ(front_end(c.command, c.args), c.answer);
    EXPECT_EQ(socket_answer(c.command, c.args), c.answer);
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "cleaned.pdf"));
  EXPECT_FALSE(std::filesystem::exists(meetings_folder() / "copy.wav"));

  // The audio copy is media work: an update restart under way refuses it before anything is
  // written.
  lock_resource_state().value()->restarting_for_update = true;
  // The same export to the same folder succeeded above, so only the restart flag can account for
  // this refusal.
  EXPECT_EQ(front_end("export_meeting_audio", {{"id", "spoken"}, {"path", (outside / "late.wav").string()}}),
            "error: Murmlet is restarting to install an update.");
  EXPECT_FALSE(std::filesystem::exists(outside / "late.wav"));
}

TEST_F(MeetingCommands, ARunningOperationRefusesTheNextOneWhileExportsRunAlongside) {
  MeetingRecord spoken = testing::meeting_in_status("spoken", "transcribed");
  spoken.detail.transcript = "[0:01] You: so we we agreed";
  spoken.detail.has_transcript = true;
  spoken.detail.has_audio = true;
  store(spoken);
  testing::MeetingLibraryFolder tracks;
  // The track gives transcription its audio. Without it transcribe_meeting could be refused for
  // missing audio, and the loop would not show that the running operation is the reason.
  tracks.write_track_file(meetings_folder() / "spoken.wav", 2);
  // The first cleanup, still running.
  auto first = begin_meeting_operation(runtime->meetings, "spoken", meeting_status::kProcessingNotes);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Each command is otherwise acceptable for this meeting, which has both a transcript and a
  // track, so the six refusals come from the one operation held open above.
  for (const auto& [command, args] :
       {std::pair<std::string, json::Value>{"clean_meeting", {{"id", "spoken"}}},
        {"generate_notes", {{"id", "spoken"}, {"preset", "summary"}, {"instructions", ""}}},
        {"transcribe_meeting", {{"id", "spoken"}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(front_end(command, args), "error: This meeting already has an active operation.");
    EXPECT_EQ(socket_answer(command, args), "error: This meeting already has an active operation.");
  }
  EXPECT_FALSE(first->cancel->load()) << "the first goes on";
  testing::TempDir outside;
  // Exporting needs no operation of its own, so it succeeds while `first` is still open and writes
  // the transcript as stored, with the repeated "we we".
  EXPECT_EQ(front_end("export_meeting", {{"id", "spoken"}, {"path", (outside / "m.txt").string()}, {"format", "text"}}),
            "null");
  EXPECT_NE(testing::read_file(outside / "m.txt").find("so we we agreed"), std::string::npos);
}

TEST_F(MeetingCommands, AFileMadeByFfmpegIsImportedThroughEitherDoorAsAReadyMeeting) {
  testing::FreshResourceState fresh;
  // Debian's ffmpeg both makes the file and converts it.
  testing::ScopedEnv system_ffmpeg{"MURMLET_FFMPEG", nullptr};
  testing::TempDir media;
  const std::filesystem::path call = media / "Call with Ana.m4a";
  // Two seconds of a tone in stereo AAC, so the import has a compressed file to convert. The
  // leading "ffmpeg" in the list is the program's own name as its first argument. The spaces in
  // the file name matter as well: the title is expected to be that name without its extension.
  testing::ProgramRun made = testing::run_program(
      "/usr/bin/ffmpeg", {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=2:sample_rate=44100", "-ac", "2", "-c:a", "aac", call.native()});
  ASSERT_EQ(made.exit_status, 0) << made.standard_error;

  // Both rounds import the same file, so the first import must leave the source where it was.
  for (const auto& [door, answer] :
       {std::pair<const char*, std::function<std::string(const std::string&, json::Value)>>{
            "front end", [this](const std::string&c, json::Value a) { return front_end(c, std::move(a)); }},
        {"socket", [this](const std::string&c, json::Value a) { return socket_answer(c, a); }}}) {
    SCOPED_TRACE(door);
    const std::string imported = answer("import_media", {{"path", call.native()}});
    auto detail = json::parse_document(imported, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(detail.has_value() && detail->is_object()) << imported;
    EXPECT_EQ((*detail)["status"], "ready");
    EXPECT_EQ((*detail)["title"], "Call with Ana");
    // AAC stores whole frames of 1024 samples, about 0.023 seconds at 44100 Hz, so the decoded
    // length can miss 2.0 slightly; the tolerance covers two frames.
    EXPECT_NEAR((*detail)["durationSeconds"].get<double>(), 2.0, 0.05);
    const std::string id = (*detail)["id"].get<std::string>();
    EXPECT_EQ(load(id).status, "ready");
    EXPECT_TRUE(std::filesystem::exists(meetings_folder() / (id + ".wav")));
  }
  // Only the prefix is compared, which leaves the wording of the failure open.
  EXPECT_EQ(front_end("import_media", {{"path", (media / "missing.m4a").native()}}).substr(0, 7), "error: ");
}

TEST_F(MeetingCommands, AJoinOfFewerThanTwoOrMoreThanThirtyTwoMeetingsIsRefusedAtBothDoors) {
  store(testing::meeting_in_status("only", "ready"));
  json::Value many = json::Value::array();
  // The ids run from m0 to m32, which makes 33, one over the limit. None of them has a record, so
  // the expected refusal shows that the count is checked before the meetings are looked up.
  for (int n = 0; n < 33; ++n) many.push_back("m" + std::to_string(n));
  const std::string refusal =
      "error: Choose 2\u2013"
      "32 meetings to join.";
  for (const json::Value& ids : {json::Value::array({"only"}), many}) {
    SCOPED_TRACE(ids.size());
    EXPECT_EQ(front_end("join_meetings", {{"ids", ids}, {"title", "Both halves"}}), refusal);
    // The socket is asked without a title and still gets as far as the count, so the title may be
    // left out there.
    EXPECT_EQ(socket_answer("join_meetings", {{"ids", ids}}), refusal);
  }
  // A bare string where a list belongs fails while the arguments are read, so the answer names
  // `ids` instead of speaking of the number of meetings.
  const std::string wrong = socket_answer("join_meetings", {{"ids", "only"}});
  EXPECT_TRUE(wrong.starts_with("error: Argument `ids`: ")) << wrong;
  EXPECT_EQ(names_in_meetings(), std::vector<std::string>{"only.json"}) << "nothing was joined";
}

TEST_F(MeetingCommands, TheSocketStartsBothSidesWhenTheSourceIsLeftOutAndTheFrontEndMustNameIt) {
  // The reminder acknowledged for the microphone alone: a start for both sides is refused by the
  // recorder before anything is recorded.
  {
    // The lock is held only inside this block. The commands below need the same state, so keeping
    // it any longer would make them wait for this test.
    auto state = lock_app_state(runtime->app_state);
    ASSERT_TRUE(state.has_value());
    (*state)->settings.meeting_consent_acknowledged = true;
    (*state)->settings.meeting_source = "microphone";
  }
  const std::string changed = "error: Meeting audio source changed. Review Record from before starting.";
  // Without a source the socket asks for "both", which differs from the stored "microphone". The
  // answer is therefore the same as for the explicit "both" on the next line.
  EXPECT_EQ(socket_answer("start_meeting", json::Value::object()), changed);
  EXPECT_EQ(socket_answer("start_meeting", {{"title", "Planning"}, {"source", "both"}}), changed);
  // The front end fails on the missing key before the recorder is asked, so this text is about the
  // arguments and not about the changed source.
  EXPECT_EQ(front_end("start_meeting", {{"title", "Planning"}}),
            "error: invalid args `source` for command `start_meeting`: command start_meeting missing required key "
            "source");
  EXPECT_EQ(names_in_meetings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace murmlet
