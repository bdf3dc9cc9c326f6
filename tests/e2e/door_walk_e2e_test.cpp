// Every name the control socket allows, sent by the real murmlet-cli to a headless Murmlet with
// arguments its first check refuses: each answers with its own refusal, none is unknown, none
// hangs, and the walk leaves the data folder as it found it.
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text_utf8.h"
#include "commands/cli_dispatch.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

// One row of the walk. The three fields are views onto string literals, which live as long as the
// program; a row built from a temporary std::string would be left pointing at freed memory.
struct Step {
  // Matched against the allow-list in both spelling and position, passed to `invoke`, and used to
  // pick out `quit_app` for its extra check.
  std::string_view name;
  // JSON text handed to the command-line tool as a single argument. In a refusal row it has to
  // fail the command's first check: `{"limit": "all"}`, for example, puts a string where
  // `list_dictations` refuses one, so the error names `limit`.
  std::string_view args;
  // "ok" for an answer that is no failure (a read of the empty data folder, or a control with
  // nothing to act on); "outside" for a command that would leave the machine whatever its
  // arguments (it reaches a web site or opens the browser), whose row the in-process table
  // checks; otherwise the start of the error the tool prints, where {data} is the data folder and
  // {missing_meeting} the failure to read the unknown meeting.
  std::string_view answer;
};

// The rows stand in the order of the allow-list, because the test compares the two lists element
// by element before it sends anything. `quit_app` has to stay last: it ends the one application
// that all the rows talk to, and the final comparison of the data folder hangs on its row.
const std::vector<Step>& walk() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and both loops of the test read the same rows.
  static const std::vector<Step> steps = {
      {"ping", R"({})", "ok"},
      {"commands", R"({})", "ok"},
      {"get_state", R"({})", "ok"},
      {"get_snapshot", R"({})", "ok"},
      {"save_settings", R"({"settings": 5})", "error: Argument `settings`: "},
      {"get_diagnostics", R"({})", "ok"},
      {"get_model_acceleration", R"({})", "ok"},
      {"show_page", R"({"page": "nowhere"})", "error: Choose a settings page."},
      {"open_path", R"({"kind": "nowhere"})", "error: Unknown app folder."},
      {"start_dictation", R"({})", "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"stop_dictation", R"({})", "ok"},
      {"cancel_dictation", R"({})", "ok"},
      {"stop_cleanup", R"({})", "ok"},
      {"test_microphone", R"({})", "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"set_screen_tab", R"({"visible": "yes"})", "error: Argument `visible`: "},
      {"screen_tab_record", R"({})", "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"screen_tab_meeting", R"({})", "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"copy_last_dictation", R"({})", "error: Finish a dictation before copying its text."},
      {"copy_text", R"({"original": "yes"})", "error: Argument `original`: "},
      {"copy_smart_original", R"({"resultSessionId": "one"})", "error: Argument `resultSessionId`: "},
      {"list_dictations", R"({"limit": "all"})", "error: Argument `limit`: "},
      {"count_dictations", R"({})", "ok"},
      {"delete_dictation", R"({"id": "missing", "confirmed": false})",
       "error: Confirm deletion of this dictation first."},
      {"delete_all_dictations", R"({"confirmed": false})", "error: Confirm deletion of all saved dictations first."},
      {"save_dictation_correction", R"({"id": "missing", "text": "x"})",
       "error: Cannot read {data}/dictations/missing.json: No such file or directory"},
      {"copy_history", R"({"id": "missing", "original": false})",
       "error: Cannot read {data}/dictations/missing.json: No such file or directory"},
      {"copy_history_pre_model", R"({"id": "missing"})",
       "error: Cannot read {data}/dictations/missing.json: No such file or directory"},
      {"get_vocabulary", R"({})", "ok"},
      {"save_vocabulary", R"({"entries": 5})", "error: Argument `entries`: "},
      {"get_learning", R"({})", "ok"},
      {"save_learning", R"({"entries": 5})", "error: Argument `entries`: "},
      {"reset_learning", R"({"confirmed": false})", "error: Confirm removal of learned entries first."},
      {"learn_correction", R"({"id": "missing", "heard": "a", "written": "b"})",
       "error: Cannot read {data}/dictations/missing.json: No such file or directory"},
      {"list_meetings", R"({})", "ok"},
      {"get_meeting", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"start_meeting", R"({"source": "radio"})",
       "error: MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting."},
      {"stop_meeting", R"({})", "error: No meeting is recording."},
      {"import_media", R"({"path": "/nonexistent/recording.m4a"})",
       "error: Cannot open the selected media file: No such file or directory"},
      {"join_meetings", R"({"ids": ["0123456789abcdef0123456789abcdef"]})", "error: Choose 2–32 meetings to join."},
      {"transcribe_meeting", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"cancel_meeting", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"save_meeting", R"({"id": "0123456789abcdef0123456789abcdef", "title": "t", "transcript": "", "notes": ""})",
       "error: {missing_meeting}"},
      {"clean_meeting", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"set_meeting_speaker_labels",
       R"({"id": "0123456789abcdef0123456789abcdef", "enabled": true, "confirmed": false})",
       "error: {missing_meeting}"},
      {"meeting_speakers", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"rename_meeting_speaker", R"({"id": "0123456789abcdef0123456789abcdef", "from": "a", "to": "b"})",
       "error: {missing_meeting}"},
      {"generate_notes", R"({"id": "0123456789abcdef0123456789abcdef", "preset": "Summary"})",
       "error: Argument `preset`: "},
      {"export_meeting", R"({"id": "0123456789abcdef0123456789abcdef", "path": "/nonexistent/out.md", "format": "md"})",
       "error: {missing_meeting}"},
      {"export_meeting_audio", R"({"id": "0123456789abcdef0123456789abcdef", "path": "/nonexistent/out.wav"})",
       "error: {missing_meeting}"},
      {"delete_meeting", R"({"id": "0123456789abcdef0123456789abcdef"})", "error: {missing_meeting}"},
      {"system_audio_status", R"({})", "ok"},
      {"permission_status", R"({"kind": "camera"})", "error: Unknown permission: camera."},
      {"permission_assistant", R"({"kind": "camera", "action": "open"})", "error: Unknown permission: camera."},
      {"permission_reset", R"({"kind": "camera"})", "error: Unknown permission: camera."},
      {"get_setup", R"({})", "ok"},
      {"get_hardware_profile", R"({})", "ok"},
      {"apply_setup_profile", R"({"profile": "fastest"})", "error: Argument `profile`: "},
      {"complete_setup", R"({})", "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"locate_models", R"({"path": "/nonexistent/models"})",
       "error: This model-folder verifier supports the Windows x64 bundle. Choose models on a supported Windows "
       "computer."},
      {"locate_converter", R"({"path": "/nonexistent/ffmpeg"})",
       "error: Cannot open the converter: No such file or directory"},
      {"install_media_support", R"({})", "outside"},
      {"get_model_library", R"({})", "ok"},
      {"start_model_install", R"({"id": "no-such-model"})",
       "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"cancel_model_install", R"({"id": "no-such-model"})", "ok"},
      {"remove_model", R"({"id": "no-such-model", "confirmed": false})",
       "error: Confirm removal in Setup before deleting model files. Nothing was deleted."},
      {"get_download_requirements", R"({"ids": "ffmpeg"})", "error: Argument `ids`: "},
      {"acknowledge_download_terms", R"({"acknowledgments": []})", "error: Choose the license terms to acknowledge."},
      {"consent_install_asr_model", R"({"id": "no-such-model"})",
       "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"consent_install_text_model", R"({"id": "no-such-model"})",
       "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"get_ai_settings", R"({})", "ok"},
      {"save_ai_settings", R"({"settings": 5})", "error: Argument `settings`: "},
      {"connect_openrouter", R"({})", "outside"},
      {"cancel_ai_connect", R"({})", "ok"},
      {"open_openrouter_privacy", R"({})", "outside"},
      {"disconnect_openrouter", R"({})", "ok"},
      {"list_ai_models", R"({})", "outside"},
      {"list_ai_catalog", R"({})", "outside"},
      {"check_ai_model", R"({"model": 5})", "error: Argument `model`: "},
      {"suggest_vocabulary", R"({})", "ok"},
      {"cancel_vocabulary_suggestions", R"({})", "ok"},
      {"check_for_updates", R"({})", "outside"},
      {"download_update", R"({})", "error: Check for updates before downloading."},
      {"restart_to_update", R"({})", "error: No update is ready to install."},
      {"dismiss_update_notice", R"({})", "ok"},
      {"quit_app", R"({})", "ok"},
  };
  return steps;
}

// Every file under `root` with its bytes, folders as empty entries; `skip` names top folders
// whose files the application writes as it runs (its logs).
std::map<std::string, std::string> tree_of(const fs::path& root, const std::set<std::string>& skip) {
  // Sorted by path, so two snapshots compare equal whatever order the file system lists its
  // entries in.
  std::map<std::string, std::string> tree;
  // A default-constructed iterator is the end. The constructor and the increment throw on an
  // error, so a missing root or an unreadable folder fails the test instead of giving a short
  // tree.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // At depth 0 the relative path is just the entry's own name, which is the form `skip` holds.
    const std::string relative = fs::relative(it->path(), root).string();
    // Only entries directly under `root` can be skipped; a folder named `logs` further down is
    // still recorded. A plain file can be skipped in the same way, as `ai-settings.json` is.
    if (it.depth() == 0 && skip.contains(relative)) {
      // `continue` alone would drop the folder but still descend into it: `logs/a.txt` comes at
      // depth 1, fails the test above and would land in the tree. On a plain file the call changes
      // nothing.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      tree[relative] = testing::read_file(it->path());
    } else {
      // An entry that is not a regular file counts by its presence, so a folder that a command
      // creates or removes shows up in the comparison even when it holds nothing.
      tree[relative] = "";
    }
  }
  return tree;
}

// Checks the table first, then starts one application, waits until it answers, takes a snapshot of
// the data folder and sends the rows one after another. All rows share that process, so whatever
// state one command leaves in it is there for the next.
TEST(ControlSocketWalk, EveryAllowListedNameAnswersItsOwnRefusalAndChangesNothing) {
  // The walk is the whole allow-list, in its order.
  std::vector<std::string_view> listed;
  for (const CliCommandSpec& spec : cli_command_specs()) listed.push_back(spec.command);
  std::vector<std::string_view> walked;
  for (const Step& step : walk()) walked.push_back(step.name);
  // Compares names, order and length at once: a command added to the allow-list without a row, a
  // leftover row, a duplicate or a swapped pair stops the test here, before any program starts.
  ASSERT_EQ(walked, listed);

  // Both folders are declared before `application` and so are destroyed after it: they still exist
  // while the application's own destructor runs.
  TempDir home;
  TempDir data;
  // The application and every run of the tool get this same map, so both work with the same home
  // and data folder.
  const std::map<std::string, std::string> environment = {
      {"HOME", home.path().string()},
      {"MURMLET_DATA_DIR", data.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  // Takes the arguments by value because it puts the `timeout` words in front of them.
  // `{"--no-launch", "ping"}` becomes `timeout --kill-after=10 300 <tool> --no-launch ping`, where
  // the first word is only the program's own name.
  auto cli = [&](std::vector<std::string> args) {
    // A bound well past any refusal: a command that hangs fails the walk under its own name.
    args.insert(args.begin(), {"timeout", "--kill-after=10", "300", MURMLET_CLI_BINARY});
    // `timeout` passes on the tool's exit status if it ends in time. After 300 s it sends TERM and
    // reports 124; if the tool is still there 10 s later it sends KILL and the status is 137.
    return testing::run_program("/usr/bin/timeout", args, environment);
  };
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  // The socket is not there the moment the process starts, so early pings may fail and are
  // repeated. The assertion stops the test if none succeeds, since every later row would fail for
  // the same reason.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return cli({"--no-launch", "ping"}).exit_status == 0;
      },
      testing::kProcessWaitBound, std::chrono::milliseconds(50)))
      << "the application to answer ping";

  // The application's logs and lock files change as it runs; disconnecting with nothing connected
  // still writes the default AI settings.
  const std::set<std::string> running = {"diagnostics", "crash", "logs", "ai-settings.json"};
  // Taken after the first answered ping, so files written before that answer are already in it,
  // and before the first row, so a change made by a row is not.
  const auto data_before = tree_of(data.path(), running);
  // The id repeats the one written in the rows; changing it in one place only breaks every row
  // that expects {missing_meeting}.
  const std::string missing_meeting = fmt::format("Cannot read {}/meetings/{}.json: No such file or directory",
                                                  data.path().string(), "0123456789abcdef0123456789abcdef");
  for (const Step& step : walk()) {
    // Adds the command's name to each failure reported in this pass of the loop; the assertions
    // below do not name it themselves.
    SCOPED_TRACE(std::string(step.name));
    // Skipped only here: these rows still take part in the comparison with the allow-list above.
    if (step.answer == "outside") continue;
    // Compared before the command is sent, so that nothing the application writes while it ends
    // can count as a change.
    if (step.name == "quit_app") {
      // The last step: every refusal above came back, and the data folder is as it was.
      EXPECT_EQ(tree_of(data.path(), running), data_before);
    }
    ProgramRun run = cli({"--no-launch", "invoke", std::string(step.name), std::string(step.args)});
    // These two are assertions, so a hang ends the walk at once instead of costing up to 310 s for
    // each remaining row. The expectations below let the walk go on, and one run can report
    // several wrong rows.
    ASSERT_NE(run.exit_status, 124) << "no answer within 300 s";
    ASSERT_NE(run.exit_status, 137) << "no answer within 300 s";
    EXPECT_EQ(run.standard_error.find("Unknown command"), std::string::npos) << run.standard_error;
    if (step.answer == "ok") {
      EXPECT_EQ(run.exit_status, 0) << run.standard_error;
      // A successful command has to leave standard error empty; a mere warning fails the row.
      EXPECT_EQ(run.standard_error, "");
    } else {
      // Fills in the paths known only at run time. With the data folder at /tmp/d, `error: Cannot
      // read {data}/dictations/missing.json: ...` becomes `error: Cannot read
      // /tmp/d/dictations/missing.json: ...`. Rows without a placeholder pass through unchanged.
      const std::string expected = replace_all(
          replace_all(std::string(step.answer), "{missing_meeting}", missing_meeting), "{data}", data.path().string());
      EXPECT_EQ(run.exit_status, 1) << run.standard_output;
      // Only the start has to match, so a row such as "error: Argument `limit`: " fixes which
      // argument is refused and leaves the rest of the message open.
      EXPECT_TRUE(run.standard_error.starts_with(expected)) << run.standard_error << "\nexpected: " << expected;
    }
  }
  // The answer to `quit_app` does not show that the process has ended, so its end is awaited
  // separately. The assertion also guards the next line, which reads the result.
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value()) << "the application to end after quit_app";
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

}  // namespace
}  // namespace murmlet
