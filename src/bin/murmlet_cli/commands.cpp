/*
 * Turns the words of a command line into one run of the tool. The grammar table is walked from the
 * top, and the first row that fits either sends a fixed application command or calls a handler
 * with all the words. Handlers that need the application ask it through call_application and print
 * JSON from its reply. Failures travel back as CliError values to run_cli, which turns them into
 * text on standard error and an exit code.
 */
#include "bin/murmlet_cli/commands.h"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_integration/agent_integration.h"
#include "base/text_utf8.h"
#include "bin/murmlet_cli/dictation.h"
#include "bin/murmlet_cli/guide.h"
#include "bin/murmlet_cli/launch.h"
#include "bin/murmlet_cli/mcp.h"
#include "bin/murmlet_cli/meetings.h"
#include "bin/murmlet_cli/output.h"
#include "bin/murmlet_cli/socket_client.h"
#include "bin/murmlet_cli/usage.h"
#include "platform/files.h"
#include "platform/process.h"

namespace murmlet::cli {

namespace {

using Words = std::span<const std::string>;

// Borrows the options and words of the scanned arguments, which must outlive it. The words still
// include the command's own, so words[0] is "settings" in `settings get`.
struct Run {
  const CliOptions& options;
  Words words;
};

// Whether the run's --detach switch travels with the request.
enum class DetachSwitch { Travels, Ignored };

// Yes needs both: the user gave --detach and the caller lets it through. Every other combination
// gives No.
Detach detach_for(const CliOptions& options, DetachSwitch detach_switch) {
  return detach_switch == DetachSwitch::Travels && options.detach ? Detach::Yes : Detach::No;
}

// Sends `command` with `args` and prints its result.
CliResult<void> call_and_print(const CliOptions& options, std::string_view command, const json::Value& args,
                               DetachSwitch detach_switch) {
  auto result = call_application(options, command, args, detach_for(options, detach_switch));
  if (!result) return std::unexpected(std::move(result.error()));
  return print_json(*result);
}

// Puts the words back into one line for an error message, with single spaces between them and none
// at the ends.
std::string joined(Words words) {
  std::string text;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (at > 0) text += ' ';
    text += words[at];
  }
  return text;
}

std::string json_reader_message(const json::ParseFailure& failure) {
  return fmt::format("{} at line {}, column {}", failure.reason, failure.line, failure.column);
}

// Takes a Run to fit the Handler signature, as the next handlers do; neither words nor options
// change what is printed.
CliResult<void> print_usage(const Run&) {
  write_standard_output(usage_text());
  return {};
}

CliResult<void> print_version(const Run&) {
  write_standard_output(version_line());
  return {};
}

CliResult<void> print_guide(const Run&) {
  write_standard_output(guide_text());
  return {};
}

CliResult<void> serve_mcp(const Run&) {
  run_mcp_pointer_server();
  return {};
}

// Builds a short summary from a single get_state reply, so its members describe the same moment.
// Only `cli` is found here, from the path of this executable. The call uses Detach::No even when
// --detach was given, because the reply is needed to build the summary.
CliResult<void> show_status(const Run& run) {
  auto state = call_application(run.options, "get_state", json::Value::object(), Detach::No);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Value settings = member_or_null(*state, "settings");

  // Meetings fall back to the dictation model when they have none of their own: with
  // meetingAsrModel "" and asrModel "x", both dictationModel and meetingModel print "x". The type
  // is tested first because get_ref throws on a value that is not a string.
  json::Value meeting_model = member_or_null(settings, "meetingAsrModel");
  if (!meeting_model.is_string() || meeting_model.get_ref<const std::string&>().empty()) {
    meeting_model = member_or_null(settings, "asrModel");
  }
  json::Value tool_path = nullptr;
  // A native path need not be valid UTF-8, which JSON text requires. When the path cannot be
  // found, `cli` stays null and the status is still printed.
  if (auto executable = platform::current_executable_path()) tool_path = lossy_utf8(executable->native());

  json::Value status = {
      {"version", member_or_null(*state, "version")},
      {"state", member_or_null(*state, "state")},
      {"meetingRecording", member_or_null(*state, "meetingRecording")},
      {"activeMeetingId", member_or_null(*state, "activeMeetingId")},
      {"error", member_or_null(*state, "error")},
      {"dictationModel", member_or_null(settings, "asrModel")},
      {"meetingModel", meeting_model},
      {"meetingSpeakerLabels", member_or_null(settings, "meetingSpeakerLabels")},
      {"notesModel", member_or_null(settings, "notesModel")},
      {"cli", tool_path},
  };
  return print_json(status);
}

CliResult<void> quit_application(const Run&) {
  // Quitting never starts the application, whatever the command line said.
  CliOptions quit_options{.no_launch = true};
  // The fresh options carry over nothing from the run's own, and Ignored keeps --detach out of the
  // request as well.
  return call_and_print(quit_options, "quit_app", json::Value::object(), DetachSwitch::Ignored);
}

CliResult<void> open_page(const Run& run) {
  // The page is the application's to check.
  std::string page = run.words.size() > 1 ? run.words[1] : "dictation";
  return call_and_print(run.options, "show_page", {{"page", page}}, DetachSwitch::Travels);
}

// A value typed on the command line: JSON when it parses, else the text itself.
json::Value setting_value(const std::string& text) {
  // So `true` becomes a boolean and `5` a number, while `large` does not parse and stays a string.
  // To store digits as text, the argument must hold JSON quotes: `"5"`. An empty text is not JSON
  // either and gives an empty string.
  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  return parsed ? std::move(*parsed) : json::Value(text);
}

// Reads the current settings, changes the named members in that copy and sends the whole object
// back, not just the changed keys. When a key is given twice, the later pair wins.
CliResult<void> set_settings(const Run& run) {
  auto state = call_application(run.options, "get_state", json::Value::object(), Detach::No);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Value settings = member_or_null(*state, "settings");
  if (!settings.is_object()) return failed_error("Murmlet returned no settings.");

  // Every pair is checked before anything is sent: one bad pair saves none of them.
  for (const std::string& word : run.words.subspan(2)) {
    // The first equals sign splits the word, so a value may hold more of them: `a=b=c` sets `a` to
    // `b=c`.
    std::size_t equals = word.find('=');
    if (equals == std::string::npos) return usage_error(fmt::format("Use key=value, not `{}`.", word));
    std::string key = word.substr(0, equals);
    // The settings just fetched serve as the list of known keys, so a misspelt key is refused
    // instead of added. The iterator points into `settings`, and assigning through it edits the
    // object that is sent below.
    auto member = settings.find(key);
    if (member == settings.end()) {
      return usage_error(fmt::format("Unknown setting `{}`. Run `murmlet-cli settings get` to list them.", key));
    }
    *member = setting_value(word.substr(equals + 1));
  }

  auto saved = call_application(run.options, "save_settings", {{"settings", settings}}, Detach::No);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Prints the settings from the application's reply, not the object that was sent.
  return print_json(member_or_null(*saved, "settings"));
}

CliResult<void> run_settings(const Run& run) {
  Words words = run.words;
  // The count includes "settings" itself: `settings` and `settings get` show everything, and
  // `settings get asrModel`, three words, shows one member.
  bool show_all = words.size() == 1 || (words.size() == 2 && words[1] == "get");
  if (show_all || (words.size() == 3 && words[1] == "get")) {
    auto state = call_application(run.options, "get_state", json::Value::object(), Detach::No);
    if (!state) return std::unexpected(std::move(state.error()));
    json::Value settings = member_or_null(*state, "settings");
    return print_json(show_all ? settings : member_or_null(settings, words[2]));
  }
  // At least three words means at least one pair, and set_settings relies on this when it skips
  // the first two.
  if (words.size() >= 3 && words[1] == "set") return set_settings(run);
  return usage_error("Use `settings get [key]` or `settings set key=value ...`.");
}

// The grammar row lets one or two words follow `invoke`, so words[1], the command name, is always
// there. Without a second word the arguments are an empty object.
CliResult<void> invoke_command(const Run& run) {
  json::Value args = json::Value::object();
  if (run.words.size() == 3) {
    // When a key is repeated in the typed object, its last value is used.
    auto parsed = json::parse_document(run.words[2], json::DuplicateKeys::KeepLast);
    if (!parsed) return usage_error("Arguments must be a JSON object: " + json_reader_message(parsed.error()));
    // Any JSON value goes as it is: the control socket accepts it, and the command then finds
    // its arguments missing and says which.
    args = std::move(*parsed);
  }
  return call_and_print(run.options, run.words[1], args, DetachSwitch::Travels);
}

// The rows of an agent pass as the tool prints them: `target`, `state`, then `detail` when the
// row has one.
json::Record agent_rows_json(const std::vector<AgentTargetRow>& rows) {
  json::Record list = json::Record::array();
  for (const AgentTargetRow& row : rows) {
    json::Record item;
    item["target"] = row.target;
    item["state"] = std::string(agent_target_state_word(row.state));
    if (row.detail) item["detail"] = lossy_utf8(*row.detail);
    list.push_back(std::move(item));
  }
  return list;
}

// The agent passes run here, without the application.
CliResult<void> run_agents(const Run& run) {
  // There is a second word here: the table lists `agents` with nothing after it first, and that
  // row takes the single-word case.
  const std::string& word = run.words[1];
  const bool known =
      word == "status" || word == "install" || word == "remove" || word == "ensure" || word == "uninstall";
  if (run.words.size() != 2 || !known) return usage_error("Use `agents status|install|remove`.");

  auto executable = platform::current_executable_path();
  if (!executable) return failed_error(platform::error_text(executable.error()));
  const std::filesystem::path data_folder = cli_data_folder();

  std::vector<AgentTargetRow> rows;
  if (word == "status") {
    rows = run_agent_integration(AgentIntegrationMode::Status, *executable, data_folder);
  } else if (word == "install") {
    rows = run_agent_integration(AgentIntegrationMode::Install, *executable, data_folder);
  } else if (word == "remove") {
    rows = run_agent_integration(AgentIntegrationMode::Remove, *executable, data_folder);
  } else if (word == "ensure") {
    rows = ensure_agent_integration(*executable, data_folder);
  } else {
    // The same pass as `remove`; what sets `uninstall` apart is that the marker file is deleted
    // afterwards. The result of that deletion is dropped, so it changes neither the rows nor the
    // exit code.
    rows = run_agent_integration(AgentIntegrationMode::Remove, *executable, data_folder);
    // Without the marker the application installs again at its next start.
    (void)platform::remove_file(data_folder / kAgentMarkerName);
  }
  // The rows are printed before they are searched for failures, because the error text sends the
  // user to their `detail`. A run with one failed target therefore prints every row and still ends
  // with an error.
  if (auto printed = print_json(agent_rows_json(rows)); !printed) return printed;
  for (const AgentTargetRow& row : rows) {
    if (row.state == AgentTargetState::Failed) return failed_error("Some targets could not be updated; see `detail`.");
  }
  return {};
}

// Dropping the first word makes `meeting` and `meetings` the same to the called function.
CliResult<void> run_meetings(const Run& run) { return run_meetings_command(run.options, run.words.subspan(1)); }

CliResult<void> run_dictation(const Run& run) { return run_dictation_command(run.options, run.words.subspan(1)); }

// A row that sends one command with empty arguments and prints its result.
struct Forward {
  std::string_view command;
  DetachSwitch detach_switch;
};

using Handler = CliResult<void> (*)(const Run&);

// How many words may follow the row's own.
enum class Rest { None, OptionalWord, OneOrTwoWords, AnyWords };

// One line of the grammar: the words it starts with, how many may follow, and what it does. A
// Forward needs no code of its own; a Handler receives the full Run, the row's own words included.
struct GrammarRow {
  std::string_view words;  // the row's own words, separated by spaces; empty for no words
  Rest rest;
  std::variant<Forward, Handler> action;
};

// The first fitting row wins, so order matters where two rows share their words: `agents` with
// nothing after it must come before `agents` with any words, or the guide would never be reached
// that way. Rows with Rest::None refuse extra words, so `models list` passes over "models" and is
// taken by "models list".
const GrammarRow kGrammar[] = {
    {"", Rest::None, print_usage},
    {"help", Rest::None, print_usage},
    {"help agents", Rest::None, print_guide},
    {"version", Rest::None, print_version},
    {"guide", Rest::None, print_guide},
    {"mcp", Rest::None, serve_mcp},
    {"status", Rest::None, show_status},
    {"quit", Rest::None, quit_application},
    {"open", Rest::OptionalWord, open_page},
    {"settings", Rest::AnyWords, run_settings},
    {"models", Rest::None, Forward{"get_model_library", DetachSwitch::Travels}},
    {"models list", Rest::None, Forward{"get_model_library", DetachSwitch::Travels}},
    {"ai", Rest::None, Forward{"get_ai_settings", DetachSwitch::Travels}},
    {"ai settings", Rest::None, Forward{"get_ai_settings", DetachSwitch::Travels}},
    {"vocabulary", Rest::None, Forward{"get_vocabulary", DetachSwitch::Travels}},
    {"vocabulary list", Rest::None, Forward{"get_vocabulary", DetachSwitch::Travels}},
    {"diagnostics", Rest::None, Forward{"get_diagnostics", DetachSwitch::Travels}},
    {"snapshot", Rest::None, Forward{"get_snapshot", DetachSwitch::Travels}},
    {"commands", Rest::None, Forward{"commands", DetachSwitch::Travels}},
    {"ping", Rest::None, Forward{"ping", DetachSwitch::Travels}},
    {"invoke", Rest::OneOrTwoWords, invoke_command},
    // `agents` alone is the guide; with more words, an agent pass.
    {"agents", Rest::None, print_guide},
    {"agents", Rest::AnyWords, run_agents},
    {"dictation", Rest::AnyWords, run_dictation},
    {"meetings", Rest::AnyWords, run_meetings},
    {"meeting", Rest::AnyWords, run_meetings},
};

// The pieces are views into `text` and must not outlive it. An empty text gives no words, which
// makes the table's first row match a bare command line.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    // Without a space, `space` is npos and substr takes all that is left; the next line then
    // empties `text` and ends the loop.
    words.push_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return words;
}

bool rest_fits(Rest rest, std::size_t count) {
  switch (rest) {
    case Rest::None: return count == 0;
    case Rest::OptionalWord: return count <= 1;
    case Rest::OneOrTwoWords: return count == 1 || count == 2;
    case Rest::AnyWords: return true;
  }
  return false;
}

// For `invoke ping {}` and the row "invoke", one word is the row's own and two are left over,
// which OneOrTwoWords accepts.
bool matches(const GrammarRow& row, Words words) {
  std::vector<std::string_view> own = split_words(row.words);
  // Must come first: the loop indexes `words` up to the row's own count, and the subtraction at
  // the end would wrap around if there were fewer.
  if (words.size() < own.size()) return false;
  for (std::size_t at = 0; at < own.size(); ++at) {
    if (words[at] != own[at]) return false;
  }
  return rest_fits(row.rest, words.size() - own.size());
}

}  // namespace

CliResult<void> run_command(const ScannedArguments& scanned) {
  Run run{scanned.options, scanned.words};
  for (const GrammarRow& row : kGrammar) {
    if (!matches(row, run.words)) continue;
    if (const auto* forward = std::get_if<Forward>(&row.action)) {
      return call_and_print(run.options, forward->command, json::Value::object(), forward->detach_switch);
    }
    // The action is a Handler here, since the Forward case has returned, so std::get cannot throw.
    return std::get<Handler>(row.action)(run);
  }
  // At least one word is present here, because the table's first row takes an empty command line.
  return usage_error("Unknown command: " + joined(run.words));
}

int run_cli(std::span<const std::string> arguments) {
  auto scanned = scan_arguments(arguments);
  // A failed scan and a failed command end in the same outcome, so both are reported by the lines
  // below.
  CliResult<void> outcome = scanned ? run_command(*scanned) : std::unexpected(std::move(scanned.error()));
  if (outcome) return kExitOk;
  std::string text = error_output(outcome.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return exit_code_of(outcome.error().kind);
}

}  // namespace murmlet::cli
