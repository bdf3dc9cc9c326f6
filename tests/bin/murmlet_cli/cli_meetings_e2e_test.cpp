// murmlet-cli's meeting and dictation commands run as a program against a fake control socket
// under a temporary HOME: the request lines each command line sends, and what it prints.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/murmlet_cli/fake_cli_server.h"
#include "json/json.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::error_reply;
using testing::FakeCliServer;
using testing::ok_reply;
using testing::ProgramRun;
using testing::TempDir;

// Closes each expected usage error, the dictation ones included. Errors that carry this footer
// come with exit status 2 in the cases below; errors without it come with 1.
const std::string kMeetingsUsageFooter = "Run `murmlet-cli help` for usage.\n";

// Three meetings, the most recently started first; two IDs share the prefix "3f".
const std::string kLatestId = "9b0e5c7d1a2f4e3b8c6d0a9f1e2b3c4d";
// Thirty-two hexadecimal digits make a full ID, which the tool sends as it stands. Anything
// shorter is a prefix that costs a list_meetings request first.
const std::string kFirstId = "3f1c2b7e9a0d4c5b8e6f7a1b2c3d4e5f";
// Differs from kFirstId at the third character, so "3f" is ambiguous while "3f1" and "3f8" each
// pick out one meeting.
const std::string kSecondId = "3f88aa00bb11cc22dd33ee44ff556677";

// Row order matters here: `latest` takes the first row and never compares dates, which these rows
// do not even have. The three IDs must be defined above this value, because globals in one source
// file are initialised from top to bottom.
const json::Value kList = json::Value::array({{{"id", kLatestId}, {"title", "Standup"}},
                                              {{"id", kFirstId}, {"title", "Planning"}},
                                              {{"id", kSecondId}, {"title", "Retro"}}});

// The full record as the application would answer it. Only the ID varies, so the title, status and
// texts are the same whichever meeting a case asks for; brief_text must be kept in step with the
// values here.
json::Value meeting_record(const std::string& id) {
  return {{"id", id},
          {"title", "Standup"},
          {"status", "transcribed"},
          {"createdAt", "2026-12-01T09:30:00Z"},
          {"durationSeconds", 61.5},
          {"source", "both"},
          {"transcriptionModel", "qwen3-asr-0.6b"},
          {"speakerLabels", true},
          {"speakerCount", 2},
          // Eleven characters in thirteen bytes: the brief counts characters.
          {"transcript", "H\u00e9llo w\u00f6rld"},
          {"cleanedTranscript", "Hello world."},
          {"notes", "- ship it\n"},
          {"recognitionCompleteness", "complete"},
          {"recordingWarnings", json::Value::array()},
          {"recognitionWarnings", json::Value::array({"gap"})},
          {"error", nullptr},
          {"audioPath", "/data/meetings/a.wav"}};
}

// The brief of meeting_record(id), as the tool prints it.
std::string brief_text(const std::string& id, std::size_t notes_chars = 10) {
  // The text is spelled out by hand instead of being derived from the record, so it pins key
  // order, indentation and the final newline. The brief leaves out audioPath and cleanedTranscript
  // and replaces the transcript and notes with their lengths: "- ship it\n" counts 10 with its
  // newline. "new notes\n" is also 10 characters long, which is why the default still fits the
  // saved record in the set-notes case.
  return R"({
  "createdAt": "2026-12-01T09:30:00Z",
  "durationSeconds": 61.5,
  "error": null,
  "id": ")" +
         id + R"(",
  "notesChars": )" +
         std::to_string(notes_chars) + R"(,
  "recognitionCompleteness": "complete",
  "recognitionWarnings": [
    "gap"
  ],
  "recordingWarnings": [],
  "source": "both",
  "speakerCount": 2,
  "speakerLabels": true,
  "status": "transcribed",
  "title": "Standup",
  "transcriptChars": 11,
  "transcriptionModel": "qwen3-asr-0.6b"
}
)";
}

// The writer's result is dereferenced without a check, so pass only values that can be written as
// JSON. The added newline is the one the tool prints after a document.
std::string pretty(const json::Value& value) { return *json::write_pretty(value) + "\n"; }

// One request line the server is expected to receive, in the parts that vary between commands.
struct Request {
  std::string command;
  json::Value args;
  // Stays false for look-ups and ordinary commands, so a case names it only when `--detach` has to
  // reach the application.
  bool detach = false;
};

// Builds the line as text because the server's log is compared as text: member order and the lack
// of spaces are part of the expectation. kListRequest becomes
// {"version":1,"command":"list_meetings","args":{},"detach":false} plus a newline. The command
// name is inserted without escaping, so it has to be a plain word.
std::string sent_line(const Request& request) {
  return "{\"version\":1,\"command\":\"" + request.command + "\",\"args\":" + request.args.dump() +
         ",\"detach\":" + (request.detach ? "true" : "false") + "}\n";
}

// Serves both as the request of `meetings list` and as the look-up that comes before any command
// given a prefix or `latest`.
const Request kListRequest{"list_meetings", json::Value::object()};

// Takes the ID as it should appear on the wire, which for a full ID is exactly what was typed,
// letter case included.
Request get_request(const std::string& id) { return {"get_meeting", {{"id", id}}}; }

// The whole standard error text of a command line that is refused for its form; cases using it
// also expect empty standard output and exit status 2.
std::string usage_failure(const std::string& message) { return "error: " + message + "\n" + kMeetingsUsageFooter; }

// Joins without normalising, so "../talk.m4a" seen from /w becomes "/w/../talk.m4a", as the tool
// is expected to send it. The result only matches if the program runs in the test's own working
// folder.
std::string in_current_folder(const std::string& name) { return (fs::current_path() / name).string(); }

// The folders one or more runs share. Keeping home and data apart means the files a test writes
// for standard input never land beside the socket.
struct MeetingsSandbox {
  TempDir home;
  TempDir data;

  // Has to be the place where the program looks for its socket when HOME is the temporary home; if
  // the two differ, no request reaches the fake server.
  fs::path socket_path() const { return home.path() / "Library" / "Application Support" / "Murmlet" / "cli.sock"; }

  // Runs the program once with the given words after its own name. The words are taken by value
  // because the program name is inserted in front, which must not change the caller's list.
  ProgramRun run(std::vector<std::string> arguments, const std::optional<std::string>& standard_input) const {
    // Without given input the program reads end of file at once, so it can never wait on the
    // terminal of whoever runs the tests.
    fs::path input = "/dev/null";
    if (standard_input) {
      input = data.path() / "stdin";
      // The stream is a temporary that is closed at the end of this statement, so the bytes are on
      // disk before the program opens the file. Binary mode keeps them exactly as given, including
      // invalid UTF-8.
      std::ofstream(input, std::ios::binary) << *standard_input;
    }
    // The first argument is the program's own name by convention; the words under test start at
    // the second.
    arguments.insert(arguments.begin(), MURMLET_CLI_BINARY);
    // HOME is what leads the program to the fake socket instead of a real one. The two display
    // variables are empty so that no graphical session is named.
    return testing::run_program(MURMLET_CLI_BINARY, arguments,
                                {{"HOME", home.path().string()},
                                 {"MURMLET_DATA_DIR", data.path().string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}},
                                input);
  }
};

// One command line with everything it should cause. Cases are written as positional initialisers,
// so the order of these members is part of every case: adding or moving one in the middle shifts
// the values of the cases below. Members left off the end keep their defaults, which describe a
// silent success.
struct CliCase {
  std::string name;
  std::vector<std::string> arguments;
  // An entry does not mean the command will be sent. Several cases offer a list_meetings answer
  // while expecting no requests, so that a look-up made too early would succeed and show up as an
  // extra request.
  std::map<std::string, json::Value> results;  // by command; others get the unknown-command error
  // The complete log in sending order; empty means the program must fail before it sends anything.
  std::vector<Request> requests;
  std::string standard_output;
  std::string standard_error;
  // In the cases here 0 is success, 1 is a failure while carrying out the command, and 2 is a
  // command line that is refused for its form.
  int exit_status = 0;
  // Last because few cases need it. A case that sets it has to spell out standard_error and
  // exit_status as well, even when they are "" and 0.
  std::optional<std::string> standard_input;
};

// Runs each case on its own and checks output, errors, exit status and the request log. The checks
// are EXPECT, so one mismatch neither hides the others nor stops the remaining cases.
void run_cases(const std::vector<CliCase>& cases) {
  for (const CliCase& c : cases) {
    // Adds the case name to every failure below, which would otherwise show only a line in this
    // shared loop.
    SCOPED_TRACE(c.name);
    // A new sandbox for each case gives it its own socket and data folder, so nothing carries over
    // and the log holds the requests of a single run.
    MeetingsSandbox sandbox;
    std::map<std::string, std::string> replies;
    // Wraps each result as a success reply. A command that is missing here is answered with the
    // unknown-command error, and that is how the cases with empty results test an application
    // error.
    for (const auto& [command, result] : c.results) replies[command] = ok_reply(result);
    // Created before the run so that the program finds its socket. Being declared after the
    // sandbox, it is also destroyed before it, while the home folder is still there.
    FakeCliServer server(sandbox.socket_path(), replies);
    ProgramRun run = sandbox.run(c.arguments, c.standard_input);
    EXPECT_EQ(run.standard_output, c.standard_output);
    EXPECT_EQ(run.standard_error, c.standard_error);
    EXPECT_EQ(run.exit_status, c.exit_status);
    std::vector<std::string> expected;
    for (const Request& request : c.requests) expected.push_back(sent_line(request));
    // Comparing whole lists catches a missing, extra or reordered request as well as a wrong one.
    EXPECT_EQ(server.requests(), expected);
  }
}

// Covers how a word becomes a meeting ID and what the reading commands print. The fake server
// answers by command name alone, so the printed record often carries kLatestId whatever was asked
// for; the proof that the right meeting was chosen is the ID in the get_meeting request.
TEST(CliMeetings, ResolvesMeetingIdsAndPrintsTheRecordTheirViewsAndTexts) {
  const json::Value record = meeting_record(kLatestId);
  // Lacks its texts in two different ways, with cleanedTranscript absent and notes null. Both must
  // print as an empty line and not as an error or the word null.
  json::Value bare = meeting_record(kFirstId);
  bare.erase("cleanedTranscript");
  bare["notes"] = nullptr;
  const json::Value with_list = kList;
  // An ID is resolved in one of three ways. `latest` takes the first row, and an empty array or a
  // non-array answer both count as no meetings. Thirty-two hexadecimal digits, in either case, go
  // straight to the command with no list request. Anything else is a prefix compared byte by byte:
  // "3f8" finds kSecondId, "3f" stops with two matches, and "3F" finds none because the listed IDs
  // are lower case. If resolving fails, the command itself is never sent.
  run_cases({
      {"meetings alone lists", {"meetings"}, {{"list_meetings", kList}}, {kListRequest}, pretty(kList)},
      {"meeting list lists", {"meeting", "list"}, {{"list_meetings", kList}}, {kListRequest}, pretty(kList)},
      {"list with detach",
       {"meetings", "list", "--detach"},
       {{"list_meetings", kList}},
       {{"list_meetings", json::Value::object(), true}},
       pretty(kList)},
      {"latest on an empty library",
       {"meetings", "show", "latest"},
       {{"list_meetings", json::Value::array()}},
       {kListRequest},
       "",
       "error: There are no meetings yet.\n",
       1},
      {"latest when the list is no array",
       {"meetings", "show", "latest"},
       {{"list_meetings", {{"rows", kList}}}},
       {kListRequest},
       "",
       "error: There are no meetings yet.\n",
       1},
      {"latest is the first row",
       {"meetings", "show", "latest"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {kListRequest, get_request(kLatestId)},
       pretty(record)},
      {"a full ID is sent without a list",
       {"meetings", "show", kFirstId},
       {{"get_meeting", bare}},
       {get_request(kFirstId)},
       pretty(bare)},
      {"a full ID is used even when no meeting has it",
       {"meetings", "show", "0123456789ABCDEF0123456789abcdef"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {get_request("0123456789ABCDEF0123456789abcdef")},
       pretty(record)},
      {"a prefix of two",
       {"meetings", "show", "3f"},
       {{"list_meetings", kList}},
       {kListRequest},
       "",
       "error: `3f` matches 2 meetings; use more characters.\n",
       1},
      {"a unique prefix",
       {"meetings", "show", "3f8"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {kListRequest, get_request(kSecondId)},
       pretty(record)},
      {"prefixes compare bytes exactly",
       {"meetings", "show", "3F"},
       {{"list_meetings", kList}},
       {kListRequest},
       "",
       "error: No meeting ID starts with `3F`. Run `murmlet-cli meetings list`.\n",
       1},
      {"the list's error is the result",
       {"meetings", "show", "9b"},
       {},
       {kListRequest},
       "",
       "error: Unknown command `list_meetings`. Run `murmlet-cli commands` for the list.\n",
       1},
      {"transcript as plain text",
       {"meetings", "transcript", "9b"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {kListRequest, get_request(kLatestId)},
       "H\u00e9llo w\u00f6rld\n"},
      {"cleaned transcript",
       {"meetings", "transcript", "9b", "--cleaned"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {kListRequest, get_request(kLatestId)},
       "Hello world.\n"},
      {"no cleaned transcript is an empty line",
       {"meetings", "transcript", kFirstId, "--cleaned", "--detach"},
       {{"get_meeting", bare}},
       {get_request(kFirstId)},
       "\n"},
      {"notes keep their own newline",
       {"meetings", "notes", "9b"},
       {{"list_meetings", kList}, {"get_meeting", record}},
       {kListRequest, get_request(kLatestId)},
       "- ship it\n\n"},
      {"no notes is an empty line",
       {"meetings", "notes", kFirstId},
       {{"get_meeting", bare}},
       {get_request(kFirstId)},
       "\n"},
      {"a returned meeting prints as its brief",
       {"meetings", "transcribe", "9b", "--model", "whisper-small"},
       {{"list_meetings", kList}, {"transcribe_meeting", record}},
       {kListRequest, {"transcribe_meeting", {{"id", kLatestId}, {"model", "whisper-small"}}}},
       brief_text(kLatestId)},
      {"a detached start prints the application's answer",
       {"meetings", "transcribe", "9b", "--detach"},
       {{"list_meetings", kList}, {"transcribe_meeting", {{"started", true}}}},
       {kListRequest, {"transcribe_meeting", {{"id", kLatestId}, {"model", nullptr}}, true}},
       "{\n  \"started\": true\n}\n"},
      {"the application's error fails the run",
       {"meetings", "clean", kFirstId},
       {},
       {{"clean_meeting", {{"id", kFirstId}}}},
       "",
       "error: Unknown command `clean_meeting`. Run `murmlet-cli commands` for the list.\n",
       1},
  });
}

// Covers what each command checks and fills in before it sends its request. The order shows in the
// logs: files, presets and confirmations are settled before the meeting ID is looked up, so those
// failures expect no requests even though a list answer is ready.
TEST(CliMeetings, PreparesEachCommandsArgumentsBeforeSendingIt) {
  const json::Value record = meeting_record(kLatestId);
  // kFirstId in capitals. It is long enough to be sent as typed, yet the save that follows must
  // use the lower-case ID from the fetched record, so the two requests differ.
  const std::string upper_first = "3F1C2B7E9A0D4C5B8E6F7A1B2C3D4E5F";
  // The application's answer to the save. It holds the new notes, since the brief printed
  // afterwards comes from this reply and not from the record fetched before it.
  json::Value saved = meeting_record(kFirstId);
  saved["notes"] = "new notes\n";
  // Builds the expected save: a rename or text edit first fetches the meeting, then sends all four
  // members with one of them changed.
  auto save_request = [&](const json::Value& fetched, std::string_view member, const std::string& text) {
    // Title, transcript and notes are carried over from the fetched record, so a rename, for
    // example, sends the existing transcript and notes back unchanged.
    json::Value args = {{"id", fetched["id"]},
                        {"title", fetched["title"]},
                        {"transcript", fetched["transcript"]},
                        {"notes", fetched["notes"]}};
    // Overwrites the one edited member after the copies are made, so the other three keep their
    // fetched values.
    args[std::string(member)] = text;
    return Request{"save_meeting", args};
  };
  // Holds the input files and must live until run_cases returns, because the program opens them
  // during the runs.
  TempDir files;
  const std::string notes_file = (files / "notes.md").string();
  const std::string latin1_file = (files / "latin1.md").string();
  // Two newlines at the end, so that any trimming or line-ending clean-up on the way to
  // save_meeting would change the request.
  std::ofstream(notes_file, std::ios::binary) << "from a file\n\n";
  // The byte e9 opens a three-byte sequence in UTF-8, and here nothing follows it, so the file
  // cannot be decoded.
  std::ofstream(latin1_file, std::ios::binary) << "caf\xe9";
  // Joining looks up each ID separately, in the order given: "9b" and "3f1" cost two list requests
  // before join_meetings, while an ambiguous "3f" in front ends the run after one. Refused forms
  // exit with 2 and unreadable input with 1. Values the tool leaves to the application pass
  // through unchecked, like the source "tape", whereas presets are checked with their letter case
  // and formatted-transcript is respelled as formattedTranscript.
  run_cases({
      {"record start defaults",
       {"meetings", "record", "start"},
       {{"start_meeting", record}},
       {{"start_meeting", {{"title", ""}, {"source", "both"}}}},
       brief_text(kLatestId)},
      {"record start with title and an unchecked source",
       {"meetings", "record", "start", "--title", "Weekly", "--source", "tape"},
       {{"start_meeting", {{"started", true}}}},
       {{"start_meeting", {{"title", "Weekly"}, {"source", "tape"}}}},
       "{\n  \"started\": true\n}\n"},
      {"record stop",
       {"meetings", "record", "stop"},
       {{"stop_meeting", record}},
       {{"stop_meeting", json::Value::object()}},
       brief_text(kLatestId)},
      {"import a relative path",
       {"meetings", "import", "../talk.m4a"},
       {{"import_media", record}},
       {{"import_media", {{"path", in_current_folder("../talk.m4a")}}}},
       brief_text(kLatestId)},
      {"import an absolute path unchanged",
       {"meetings", "import", "/media/./talk.m4a"},
       {{"import_media", record}},
       {{"import_media", {{"path", "/media/./talk.m4a"}}}},
       brief_text(kLatestId)},
      {"join with one ID is unknown",
       {"meetings", "join", "9b"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("Unknown meetings command: join 9b"),
       2},
      {"join resolves in order",
       {"meetings", "join", "9b", "3f1", "--title", "Both"},
       {{"list_meetings", kList}, {"join_meetings", record}},
       {kListRequest, kListRequest, {"join_meetings", {{"ids", {kLatestId, kFirstId}}, {"title", "Both"}}}},
       brief_text(kLatestId)},
      {"join stops at the first failure",
       {"meetings", "join", "3f", "9b"},
       {{"list_meetings", kList}},
       {kListRequest},
       "",
       "error: `3f` matches 2 meetings; use more characters.\n",
       1},
      {"rename sends the fetched record's id",
       {"meetings", "rename", upper_first, "New title"},
       {{"get_meeting", meeting_record(kFirstId)}, {"save_meeting", saved}},
       {get_request(upper_first), save_request(meeting_record(kFirstId), "title", "New title")},
       brief_text(kFirstId)},
      {"set-notes from standard input",
       {"meetings", "set-notes", upper_first, "--file", "-"},
       {{"get_meeting", meeting_record(kFirstId)}, {"save_meeting", saved}},
       {get_request(upper_first), save_request(meeting_record(kFirstId), "notes", "new notes\n")},
       brief_text(kFirstId),
       "",
       0,
       "new notes\n"},
      {"set-transcript from --text",
       {"meetings", "set-transcript", "9b", "--text", "  spaced  "},
       {{"list_meetings", kList}, {"get_meeting", record}, {"save_meeting", record}},
       {kListRequest, get_request(kLatestId), save_request(record, "transcript", "  spaced  ")},
       brief_text(kLatestId)},
      {"set-notes from a file, kept as read",
       {"meetings", "set-notes", "9b", "--file", notes_file},
       {{"list_meetings", kList}, {"get_meeting", record}, {"save_meeting", record}},
       {kListRequest, get_request(kLatestId), save_request(record, "notes", "from a file\n\n")},
       brief_text(kLatestId)},
      {"a file that is not UTF-8",
       {"meetings", "set-notes", "9b", "--file", latin1_file},
       {{"list_meetings", kList}},
       {},
       "",
       "error: Cannot read " + latin1_file + ": stream did not contain valid UTF-8\n",
       1},
      {"a folder is no text file",
       {"meetings", "set-transcript", "9b", "--file", files.path().string()},
       {{"list_meetings", kList}},
       {},
       "",
       "error: Cannot read " + files.path().string() + ": Is a directory\n",
       1},
      {"standard input that is not UTF-8",
       {"meetings", "set-notes", "9b", "--file", "-"},
       {{"list_meetings", kList}},
       {},
       "",
       "error: stream did not contain valid UTF-8\n",
       1,
       "caf\xe9\n"},
      {"a missing file fails before the ID",
       {"meetings", "set-notes", "9b", "--file", "no/such.md"},
       {{"list_meetings", kList}},
       {},
       "",
       "error: Cannot read no/such.md: No such file or directory\n",
       1},
      {"text and file together",
       {"meetings", "set-notes", "9b", "--text", "x", "--file", "y"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("Pass --text \"...\" or --file <path> (use - for stdin)."),
       2},
      {"neither text nor file",
       {"meetings", "set-transcript", "9b"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("Pass --text \"...\" or --file <path> (use - for stdin)."),
       2},
      {"delete without confirmation sends nothing",
       {"meetings", "delete", "9b"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("Deleting a meeting removes its audio and transcript. Add --confirm."),
       2},
      {"delete with --yes",
       {"meetings", "delete", "9b", "--yes"},
       {{"list_meetings", kList}, {"delete_meeting", {{"deleted", true}}}},
       {kListRequest, {"delete_meeting", {{"id", kLatestId}}}},
       "{\n  \"deleted\": true\n}\n"},
      {"labels on with confirmation",
       {"meetings", "labels", "9b", "on", "--confirm"},
       {{"list_meetings", kList}, {"set_meeting_speaker_labels", record}},
       {kListRequest, {"set_meeting_speaker_labels", {{"id", kLatestId}, {"enabled", true}, {"confirmed", true}}}},
       brief_text(kLatestId)},
      {"labels off",
       {"meetings", "labels", kFirstId, "off"},
       {{"set_meeting_speaker_labels", record}},
       {{"set_meeting_speaker_labels", {{"id", kFirstId}, {"enabled", false}, {"confirmed", false}}}},
       brief_text(kLatestId)},
      {"labels ON is unknown",
       {"meetings", "labels", "9b", "ON"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("Unknown meetings command: labels 9b ON"),
       2},
      {"labels yes is unknown",
       {"meetings", "labels", "9b", "yes", "--confirm"},
       {},
       {},
       "",
       usage_failure("Unknown meetings command: labels 9b yes"),
       2},
      {"an unknown word",
       {"meetings", "frob", "9b"},
       {},
       {},
       "",
       usage_failure("Unknown meetings command: frob 9b"),
       2},
      {"a word too many",
       {"meeting", "show", "9b", "extra"},
       {},
       {},
       "",
       usage_failure("Unknown meetings command: show 9b extra"),
       2},
      {"rename-speaker",
       {"meetings", "rename-speaker", "9b", "Speaker 2", "Wenna Ostrow"},
       {{"list_meetings", kList}, {"rename_meeting_speaker", record}},
       {kListRequest, {"rename_meeting_speaker", {{"id", kLatestId}, {"from", "Speaker 2"}, {"to", "Wenna Ostrow"}}}},
       brief_text(kLatestId)},
      {"generate-notes defaults to a summary",
       {"meetings", "generate-notes", "9b"},
       {{"list_meetings", kList}, {"generate_notes", record}},
       {kListRequest, {"generate_notes", {{"id", kLatestId}, {"preset", "summary"}, {"instructions", ""}}}},
       brief_text(kLatestId)},
      {"formatted-transcript is sent in the application's spelling",
       {"meetings", "generate-notes", "9b", "--preset", "formatted-transcript", "--instructions", "Short."},
       {{"list_meetings", kList}, {"generate_notes", record}},
       {kListRequest,
        {"generate_notes", {{"id", kLatestId}, {"preset", "formattedTranscript"}, {"instructions", "Short."}}}},
       brief_text(kLatestId)},
      {"an unknown preset fails before the ID",
       {"meetings", "generate-notes", "9b", "--preset", "Summary"},
       {{"list_meetings", kList}},
       {},
       "",
       usage_failure("--preset is summary, tasks, speakers, brief, formatted-transcript or custom."),
       2},
      {"speakers and cancel print the result",
       {"meetings", "speakers", kFirstId},
       {{"meeting_speakers", json::Value::array({"Speaker 1", "Speaker 2"})}},
       {{"meeting_speakers", {{"id", kFirstId}}}},
       "[\n  \"Speaker 1\",\n  \"Speaker 2\"\n]\n"},
      {"cancel",
       {"meetings", "cancel", kFirstId},
       {{"cancel_meeting", {{"cancelled", true}}}},
       {{"cancel_meeting", {{"id", kFirstId}}}},
       "{\n  \"cancelled\": true\n}\n"},
  });
}

// Covers how an export picks its format and path. Full IDs are used where the export goes through,
// so the export request is the only one in the log.
TEST(CliMeetings, ExportsToAnAbsolutePathInTheFormatItsNameGives) {
  // Deliberately unlike any requested path: the expected output names the path and format that
  // were sent, so printing the application's reply instead would fail.
  const json::Value exported = {{"path", "/elsewhere"}, {"bytes", 12}};
  // Builds a successful export. The path parameter is the absolute form, which must appear both in
  // the request and in the printed result, while the words hold the path as typed.
  auto export_case = [&](std::string name, std::vector<std::string> words, std::string path, std::string format,
                         std::string version = "recognized") {
    // The words are a copy, so the command group can be put in front here and left out of each row
    // below.
    words.insert(words.begin(), "meetings");
    return CliCase{
        std::move(name),
        words,
        {{"export_meeting", exported}},
        {{"export_meeting", {{"id", kFirstId}, {"path", path}, {"format", format}, {"transcriptVersion", version}}}},
        pretty(json::Value{{"exported", path}, {"format", format}})};
  };
  // Builds a refused export. The rows pass the prefix "9b", which would need a list request to
  // resolve, so an empty log shows that the format is checked before the ID.
  auto refused = [&](std::string name, std::vector<std::string> words, std::string message) {
    words.insert(words.begin(), "meetings");
    return CliCase{std::move(name), words, {{"list_meetings", kList}}, {}, "", usage_failure(message), 2};
  };
  // Only the part of the file name after its last dot counts: "/tmp/a.pdf.txt" is text, and the
  // dot in "/tmp/v1.2/notes" is ignored because it belongs to a folder. No dot, or only a leading
  // one as in ".txt", falls back to markdown, but "/tmp/out." has an empty extension and is
  // refused. Letter case is ignored in an extension and kept in --format, so notes.HTML works
  // while `--format HTML` does not.
  run_cases({
      export_case("md", {"export", kFirstId, "call.md"}, in_current_folder("call.md"), "markdown"),
      export_case("upper-case extension", {"export", kFirstId, "notes.HTML"}, in_current_folder("notes.HTML"), "html"),
      export_case("no extension", {"export", kFirstId, "notes"}, in_current_folder("notes"), "markdown"),
      export_case("a leading dot only", {"export", kFirstId, "/tmp/.txt"}, "/tmp/.txt", "markdown"),
      export_case("the last dot counts", {"export", kFirstId, "/tmp/a.pdf.txt"}, "/tmp/a.pdf.txt", "text"),
      export_case("a dot in a folder name", {"export", kFirstId, "/tmp/v1.2/notes"}, "/tmp/v1.2/notes", "markdown"),
      export_case("audio by extension", {"export", kFirstId, "/tmp/call.wav"}, "/tmp/call.wav", "wav"),
      export_case("--format wins", {"export", kFirstId, "/tmp/call.md", "--format", "html", "--cleaned"},
                  "/tmp/call.md", "html", "cleaned"),
      export_case("--format names", {"export", kFirstId, "/tmp/call", "--format", "audio"}, "/tmp/call", "wav"),
      export_case("--detach has no effect", {"export", kFirstId, "/tmp/call.htm", "--detach"}, "/tmp/call.htm", "html"),
      refused("an unknown extension", {"export", "9b", "out.docx"},
              "Unknown export format `docx`. Use md, txt, html, pdf or wav."),
      refused("--format keeps its case", {"export", "9b", "out.md", "--format", "HTML"},
              "Unknown export format `HTML`. Use md, txt, html, pdf or wav."),
      refused("a name ending in a dot", {"export", "9b", "/tmp/out."},
              "Unknown export format ``. Use md, txt, html, pdf or wav."),
      {"export-audio prints only the path",
       {"meetings", "export-audio", kFirstId, "call.wav", "--detach"},
       {{"export_meeting_audio", exported}},
       {{"export_meeting_audio", {{"id", kFirstId}, {"path", in_current_folder("call.wav")}}}},
       pretty(json::Value{{"exported", in_current_folder("call.wav")}})},
  });
}

// Adds `--detach` to each command line and checks which requests carry it. Unlike the other tests
// it keeps one server for all rows, so the request log grows from row to row.
TEST(CliMeetings, DetachTravelsOnEveryRowButTheFiveThatWaitForTheirResult) {
  const json::Value record = meeting_record(kLatestId);
  struct Row {
    std::vector<std::string> words;
    std::string command;
    // The expected flag on the row's last request. It is false where the tool needs the real
    // result to print a text, wait for an end or report an exported file.
    bool detach;
  };
  // The row without words and the `list` row expect a detached list_meetings, because there the
  // list is the command itself; in the rows with "9b" the same request is only a look-up and must
  // not be detached.
  const Row rows[] = {
      {{}, "list_meetings", true},
      {{"list"}, "list_meetings", true},
      {{"show", "9b"}, "get_meeting", true},
      {{"transcript", "9b"}, "get_meeting", false},
      {{"notes", "9b"}, "get_meeting", false},
      {{"record", "start"}, "start_meeting", true},
      {{"record", "stop"}, "stop_meeting", true},
      {{"import", "/tmp/a.m4a"}, "import_media", true},
      {{"join", "9b", "3f1"}, "join_meetings", true},
      {{"transcribe", "9b"}, "transcribe_meeting", true},
      {{"wait", "9b"}, "get_meeting", false},
      {{"cancel", "9b"}, "cancel_meeting", true},
      {{"rename", "9b", "T"}, "save_meeting", true},
      {{"speakers", "9b"}, "meeting_speakers", true},
      {{"rename-speaker", "9b", "A", "B"}, "rename_meeting_speaker", true},
      {{"labels", "9b", "on"}, "set_meeting_speaker_labels", true},
      {{"clean", "9b"}, "clean_meeting", true},
      {{"generate-notes", "9b"}, "generate_notes", true},
      {{"set-notes", "9b", "--text", "n"}, "save_meeting", true},
      {{"set-transcript", "9b", "--text", "t"}, "save_meeting", true},
      {{"export", "9b", "/tmp/a.md"}, "export_meeting", false},
      {{"export-audio", "9b", "/tmp/a.wav"}, "export_meeting_audio", false},
      {{"delete", "9b", "--confirm"}, "delete_meeting", true},
  };
  MeetingsSandbox sandbox;
  std::map<std::string, std::string> replies;
  // Every command needs a success reply here, since each row must exit with 0. A command used by a
  // new row has to be added to this list too.
  for (std::string command :
       {"list_meetings", "get_meeting", "start_meeting", "stop_meeting", "import_media", "join_meetings",
        "transcribe_meeting", "cancel_meeting", "save_meeting", "meeting_speakers", "rename_meeting_speaker",
        "set_meeting_speaker_labels", "clean_meeting", "generate_notes", "export_meeting", "export_meeting_audio",
        "delete_meeting"}) {
    // The list must be real rows so that "9b" and "3f1" resolve. All other commands can share one
    // record: its status is "transcribed", so the `wait` row finishes on the first get_meeting.
    replies[command] = ok_reply(command == "list_meetings" ? kList : record);
  }
  FakeCliServer server(sandbox.socket_path(), replies);
  // The number of requests logged by earlier rows; those from this index on belong to the current
  // row.
  std::size_t seen = 0;
  for (const Row& row : rows) {
    std::vector<std::string> arguments = row.words;
    arguments.insert(arguments.begin(), "meetings");
    // Placed after the words, so the flag has to be recognised behind a command's own arguments
    // and options.
    arguments.push_back("--detach");
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProgramRun run = sandbox.run(arguments, std::nullopt);
    // Prints the program's error text on failure, as the exit status alone would not say what went
    // wrong.
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    std::vector<std::string> requests = server.requests();
    // An ASSERT, because the code below relies on it: with no new request, back() would return an
    // earlier row's command, or be undefined on an empty log.
    ASSERT_GT(requests.size(), seen);
    // The look-ups that prepare a command never travel detached; only the command itself may.
    for (std::size_t at = seen; at + 1 < requests.size(); ++at) {
      // A line that repeats a key fails to parse, so "detach" cannot appear twice with different
      // values. For `rename 9b T` this loop covers the list and the fetch, and leaves save_meeting
      // to the checks below.
      auto parsed = json::parse_document(requests[at], json::DuplicateKeys::Refuse);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ((*parsed)["detach"], false) << requests[at];
    }
    // The last request is the command proper, as each look-up has to be answered before it can be
    // sent.
    auto last = json::parse_document(requests.back(), json::DuplicateKeys::Refuse);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["command"], row.command);
    EXPECT_EQ((*last)["detach"], row.detach);
    // Moves the mark past this row's requests so that the next row does not check them again.
    seen = requests.size();
  }
}

// Covers the order of steps in `wait` and its three endings: finished, out of time and failed.
TEST(CliMeetings, WaitResolvesTheIdThenReadsItsTimeout) {
  // A status that counts as still running, so `wait` may not treat this record as a result.
  json::Value busy = meeting_record(kLatestId);
  busy["status"] = "transcribing";
  // A job that has ended badly. Its error text must appear twice, inside the brief on standard
  // output and as the error line on standard error.
  json::Value failed = meeting_record(kLatestId);
  failed["status"] = "failed";
  failed["error"] = "The speech model file is missing.";
  // Edits the brief text instead of adding parameters to brief_text for this one case.
  const std::string failed_brief = [&] {
    std::string text = brief_text(kLatestId);
    // The 13 is the length of `"error": null` and the 23 below is the length of `"status":
    // "transcribed"`. Both must change if brief_text's wording does; should a search find nothing,
    // replace throws and the test fails.
    text.replace(text.find("\"error\": null"), 13, "\"error\": \"The speech model file is missing.\"");
    text.replace(text.find("\"status\": \"transcribed\""), 23, "\"status\": \"failed\"");
    return text;
  }();
  // The ID is resolved before the timeout is parsed, so "1.5" is refused only after the list
  // request has gone out. A timeout of 0 still allows one get_meeting, then gives up with exit
  // status 1 and no brief. A finished meeting is also read just once. A failed job prints its
  // brief like a finished one but exits with 1.
  run_cases({
      {"a bad timeout after the ID",
       {"meetings", "wait", "9b", "--timeout", "1.5"},
       {{"list_meetings", kList}},
       {kListRequest},
       "",
       usage_failure("--timeout is a number of seconds."),
       2},
      {"a finished meeting at once",
       {"meetings", "wait", "9b"},
       {{"list_meetings", kList}, {"get_meeting", meeting_record(kLatestId)}},
       {kListRequest, get_request(kLatestId)},
       brief_text(kLatestId)},
      {"a busy meeting with no time left",
       {"meetings", "wait", kLatestId, "--timeout", "0"},
       {{"get_meeting", busy}},
       {get_request(kLatestId)},
       "",
       "error: Still transcribing after 0 s.\n",
       1},
      {"a failed job",
       {"meetings", "wait", kLatestId},
       {{"get_meeting", failed}},
       {get_request(kLatestId)},
       failed_brief,
       "error: The speech model file is missing.\n",
       1},
  });
}

// Covers the dictation commands, which need no ID look-up: each accepted command line sends
// exactly one request, and each refused one sends none.
TEST(CliDictation, SendsEachDictationCommandAndPrintsItsView) {
  // Contains sessionId, which the printed view leaves out, so printing the reply as it came would
  // fail.
  const json::Value session = {{"state", "recording"}, {"error", nullptr}, {"outputText", "hi"}, {"sessionId", 4}};
  // The three members that start, stop and cancel show. They are picked by name, so one that is
  // missing from the reply prints as null.
  const std::string view = "{\n  \"error\": null,\n  \"outputText\": \"hi\",\n  \"state\": \"recording\"\n}\n";
  // The same message answers a missing word, an unknown word and a surplus word.
  const std::string usage = usage_failure("Use `dictation start|stop|cancel|history|copy-last`.");
  // History is printed whole, unlike a session, so the expected output is this value itself.
  const json::Value history = json::Value::array({{{"text", "one"}}});
  // A detached stop is answered with only "started", so all three members of its view are null.
  // Limits are unsigned 64-bit whole numbers with an optional plus sign: 18446744073709551615 is
  // the largest that fits and is sent unchanged, and one more is refused, as are "-1" and "five".
  // The default of 20 is sent explicitly and not left to the application.
  run_cases({
      {"start",
       {"dictation", "start"},
       {{"start_dictation", session}},
       {{"start_dictation", json::Value::object()}},
       view},
      {"stop detached",
       {"dictation", "stop", "--detach"},
       {{"stop_dictation", {{"started", true}}}},
       {{"stop_dictation", json::Value::object(), true}},
       "{\n  \"error\": null,\n  \"outputText\": null,\n  \"state\": null\n}\n"},
      {"cancel",
       {"dictation", "cancel"},
       {{"cancel_dictation", session}},
       {{"cancel_dictation", json::Value::object()}},
       view},
      {"history defaults to twenty",
       {"dictation", "history"},
       {{"list_dictations", history}},
       {{"list_dictations", {{"limit", 20}}}},
       pretty(history)},
      {"history with a limit",
       {"dictation", "history", "--limit", "5"},
       {{"list_dictations", history}},
       {{"list_dictations", {{"limit", 5}}}},
       pretty(history)},
      {"the largest limit",
       {"dictation", "history", "--limit=+18446744073709551615"},
       {{"list_dictations", history}},
       {{"list_dictations", {{"limit", 18446744073709551615ull}}}},
       pretty(history)},
      {"copy-last",
       {"dictation", "copy-last"},
       {{"copy_last_dictation", {{"copied", true}}}},
       {{"copy_last_dictation", json::Value::object()}},
       "{\n  \"copied\": true\n}\n"},
      {"a negative limit",
       {"dictation", "history", "--limit", "-1"},
       {},
       {},
       "",
       usage_failure("--limit must be a number."),
       2},
      {"a word for a limit",
       {"dictation", "history", "--limit", "five"},
       {},
       {},
       "",
       usage_failure("--limit must be a number."),
       2},
      {"a limit past 64 bits",
       {"dictation", "history", "--limit", "18446744073709551616"},
       {},
       {},
       "",
       usage_failure("--limit must be a number."),
       2},
      {"dictation alone", {"dictation"}, {}, {}, "", usage, 2},
      {"an unknown word", {"dictation", "pause"}, {}, {}, "", usage, 2},
      {"a word too many", {"dictation", "start", "now"}, {}, {}, "", usage, 2},
  });
}

}  // namespace
}  // namespace murmlet
