// The front end's published command table, written out as the pages and the command-line tool
// were built against it, checked row by row against the rows this build serves: what each
// command takes, the keys it reads in their order and whether they may be left out, and where it
// runs. A row that drifts from the table, or a name with no row at all, fails here rather than
// reaching a page.

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli_dispatch.h"
#include "commands/command_table.h"
#include "commands/commands.h"

namespace murmlet {
namespace {
namespace published {

// What a command is handed besides its keyed arguments.
enum Takes : unsigned {
  Nothing = 0,
  TheRuntime = 1,
  TheCrashReports = 2,
  TheApp = 4,
  TheWindow = 8,
};

enum class Published { CallingThread, Task, TaskAndPool };

enum class Kind { Text, Flag, Count, Texts, Profile, Preset, ReportKind, Record };

struct Key {
  std::string_view name;
  Kind kind = Kind::Text;
  bool optional = false;
};

struct PublishedRow {
  std::string_view name;
  unsigned takes = Nothing;
  std::vector<Key> keys;
  Published runs = Published::CallingThread;
};

void PrintTo(const PublishedRow& row, std::ostream* out) { *out << row.name; }

constexpr unsigned AR = TheApp | TheRuntime;
constexpr Published Calling = Published::CallingThread;
constexpr Published Task = Published::Task;
constexpr Published Pool = Published::TaskAndPool;

Key text(std::string_view name) { return {name, Kind::Text}; }
Key maybe_text(std::string_view name) { return {name, Kind::Text, true}; }
Key flag(std::string_view name) { return {name, Kind::Flag}; }
Key maybe_flag(std::string_view name) { return {name, Kind::Flag, true}; }
Key count(std::string_view name) { return {name, Kind::Count}; }
Key record(std::string_view name) { return {name, Kind::Record}; }

const std::vector<PublishedRow>& published_table() {
  static const std::vector<PublishedRow> table = {
      {"begin_onboarding", TheRuntime, {}, Calling},
      {"confirm_onboarding_profile", AR, {{"profile", Kind::Profile}, {"skip", Kind::Texts, true}}, Pool},
      {"queue_onboarding_download", AR, {text("id")}, Pool},
      {"onboarding_microphone", TheRuntime, {text("action")}, Pool},
      {"finish_onboarding", AR, {}, Task},
      {"onboarding_paste_permission", Nothing, {}, Calling},
      {"complete_setup", TheRuntime, {}, Calling},
      {"get_setup", TheRuntime, {}, Pool},
      {"get_hardware_profile", TheRuntime, {}, Pool},
      {"apply_setup_profile", AR, {{"profile", Kind::Profile}}, Pool},
      {"locate_models", AR, {text("path")}, Pool},
      {"locate_converter", TheRuntime, {text("path")}, Pool},
      {"install_media_support", TheRuntime, {}, Pool},
      {"get_model_acceleration", TheRuntime, {}, Pool},
      {"open_permission_settings", Nothing, {text("kind")}, Calling},
      {"permission_status", TheApp, {text("kind")}, Calling},
      {"permission_reset", TheApp, {text("kind")}, Pool},
      {"permission_assistant", TheApp, {text("kind"), text("action")}, Task},
      {"permission_drag", TheWindow, {}, Calling},
      {"system_audio_status", AR, {}, Pool},
      {"get_pending_crash", TheCrashReports, {}, Calling},
      {"dismiss_crash", TheCrashReports, {text("id")}, Calling},
      {"prepare_report", TheRuntime | TheCrashReports, {{"kind", Kind::ReportKind}, flag("includeDiagnostics")}, Pool},
      {"send_report", Nothing, {record("report")}, Task},
      {"copy_report", Nothing, {record("report")}, Pool},
      {"open_report_issues", Nothing, {}, Pool},
      {"check_for_updates", AR, {}, Calling},
      {"download_update", AR, {}, Calling},
      {"restart_to_update", AR, {}, Calling},
      {"dismiss_update_notice", AR, {}, Calling},
      {"get_model_library", TheRuntime, {}, Pool},
      {"start_model_install", TheRuntime, {text("id")}, Pool},
      {"cancel_model_install", TheRuntime, {text("id")}, Pool},
      {"remove_model", TheRuntime, {text("id"), flag("confirmed")}, Pool},
      {"install_asr_model", AR, {text("id")}, Pool},
      {"install_text_model", AR, {text("id")}, Pool},
      {"get_download_requirements", TheRuntime, {{"ids", Kind::Texts}}, Task},
      {"acknowledge_download_terms", AR, {record("acknowledgments")}, Task},
      {"open_download_license", Nothing, {text("group"), count("index")}, Pool},
      {"open_model_license", Nothing, {text("id")}, Pool},
      {"open_punctuation_model_page", TheRuntime, {maybe_text("id")}, Pool},
      {"get_ai_settings", TheRuntime, {}, Calling},
      {"save_ai_settings", TheRuntime, {record("settings")}, Calling},
      {"connect_openrouter", TheRuntime, {}, Pool},
      {"cancel_ai_connect", Nothing, {}, Calling},
      {"disconnect_openrouter", TheRuntime, {}, Calling},
      {"open_openrouter_privacy", Nothing, {}, Pool},
      {"list_ai_catalog", TheRuntime, {}, Pool},
      {"list_ai_models", TheRuntime, {}, Pool},
      {"check_ai_model", Nothing, {text("model")}, Pool},
      {"suggest_vocabulary", TheRuntime, {}, Pool},
      {"cancel_vocabulary_suggestions", Nothing, {}, Calling},
      {"get_snapshot", AR, {}, Pool},
      {"save_settings", AR, {record("settings")}, Pool},
      {"show_page", TheApp, {text("page")}, Pool},
      {"get_diagnostics", TheRuntime, {}, Calling},
      {"open_path", TheRuntime, {text("kind")}, Calling},
      {"open_legal_link", Nothing, {text("url")}, Pool},
      {"drag_screen_tab", TheWindow, {}, Task},
      {"start_dictation", AR, {}, Pool},
      {"stop_dictation", AR, {}, Pool},
      {"cancel_dictation", AR, {}, Pool},
      {"stop_cleanup", TheRuntime, {}, Pool},
      {"test_microphone", AR, {}, Pool},
      {"screen_tab_record", AR, {}, Pool},
      {"set_screen_tab",
       AR,
       {flag("visible"), maybe_flag("expanded"), maybe_flag("focus"), maybe_flag("pinned")},
       Pool},
      {"screen_tab_meeting", AR, {}, Pool},
      {"copy_last_dictation", TheRuntime, {}, Pool},
      {"copy_text", TheRuntime, {flag("original"), {"resultSessionId", Kind::Count, true}}, Pool},
      {"copy_smart_original", TheRuntime, {count("resultSessionId")}, Pool},
      {"copy_history", TheRuntime, {text("id"), flag("original")}, Pool},
      {"copy_history_pre_model", TheRuntime, {text("id")}, Pool},
      {"list_dictations", TheRuntime, {count("limit")}, Calling},
      {"count_dictations", TheRuntime, {}, Calling},
      {"delete_dictation", AR, {text("id"), flag("confirmed")}, Calling},
      {"delete_all_dictations", AR, {flag("confirmed")}, Calling},
      {"save_dictation_correction", AR, {text("id"), text("text"), maybe_text("scope")}, Calling},
      {"get_vocabulary", TheRuntime, {}, Calling},
      {"save_vocabulary", TheRuntime, {record("entries")}, Calling},
      {"get_learning", TheRuntime, {}, Calling},
      {"save_learning", TheRuntime, {record("entries")}, Calling},
      {"reset_learning", TheRuntime, {flag("confirmed")}, Calling},
      {"learn_correction", TheRuntime, {text("id"), text("heard"), text("written")}, Calling},
      {"list_meetings", TheRuntime, {}, Calling},
      {"get_meeting", TheRuntime, {text("id")}, Calling},
      // The recording command itself takes the title as optional text; the front end names the
      // source.
      {"start_meeting", AR, {maybe_text("title"), text("source")}, Pool},
      {"stop_meeting", AR, {}, Pool},
      {"import_media", AR, {text("path")}, Pool},
      {"join_meetings", AR, {{"ids", Kind::Texts}, maybe_text("title")}, Pool},
      {"transcribe_meeting", AR, {text("id"), maybe_text("model")}, Pool},
      {"clean_meeting", AR, {text("id")}, Pool},
      {"generate_notes", AR, {text("id"), {"preset", Kind::Preset}, text("instructions")}, Pool},
      {"cancel_meeting", AR, {text("id")}, Calling},
      {"save_meeting",
       AR,
       {text("id"), text("title"), text("transcript"), text("notes"), maybe_text("cleanedTranscript")},
       Calling},
      {"delete_meeting", AR, {text("id")}, Calling},
      {"meeting_speakers", TheRuntime, {text("id")}, Calling},
      {"rename_meeting_speaker", AR, {text("id"), text("from"), text("to")}, Calling},
      {"set_meeting_speaker_labels", AR, {text("id"), flag("enabled"), flag("confirmed")}, Calling},
      {"export_meeting", TheRuntime, {text("id"), text("path"), text("format"), maybe_text("transcriptVersion")}, Pool},
      {"export_meeting_audio", TheRuntime, {text("id"), text("path")}, Pool},
  };
  return table;
}

// Commands the table runs on the blocking pool whose bodies here await their work in a task
// instead: the copies wait for the clipboard on the runtime's executor, the dictation controls
// await the dictation's own steps, and the meeting recorder's commands await their one pool job,
// so that a job that throws or is dropped still answers with the pool's text. All of them keep
// the calling thread free.
const std::set<std::string_view> kAwaitingTasks = {
    "copy_last_dictation", "copy_text",         "copy_smart_original", "copy_history",       "copy_history_pre_model",
    "copy_report",         "start_dictation",   "stop_dictation",      "cancel_dictation",   "stop_cleanup",
    "test_microphone",     "screen_tab_record", "set_screen_tab",      "screen_tab_meeting", "prepare_report",
    "start_meeting",       "stop_meeting",      "import_media",        "join_meetings",
};

// Where this build runs a command elsewhere than the table says, on purpose.
const std::map<std::string_view, RunsOn> kMovedToThePool = {
    // The front end's calling thread is the window's main loop: commands that read or rewrite
    // files of the data folder, or reach the keychain, run on the blocking pool so that a slow
    // disk never stalls the window.
    {"get_ai_settings", RunsOn::BlockingPool},
    {"save_ai_settings", RunsOn::BlockingPool},
    {"disconnect_openrouter", RunsOn::BlockingPool},
    {"delete_dictation", RunsOn::BlockingPool},
    {"delete_all_dictations", RunsOn::BlockingPool},
    {"save_dictation_correction", RunsOn::BlockingPool},
    {"learn_correction", RunsOn::BlockingPool},
    {"list_meetings", RunsOn::BlockingPool},
    {"cancel_meeting", RunsOn::BlockingPool},
    {"save_meeting", RunsOn::BlockingPool},
    {"delete_meeting", RunsOn::BlockingPool},
    {"meeting_speakers", RunsOn::BlockingPool},
    {"rename_meeting_speaker", RunsOn::BlockingPool},
    {"set_meeting_speaker_labels", RunsOn::BlockingPool},
    // These tasks do their work in one blocking job: the onboarding's finish holds the settings
    // lock as every settings command does, and the download terms read and write their files.
    {"finish_onboarding", RunsOn::BlockingPool},
    {"get_download_requirements", RunsOn::BlockingPool},
    {"acknowledge_download_terms", RunsOn::BlockingPool},
};

// The report's preparation reaches the Runtime itself, under the key `runtime` its failure
// names, so its row does not ask the door for it.
const std::set<std::string_view> kReachesTheRuntimeItself = {"prepare_report"};

// A value each kind of argument accepts, and one it refuses.
json::Value accepted(Kind kind) {
  switch (kind) {
    case Kind::Text: return "x";
    case Kind::Flag: return true;
    case Kind::Count: return 1;
    case Kind::Texts: return json::Value::array({"x"});
    case Kind::Profile: return "balanced";
    case Kind::Preset: return "summary";
    case Kind::ReportKind: return "bug";
    case Kind::Record: return json::Value::object();
  }
  return nullptr;
}

json::Value refused(Kind kind) {
  switch (kind) {
    case Kind::Text: return 5;
    case Kind::Flag: return "yes";
    case Kind::Count: return "one";
    case Kind::Texts: return "x";
    case Kind::Profile: return "fastest";
    case Kind::Preset: return "Summary";
    case Kind::ReportKind: return "question";
    case Kind::Record: return 5;
  }
  return nullptr;
}

std::string bind_failure(const CommandRow& row, const json::Value& payload) {
  CommandArguments args{.door = CommandDoor::FrontEnd, .command = row.name, .payload = payload};
  Result<BoundBody> bound = row.bind(args);
  return bound ? std::string("(accepted)") : bound.error().message;
}

TEST(FrontEndCommandTable, TheTranscribedTableHoldsTheHundredNamesWithTheirPublishedCounts) {
  std::set<std::string_view> names;
  int calling = 0, tasks = 0, pooled = 0;
  for (const PublishedRow& row : published_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    calling += row.runs == Calling;
    tasks += row.runs != Calling;
    pooled += row.runs == Pool;
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(calling, 38);
  EXPECT_EQ(tasks, 62);
  EXPECT_EQ(pooled, 56);
  std::span<const std::string_view> served = ipc_command_names();
  EXPECT_EQ(std::set<std::string_view>(served.begin(), served.end()), names);
}

TEST(FrontEndCommandTable, EveryNameHasARow) {
  for (std::string_view name : ipc_command_names()) EXPECT_TRUE(has_ipc_route(name)) << name << " has no row";
}

TEST(ControlSocketCommandTable, EveryAllowListedNameHasARow) {
  std::span<const CliCommandSpec> specs = cli_command_specs();
  EXPECT_EQ(specs.size(), 85u);
  for (const CliCommandSpec& spec : specs) EXPECT_TRUE(has_cli_route(spec.command)) << spec.command << " has no row";
  // The socket's names for the two consent installs stand for the front end's install rows.
  for (std::string_view alias : {"consent_install_asr_model", "consent_install_text_model"}) {
    const DoorEntry* entry = find_socket_entry(alias);
    ASSERT_NE(entry, nullptr) << alias;
    ASSERT_NE(entry->row, nullptr) << alias;
    EXPECT_EQ(entry->row->name, alias.substr(std::string_view("consent_").size()));
  }
}

class EachPublishedRow : public ::testing::TestWithParam<PublishedRow> {};

TEST_P(EachPublishedRow, MatchesTheRowThisBuildServes) {
  const PublishedRow& published = GetParam();
  const DoorEntry* entry = find_front_end_entry(published.name);
  ASSERT_NE(entry, nullptr) << published.name << " is not in the front end's list";
  ASSERT_NE(entry->row, nullptr) << published.name << " has no row";
  const CommandRow& row = *entry->row;

  const bool door_supplies_runtime =
      (published.takes & TheRuntime) != 0 && !kReachesTheRuntimeItself.contains(published.name);
  EXPECT_EQ(row.takes_runtime == TakesRuntime::Yes, door_supplies_runtime) << "the Runtime";

  RunsOn expected = RunsOn::CallingThread;
  if (published.runs == Task) expected = RunsOn::Task;
  if (published.runs == Pool) expected = kAwaitingTasks.contains(published.name) ? RunsOn::Task : RunsOn::BlockingPool;
  if (auto moved = kMovedToThePool.find(published.name); moved != kMovedToThePool.end()) expected = moved->second;
  EXPECT_EQ(static_cast<int>(row.runs), static_cast<int>(expected)) << "where it runs";

  // Each key in the published order: with the keys before it given, a required key that is
  // absent is the first failure and names it, and a value of the wrong kind is refused under its
  // name, so no key is read out of order, skipped or added before it.
  json::Value payload = json::Value::object();
  bool every_key_accepted = true;
  for (const Key& key : published.keys) {
    if (!key.optional) {
      EXPECT_EQ(bind_failure(row, payload),
                fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}",
                            published.name, key.name));
    }
    json::Value wrong = payload;
    wrong[std::string(key.name)] = refused(key.kind);
    EXPECT_TRUE(bind_failure(row, wrong)
                    .starts_with(fmt::format("invalid args `{}` for command `{}`: ", key.name, published.name)))
        << key.name << ": " << bind_failure(row, wrong);
    if (key.optional) {
      json::Value null_member = payload;
      null_member[std::string(key.name)] = nullptr;
      const std::string failure = bind_failure(row, null_member);
      EXPECT_FALSE(failure.starts_with(fmt::format("invalid args `{}`", key.name)))
          << key.name << " may be null: " << failure;
    }
    payload[std::string(key.name)] = accepted(key.kind);
    every_key_accepted = every_key_accepted && key.kind != Kind::Record;
  }
  // With every published key given, nothing more is asked for.
  if (every_key_accepted) {
    EXPECT_EQ(bind_failure(row, payload), "(accepted)");
  }
}

INSTANTIATE_TEST_SUITE_P(FrontEndCommandTable, EachPublishedRow, ::testing::ValuesIn(published_table()),
                         [](const ::testing::TestParamInfo<PublishedRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace published
}  // namespace
}  // namespace murmlet
