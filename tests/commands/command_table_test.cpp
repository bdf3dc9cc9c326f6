/*
 * Sends the same commands through the app's two doors, the front end's calls and the control
 * socket, and requires the same answer from both. A table of cases drives this: each row is sent
 * as it stands and, where it names an argument, again without that argument and with a wrong
 * value. Both doors work on one runtime, so rows run in order and can see what earlier ones
 * changed. The remaining tests pin the command table itself, the published order of both lists,
 * and the result shapes that the web pages' script declares.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/openrouter_client.h"
#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "setup/release_feed.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/fake_url_opener.h"
#include "support/https_server.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// The figures that change from one call to the next whatever the door: the snapshot's revision
// and the free memory of the model library. Floats are compared as the 32-bit floats they are,
// since the socket widens them.
void drop_live_figures(json::Value& value) {
  // Works in place and goes down through objects and arrays, so a live figure is removed however
  // deep it sits. Integers, strings, booleans and nulls are left as they are.
  if (value.is_object()) {
    // Erasing a key that is absent does nothing, so no check is needed first. A new figure that
    // changes between two calls has to be added here, or rows that carry it will differ at random.
    for (const char* key : {"revision", "availableRamBytes", "availableVramBytes"}) value.erase(key);
    for (auto& member : value) drop_live_figures(member);
  } else if (value.is_array()) {
    for (auto& element : value) drop_live_figures(element);
  } else if (value.is_number_float()) {
    // The value 0.1 and its widened 32-bit form 0.10000000149011612 are different doubles, but
    // both turn into the second one here. Real differences smaller than a 32-bit float can show
    // are lost as well.
    value = static_cast<double>(static_cast<float>(value.get<double>()));
  }
}

// One answer, as a value with its live figures dropped, or "error: " and the text.
std::string answer_text(Result<json::Value> answer) {
  // JSON text never begins with the letter e, so a failure cannot be mistaken for a successful
  // answer that happens to contain the same words.
  if (!answer) return "error: " + answer.error().message;
  // The answer was taken by value, so trimming it does not touch the caller's copy.
  drop_live_figures(*answer);
  return answer->dump();
}

// One row of the comparison. Rows are filled in by position, so the order of the fields is part of
// the table's meaning and a new field belongs at the end, with a default.
struct DoorCase {
  // The names differ for the two install commands: the front end's install_asr_model is
  // consent_install_asr_model on the socket, and likewise for the text model. Each door's errors
  // are expected under its own name.
  std::string_view front_name;
  std::string_view socket_name;
  json::Value args;  // answered alike by both doors
  // The argument left out and then sent with a value of the wrong type; empty for none.
  std::string_view key = {};
  // Not necessarily another type: for the notes preset it is "Summary", a string in the wrong
  // letter case. Rows without a key never use it.
  json::Value wrong = nullptr;
  // Says what leaving out the key should lead to: a refusal from both doors, the same answer from
  // both, or a refusal from the front end alone.
  enum class Presence {
    Required,
    Optional,
    RequiredOnTheFrontEnd,  // the socket has a default
  } presence = Presence::Required;
  // Each door reads this argument with a decoder of its own, so the reasons differ.
  bool own_decoders = false;
};
using enum DoorCase::Presence;

// OpenRouter out of reach: the cloud commands fail alike on both doors without leaving the
// machine, and the sign-in stops at its address check, on another host than the API's.
OpenRouterSettings unreachable_openrouter() {
  OpenRouterSettings settings;
  // Port 1 on the loopback address, where no server is expected, so a connection attempt fails at
  // once instead of waiting.
  settings.api_base = "https://127.0.0.1:1";
  // The second address is pointed at the same place, so that neither of the two still leads to the
  // real service.
  settings.maker_origin = settings.api_base;
  return settings;
}

// Puts both doors in front of one runtime and one shell app. A change made through the front end
// is therefore already there when the socket asks, and a row's command has to answer the same
// twice in a row.
struct BothDoors : testing::RuntimeFixture {
  // Records what would have been opened, so the test can count and compare the pages at its end.
  testing::FakeUrlOpener opener;
  testing::FakeKeychain keychain;
  ScopedSlotValue<OpenRouterSettings> openrouter{openrouter_settings_slot(), unreachable_openrouter()};
  // The same runtime the front end uses, fetched anew by the hook. No quit task is given, and no
  // row sends quit_app.
  CliApp socket{.managed_runtime = [this] { return runtime; },
                .events = shell::event_sink(shell.app()),
                .start_quit_task = {},
                .shell_app = shell.app()};
  // A release feed on 127.0.0.1 that never answers: the first door's update check is still
  // running when the second door asks, so both answer with it running, and nothing leaves the
  // machine. Stopped before the shell, which ends the waiting check.
  testing::TempDir feed_folder;
  testing::TestCertificates feed_certificates = testing::make_test_certificates(feed_folder.path(), {"feed.test"});
  // Members of this struct are destroyed before the base that holds the shell, and in reverse
  // order, so the feed goes first, followed by its certificates and their folder.
  testing::HttpsTestServer feed{feed_certificates};

  void SetUp() override {
    testing::RuntimeFixture::SetUp();
    // The route is in place before the address is handed to the shell, so a check can never meet a
    // server without it.
    feed.route("/latest.json", testing::hanging_response());
    // The address is put together here because the test server's port is known only once it runs.
    // The shared pointer gives the shell its own hold on the configuration.
    shell::manage(shell.app(), std::make_shared<ReleaseFeedConfig>(ReleaseFeedConfig{
                                   .endpoint = "https://127.0.0.1:" + std::to_string(feed.port()) + "/latest.json",
                                   .current_version = "0.28.8",
                                   .certificate_authority_file = feed_certificates.authority_file.string(),
                               }));
  }

  // Turns the front end's callback into an ordinary return value. The command may answer at once
  // or later from another thread, so the call waits on a future, for a bounded time.
  Result<json::Value> through_front_end(std::string_view command, json::Value args) {
    // Shared, because the reply callback keeps its own hold on the promise. If the wait below
    // gives up, an answer that arrives afterwards still has a valid promise to fill.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::string(command), std::move(args)};
    // A command that the front end does not serve would never call back, so it is reported here
    // without waiting. The test looks for this very word.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return fail("unhandled");
    // Without a bound, one command that never replies would hang the whole run; this way it fails
    // its own row.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return fail("no answer");
    Result<std::string> text = answer.get();
    if (!text) return std::unexpected(text.error());
    // The front end answers with JSON text and the socket with a value. Parsing brings both to the
    // same form before they are compared.
    return json::Value::parse(*text);
  }

  Result<json::Value> through_socket(std::string_view command, const json::Value& args) {
    // This door returns its answer directly, so there is nothing to wait for.
    return dispatch_cli_request(socket, command, args);
  }
};

// The rows are sent one after another to the same runtime, so moving one can change what later
// ones answer. The list is static, which keeps the names that the test collects as views valid.
const std::vector<DoorCase>& door_cases() {
  // The entry leaves out scope, so the save also goes through the path for an absent optional
  // member.
  const json::Value vocabulary =
      json::Value::parse(R"([{"id":"v1","heard":"murm let","written":"Murmlet","enabled":true}])");
  // Written as JSON text with the member names as the pages send them, in camel case, and not
  // built from C++ values.
  const json::Value learned =
      json::Value::parse(R"([{"id":"l1","kind":"canonical","text":"OpenAI","sourceType":"manual","userPinned":true}])");
  // The positions are front name, socket name, args, key, wrong value, presence and own_decoders.
  // The fifth is easily misread: in the locate_models row, true is a wrong value for path and not
  // the flag for separate decoders, which is the seventh. A command with several arguments has one
  // row for each argument put to the test, as delete_dictation has for confirmed and for id. The
  // arguments are chosen so that answering twice does no harm, mostly by naming things that do not
  // exist.
  static const std::vector<DoorCase> cases = {
      {"save_settings", "save_settings", {{"settings", json::Value::object()}}, "settings", 5},
      {"system_audio_status", "system_audio_status", json::Value::object()},
      {"copy_last_dictation", "copy_last_dictation", json::Value::object()},
      // Refused alike: the terms of use are not accepted yet.
      {"start_dictation", "start_dictation", json::Value::object()},
      {"test_microphone", "test_microphone", json::Value::object()},
      // No dictation runs: both stops answer alike.
      {"stop_dictation", "stop_dictation", json::Value::object()},
      {"stop_cleanup", "stop_cleanup", json::Value::object()},
      {"cancel_dictation", "cancel_dictation", json::Value::object()},
      // Refused alike: the start it makes needs the terms of use.
      {"screen_tab_record", "screen_tab_record", json::Value::object()},
      {"set_screen_tab", "set_screen_tab", {{"visible", false}}, "visible", "yes"},
      {"set_screen_tab", "set_screen_tab", {{"visible", false}, {"pinned", true}}, "pinned", 1, Optional},
      {"count_dictations", "count_dictations", json::Value::object()},
      {"get_diagnostics", "get_diagnostics", json::Value::object()},
      {"copy_text", "copy_text", {{"original", true}}, "original", "true"},
      {"copy_text", "copy_text", {{"original", true}, {"resultSessionId", 3}}, "resultSessionId", -1, Optional},
      {"copy_smart_original", "copy_smart_original", {{"resultSessionId", 7}}, "resultSessionId", "7"},
      {"list_dictations", "list_dictations", {{"limit", 10}}, "limit", "5", RequiredOnTheFrontEnd},
      {"copy_history", "copy_history", {{"id", "none"}, {"original", true}}, "original", "yes"},
      {"copy_history_pre_model", "copy_history_pre_model", {{"id", "none"}}, "id", 5},
      {"get_vocabulary", "get_vocabulary", json::Value::object()},
      {"save_vocabulary", "save_vocabulary", {{"entries", vocabulary}}, "entries", json::Value::array({"x"})},
      {"get_learning", "get_learning", json::Value::object()},
      {"save_learning", "save_learning", {{"entries", learned}}, "entries", json::Value::array({"x"})},
      {"reset_learning", "reset_learning", {{"confirmed", false}}, "confirmed", "true"},
      {"delete_dictation", "delete_dictation", {{"id", "none"}, {"confirmed", false}}, "confirmed", "true"},
      {"delete_dictation", "delete_dictation", {{"id", "none"}, {"confirmed", true}}, "id", 5},
      {"delete_all_dictations", "delete_all_dictations", {{"confirmed", false}}, "confirmed", "yes"},
      {"save_dictation_correction", "save_dictation_correction", {{"id", "none"}, {"text", "x"}}, "text", 5},
      {"save_dictation_correction",
       "save_dictation_correction",
       {{"id", "none"}, {"text", "x"}, {"scope", "work"}},
       "scope",
       5,
       Optional},
      {"learn_correction", "learn_correction", {{"id", "none"}, {"heard", "a"}, {"written", "b"}}, "heard", 5},
      // No folder of this kind: nothing is opened, so the page count below holds.
      {"open_path", "open_path", {{"kind", "trash"}}, "kind", 5},
      {"get_meeting", "get_meeting", {{"id", "no-such-meeting"}}, "id", 5},
      // An empty library, and no such meeting: every meeting command answers alike.
      {"list_meetings", "list_meetings", json::Value::object()},
      {"cancel_meeting", "cancel_meeting", {{"id", "no-such-meeting"}}, "id", 5},
      {"save_meeting",
       "save_meeting",
       {{"id", "no-such-meeting"}, {"title", "Retro"}, {"transcript", ""}, {"notes", ""}},
       "notes",
       5},
      {"save_meeting",
       "save_meeting",
       {{"id", "no-such-meeting"}, {"title", "Retro"}, {"transcript", ""}, {"notes", ""}, {"cleanedTranscript", ""}},
       "cleanedTranscript",
       5,
       Optional},
      {"delete_meeting", "delete_meeting", {{"id", "no-such-meeting"}}, "id", 5},
      {"clean_meeting", "clean_meeting", {{"id", "no-such-meeting"}}, "id", 5},
      // A preset name in another letter case is no preset.
      {"generate_notes",
       "generate_notes",
       {{"id", "no-such-meeting"}, {"preset", "summary"}, {"instructions", ""}},
       "preset",
       "Summary"},
      {"meeting_speakers", "meeting_speakers", {{"id", "no-such-meeting"}}, "id", 5},
      {"rename_meeting_speaker",
       "rename_meeting_speaker",
       {{"id", "no-such-meeting"}, {"from", "Speaker 1"}, {"to", "Ana"}},
       "to",
       5},
      {"set_meeting_speaker_labels",
       "set_meeting_speaker_labels",
       {{"id", "no-such-meeting"}, {"enabled", true}, {"confirmed", false}},
       "enabled",
       "yes"},
      {"set_meeting_speaker_labels",
       "set_meeting_speaker_labels",
       {{"id", "no-such-meeting"}, {"enabled", true}, {"confirmed", true}},
       "confirmed",
       "yes",
       RequiredOnTheFrontEnd},
      {"transcribe_meeting", "transcribe_meeting", {{"id", "no-such-meeting"}}, "id", 5},
      {"transcribe_meeting",
       "transcribe_meeting",
       {{"id", "no-such-meeting"}, {"model", "moonshine-medium"}},
       "model",
       5,
       Optional},
      // The reminder was never acknowledged: both doors answer the recorder's refusal.
      {"start_meeting", "start_meeting", {{"title", "Planning"}, {"source", "both"}}, "title", 5, Optional},
      // Nothing records: both doors answer the recorder's refusal.
      {"stop_meeting", "stop_meeting", json::Value::object()},
      // Setup is not finished: both doors answer its gate before any reminder.
      {"screen_tab_meeting", "screen_tab_meeting", json::Value::object()},
      // Nothing to import and nothing to join: both doors answer the same refusal.
      {"import_media", "import_media", {{"path", "/no/such/folder/call.m4a"}}, "path", 5},
      {"join_meetings", "join_meetings", {{"ids", json::Value::array({"no-such-a", "no-such-b"})}}, "ids", 5},
      {"join_meetings",
       "join_meetings",
       {{"ids", json::Value::array({"no-such-a", "no-such-b"})}, {"title", "Both halves"}},
       "title",
       5,
       Optional},
      // No such meeting: both exports are refused before anything is written.
      {"export_meeting",
       "export_meeting",
       {{"id", "no-such-meeting"}, {"path", "/no/such/folder/notes.md"}, {"format", "markdown"}},
       "format",
       5},
      {"export_meeting",
       "export_meeting",
       {{"id", "no-such-meeting"},
        {"path", "/no/such/folder/notes.md"},
        {"format", "pdf"},
        {"transcriptVersion", "cleaned"}},
       "transcriptVersion",
       5,
       Optional},
      {"export_meeting_audio",
       "export_meeting_audio",
       {{"id", "no-such-meeting"}, {"path", "/no/such/folder/meeting.wav"}},
       "path",
       5},
      {"apply_setup_profile", "apply_setup_profile", {{"profile", "light"}}, "profile", 5, Required, true},
      {"complete_setup", "complete_setup", json::Value::object()},
      {"locate_models", "locate_models", {{"path", "/opt/models"}}, "path", true},
      {"get_setup", "get_setup", json::Value::object()},
      {"get_hardware_profile", "get_hardware_profile", json::Value::object()},
      // Nothing there: both doors answer the same refusal, and no converter is recorded.
      {"locate_converter", "locate_converter", {{"path", "/no/such/folder/ffmpeg"}}, "path", 5},
      // This build has no media package for the platform: both doors answer the same refusal.
      {"install_media_support", "install_media_support", json::Value::object()},
      {"get_model_library", "get_model_library", json::Value::object()},
      {"start_model_install", "start_model_install", {{"id", "whisper-small-metal"}}, "id", json::Value::array()},
      {"cancel_model_install", "cancel_model_install", {{"id", "whisper-small-metal"}}, "id", 1.5},
      {"remove_model", "remove_model", {{"id", "whisper-small-metal"}, {"confirmed", true}}, "confirmed", "true"},
      {"remove_model", "remove_model", {{"id", "whisper-small-metal"}, {"confirmed", false}}, "id", false},
      {"get_download_requirements",
       "get_download_requirements",
       {{"ids", json::Value::array({"ffmpeg"})}},
       "ids",
       json::Value::array({"ffmpeg", 1})},
      {"acknowledge_download_terms",
       "acknowledge_download_terms",
       {{"acknowledgments", json::Value::array()}},
       "acknowledgments",
       json::Value::array({5})},
      {"install_asr_model", "consent_install_asr_model", {{"id", "whisper-small"}}, "id", 5},
      {"install_text_model", "consent_install_text_model", {{"id", "lfm2.5-1.2b"}}, "id", 5},
      {"get_ai_settings", "get_ai_settings", json::Value::object()},
      {"save_ai_settings", "save_ai_settings", {{"settings", {{"backend", "local"}, {"model", ""}}}}, "settings", 5},
      {"save_ai_settings", "save_ai_settings", {{"settings", {{"backend", "openrouter"}, {"model", "a/b"}}}}},
      {"disconnect_openrouter", "disconnect_openrouter", json::Value::object()},
      {"connect_openrouter", "connect_openrouter", json::Value::object()},
      {"cancel_ai_connect", "cancel_ai_connect", json::Value::object()},
      {"list_ai_catalog", "list_ai_catalog", json::Value::object()},
      {"list_ai_models", "list_ai_models", json::Value::object()},
      {"check_ai_model", "check_ai_model", {{"model", "vendor/model"}}, "model", 5},
      {"check_ai_model", "check_ai_model", {{"model", "../x"}}},
      {"open_openrouter_privacy", "open_openrouter_privacy", json::Value::object()},
      // No dictations are saved: both doors answer the review's empty list without any model.
      {"suggest_vocabulary", "suggest_vocabulary", json::Value::object()},
      {"cancel_vocabulary_suggestions", "cancel_vocabulary_suggestions", json::Value::object()},
      {"get_snapshot", "get_snapshot", json::Value::object()},
      {"get_model_acceleration", "get_model_acceleration", json::Value::object()},
      {"show_page", "show_page", {{"page", "meetings"}}, "page", 5},
      {"show_page", "show_page", {{"page", "report"}}},
      {"permission_status", "permission_status", {{"kind", "microphone"}}, "kind", 5},
      // An unknown kind is refused before any tool runs.
      {"permission_reset", "permission_reset", {{"kind", "Microphone"}}, "kind", 5},
      {"permission_assistant", "permission_assistant", {{"kind", "microphone"}, {"action", "close"}}, "action", 5},
      {"check_for_updates", "check_for_updates", json::Value::object()},
      // Before any check: nothing to download or install, and nothing to hide.
      {"download_update", "download_update", json::Value::object()},
      {"restart_to_update", "restart_to_update", json::Value::object()},
      {"dismiss_update_notice", "dismiss_update_notice", json::Value::object()},
  };
  return cases;
}

// The text after `prefix`, or nothing when `text` does not begin with it.
std::optional<std::string> after(std::string_view prefix, const std::string& text) {
  // Tells a wrong prefix from an empty rest: the first gives no value, the second an empty string.
  // The callers check for both, since an error with a prefix and no reason would be useless.
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// A row leads to two calls, or to six when it names a key: as written, without the key, and with
// the wrong value, each through both doors. The first pair must agree completely; the others must
// fail or succeed as the row's presence says.
TEST_F(BothDoors, ReachTheSameBodyAndWordArgumentFailuresEachTheirOwnWay) {
  std::set<std::string_view> covered;
  for (const DoorCase& item : door_cases()) {
    // Adds the command and its arguments to any failure below, since the same checks run for each
    // row of the table.
    SCOPED_TRACE(std::string(item.socket_name) + " " + item.args.dump());
    covered.insert(item.socket_name);
    // The front end goes first in each pair. Where a command changes something, the socket
    // therefore meets the changed state, and the row expects the same answer even so.
    const std::string front = answer_text(through_front_end(item.front_name, item.args));
    const std::string socket = answer_text(through_socket(item.socket_name, item.args));
    EXPECT_EQ(front, socket);
    // Names the cause directly when the front end does not know a command, as happens with a
    // misspelt row.
    EXPECT_NE(front, "error: unhandled");
    // Rows without a key compare plain answers only. They serve commands without arguments and
    // further values of an argument that another row already tests.
    if (item.key.empty()) continue;

    json::Value without = item.args;
    // The remaining arguments stay valid, so whatever is refused now is refused because of this
    // one.
    without.erase(std::string(item.key));
    // For get_meeting and id, the front end says: invalid args `id` for command `get_meeting`, and
    // the socket says: Argument `id`. Whatever follows the prefix is the reason, which is compared
    // separately.
    const std::string front_prefix = fmt::format("invalid args `{}` for command `{}`: ", item.key, item.front_name);
    const std::string socket_prefix = fmt::format("Argument `{}`: ", item.key);
    Result<json::Value> front_missing = through_front_end(item.front_name, without);
    Result<json::Value> socket_missing = through_socket(item.socket_name, without);
    if (item.presence == Optional) {
      // An optional argument that is left out must not be refused by one door alone; the command
      // runs, and its answers are compared in full.
      EXPECT_EQ(answer_text(std::move(front_missing)), answer_text(std::move(socket_missing)));
    } else {
      ASSERT_FALSE(front_missing.has_value());
      // The front end words a missing key itself, so the complete text is known: for id of
      // get_meeting the reason reads, command get_meeting missing required key id.
      EXPECT_EQ(front_missing.error().message,
                front_prefix + fmt::format("command {} missing required key {}", item.front_name, item.key));
    }
    // Whether the command then succeeds is left open. It may well fail over a meeting that does
    // not exist, but not with a complaint about this argument.
    if (item.presence == RequiredOnTheFrontEnd) {
      // The socket reads its default and goes on to the body.
      EXPECT_TRUE(socket_missing.has_value() || !socket_missing.error().message.starts_with(socket_prefix))
          << socket_missing.error().message;
    } else if (item.presence == Required) {
      // On the socket a missing key is read as null, so the reason depends on the argument's
      // decoder. Only the prefix and the presence of some reason are checked here.
      ASSERT_FALSE(socket_missing.has_value());
      auto reason = after(socket_prefix, socket_missing.error().message);
      ASSERT_TRUE(reason.has_value()) << socket_missing.error().message;
      EXPECT_FALSE(reason->empty());
    }

    json::Value wrong = item.args;
    // Replaces the one value and keeps the others, so that the error has to name this key.
    wrong[std::string(item.key)] = item.wrong;
    Result<json::Value> front_wrong = through_front_end(item.front_name, wrong);
    Result<json::Value> socket_wrong = through_socket(item.socket_name, wrong);
    // These are ASSERTs because the lines below read the error, which may not be done on a result
    // that holds a value.
    ASSERT_FALSE(front_wrong.has_value());
    ASSERT_FALSE(socket_wrong.has_value());
    auto front_reason = after(front_prefix, front_wrong.error().message);
    auto socket_reason = after(socket_prefix, socket_wrong.error().message);
    ASSERT_TRUE(front_reason.has_value()) << front_wrong.error().message;
    ASSERT_TRUE(socket_reason.has_value()) << socket_wrong.error().message;
    // When the decoder is shared, the equality below extends this check to the socket's reason
    // too.
    EXPECT_FALSE(front_reason->empty());
    // Set only for the setup profile. There both prefixes are still required, and the socket's
    // exact wording is pinned by the argument tests of the dispatcher.
    if (!item.own_decoders) {
      EXPECT_EQ(*front_reason, *socket_reason) << "both doors read the argument with the same decoder";
    }
  }
  // Both doors opened the same page.
  const std::vector<std::vector<std::string>> opened = opener.wait_for_calls(2);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], opened[1]);
  // Every command that both doors route has its case here.
  for (const CliCommandSpec& spec : cli_command_specs()) {
    const CommandRow* row = find_command_row(spec.command);
    // These socket names are not the front end's, so looking them up by name cannot show that the
    // front end serves them too. The prefix stands in for that check.
    const bool aliased = spec.command.starts_with("consent_install_");
    const bool on_front_end = row != nullptr && row->doors.front_end != kNotServed;
    // A command counts when it is reachable from both sides; one that is listed but has no route
    // on the socket is left out.
    if ((on_front_end || aliased) && has_cli_route(spec.command)) {
      EXPECT_TRUE(covered.contains(spec.command)) << spec.command << " has no case";
    }
  }
}

// A row must have a unique name and be reachable through at least one door, so a row left behind
// after a command was dropped from both lists is found.
TEST(CommandTable, HoldsEachNameOnceAndOnlyNamesADoorServes) {
  std::set<std::string_view> names;
  std::span<const std::string_view> front_names = ipc_command_names();
  for (const CommandRow& row : command_rows()) {
    // insert reports false in second when the name is already in the set, which catches a
    // duplicate at its second row.
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " has two rows";
    const bool on_front_end = std::ranges::find(front_names, row.name) != front_names.end();
    EXPECT_TRUE(on_front_end || is_cli_command(row.name)) << row.name << " is served by no door";
    // Compares addresses, not contents: the lookup has to return the table's own row. With two
    // rows of one name, at least one of them would fail here as well.
    EXPECT_EQ(find_command_row(row.name), &row);
  }
  // One capital letter is enough to miss, and a miss is a null pointer that callers have to check,
  // as the coverage loop above does.
  EXPECT_EQ(find_command_row("Get_meeting"), nullptr);
}

// Both lists are published in this order: the pages are built against the first, and the
// socket's `commands` prints the second as it stands.
TEST(CommandTable, DrawsBothDoorsListsInTheirPublishedOrder) {
  // Spelled out in full instead of being derived from the table, so that a renamed, moved or lost
  // command shows up as a difference. A new front-end command has to be entered here at the same
  // position.
  const std::vector<std::string_view> front_end = {"begin_onboarding",
                                                   "confirm_onboarding_profile",
                                                   "queue_onboarding_download",
                                                   "onboarding_microphone",
                                                   "finish_onboarding",
                                                   "onboarding_paste_permission",
                                                   "complete_setup",
                                                   "get_setup",
                                                   "get_hardware_profile",
                                                   "apply_setup_profile",
                                                   "locate_models",
                                                   "locate_converter",
                                                   "install_media_support",
                                                   "get_model_acceleration",
                                                   "open_permission_settings",
                                                   "permission_status",
                                                   "permission_reset",
                                                   "permission_assistant",
                                                   "permission_drag",
                                                   "system_audio_status",
                                                   "get_pending_crash",
                                                   "dismiss_crash",
                                                   "prepare_report",
                                                   "send_report",
                                                   "copy_report",
                                                   "open_report_issues",
                                                   "check_for_updates",
                                                   "download_update",
                                                   "restart_to_update",
                                                   "dismiss_update_notice",
                                                   "get_model_library",
                                                   "start_model_install",
                                                   "cancel_model_install",
                                                   "remove_model",
                                                   "install_asr_model",
                                                   "install_text_model",
                                                   "get_download_requirements",
                                                   "acknowledge_download_terms",
                                                   "open_download_license",
                                                   "open_model_license",
                                                   "open_punctuation_model_page",
                                                   "get_ai_settings",
                                                   "save_ai_settings",
                                                   "connect_openrouter",
                                                   "cancel_ai_connect",
                                                   "disconnect_openrouter",
                                                   "open_openrouter_privacy",
                                                   "list_ai_catalog",
                                                   "list_ai_models",
                                                   "check_ai_model",
                                                   "suggest_vocabulary",
                                                   "cancel_vocabulary_suggestions",
                                                   "get_snapshot",
                                                   "save_settings",
                                                   "show_page",
                                                   "get_diagnostics",
                                                   "open_path",
                                                   "open_legal_link",
                                                   "drag_screen_tab",
                                                   "start_dictation",
                                                   "stop_dictation",
                                                   "cancel_dictation",
                                                   "stop_cleanup",
                                                   "test_microphone",
                                                   "screen_tab_record",
                                                   "set_screen_tab",
                                                   "screen_tab_meeting",
                                                   "copy_last_dictation",
                                                   "copy_text",
                                                   "copy_smart_original",
                                                   "copy_history",
                                                   "copy_history_pre_model",
                                                   "list_dictations",
                                                   "count_dictations",
                                                   "delete_dictation",
                                                   "delete_all_dictations",
                                                   "save_dictation_correction",
                                                   "get_vocabulary",
                                                   "save_vocabulary",
                                                   "get_learning",
                                                   "save_learning",
                                                   "reset_learning",
                                                   "learn_correction",
                                                   "list_meetings",
                                                   "get_meeting",
                                                   "start_meeting",
                                                   "stop_meeting",
                                                   "import_media",
                                                   "join_meetings",
                                                   "transcribe_meeting",
                                                   "clean_meeting",
                                                   "generate_notes",
                                                   "cancel_meeting",
                                                   "save_meeting",
                                                   "delete_meeting",
                                                   "meeting_speakers",
                                                   "rename_meeting_speaker",
                                                   "set_meeting_speaker_labels",
                                                   "export_meeting",
                                                   "export_meeting_audio"};
  std::span<const std::string_view> names = ipc_command_names();
  // The span is copied into a vector because spans have no equality operator. Vectors compare
  // element by element, so the order counts and not just the set of names.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), front_end);

  // The second text is the argument help that the socket's commands answer shows. A question mark
  // marks an argument that may be left out, as in "id, model?". The reverse does not hold: limit
  // stands without a mark, although the socket has a default for it.
  const std::vector<std::pair<std::string_view, std::string_view>> socket = {
      {"ping", ""},
      {"commands", ""},
      {"get_state", ""},
      {"get_snapshot", ""},
      {"save_settings", "settings"},
      {"get_diagnostics", ""},
      {"get_model_acceleration", ""},
      {"show_page", "page"},
      {"open_path", "kind"},
      {"start_dictation", ""},
      {"stop_dictation", ""},
      {"cancel_dictation", ""},
      {"stop_cleanup", ""},
      {"test_microphone", ""},
      {"set_screen_tab", "visible, expanded?, focus?, pinned?"},
      {"screen_tab_record", ""},
      {"screen_tab_meeting", ""},
      {"copy_last_dictation", ""},
      {"copy_text", "original, resultSessionId?"},
      {"copy_smart_original", "resultSessionId"},
      {"list_dictations", "limit"},
      {"count_dictations", ""},
      {"delete_dictation", "id, confirmed"},
      {"delete_all_dictations", "confirmed"},
      {"save_dictation_correction", "id, text, scope?"},
      {"copy_history", "id, original"},
      {"copy_history_pre_model", "id"},
      {"get_vocabulary", ""},
      {"save_vocabulary", "entries"},
      {"get_learning", ""},
      {"save_learning", "entries"},
      {"reset_learning", "confirmed"},
      {"learn_correction", "id, heard, written"},
      {"list_meetings", ""},
      {"get_meeting", "id"},
      {"start_meeting", "title, source"},
      {"stop_meeting", ""},
      {"import_media", "path"},
      {"join_meetings", "ids, title?"},
      {"transcribe_meeting", "id, model?"},
      {"cancel_meeting", "id"},
      {"save_meeting", "id, title, transcript, notes, cleanedTranscript?"},
      {"clean_meeting", "id"},
      {"set_meeting_speaker_labels", "id, enabled, confirmed"},
      {"meeting_speakers", "id"},
      {"rename_meeting_speaker", "id, from, to"},
      {"generate_notes", "id, preset, instructions"},
      {"export_meeting", "id, path, format, transcriptVersion?"},
      {"export_meeting_audio", "id, path"},
      {"delete_meeting", "id"},
      {"system_audio_status", ""},
      {"permission_status", "kind"},
      {"permission_assistant", "kind, action"},
      {"permission_reset", "kind"},
      {"get_setup", ""},
      {"get_hardware_profile", ""},
      {"apply_setup_profile", "profile"},
      {"complete_setup", ""},
      {"locate_models", "path"},
      {"locate_converter", "path"},
      {"install_media_support", ""},
      {"get_model_library", ""},
      {"start_model_install", "id"},
      {"cancel_model_install", "id"},
      {"remove_model", "id, confirmed"},
      {"get_download_requirements", "ids"},
      {"acknowledge_download_terms", "acknowledgments"},
      {"consent_install_asr_model", "id"},
      {"consent_install_text_model", "id"},
      {"get_ai_settings", ""},
      {"save_ai_settings", "settings"},
      {"connect_openrouter", ""},
      {"cancel_ai_connect", ""},
      {"open_openrouter_privacy", ""},
      {"disconnect_openrouter", ""},
      {"list_ai_models", ""},
      {"list_ai_catalog", ""},
      {"check_ai_model", "model"},
      {"suggest_vocabulary", ""},
      {"cancel_vocabulary_suggestions", ""},
      {"check_for_updates", ""},
      {"download_update", ""},
      {"restart_to_update", ""},
      {"dismiss_update_notice", ""},
      {"quit_app", ""}};
  // Copied into pairs so that both columns are compared in one step, including the help text.
  std::vector<std::pair<std::string_view, std::string_view>> specs;
  for (const CliCommandSpec& spec : cli_command_specs()) specs.emplace_back(spec.command, spec.args);
  // The dispatcher's test also expects 85 entries, with ping at 0, set_screen_tab at 14 and
  // quit_app at 84. A command inserted in this list therefore has to be followed up there.
  EXPECT_EQ(specs, socket);
}

// The pages check each command's result against the shape of its group in checks.js; a group may
// only name commands the front end sends, and a name the front end sends without a group answers
// the pages unchecked, which only these do.
TEST(CommandTable, TheFrontEndsResultShapesNameOnlyItsCommands) {
  // The path is a macro supplied by the build. It is printed when the file cannot be opened, since
  // a wrong path would otherwise look like a script without groups.
  std::ifstream file(MURMLET_WEB_CHECKS_SCRIPT);
  ASSERT_TRUE(file.is_open()) << MURMLET_WEB_CHECKS_SCRIPT;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function and not a string.
  const std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The script is searched as text and not run, so this test depends on the exact spelling of the
  // declaration. Reformatting that line in the script makes the search fail.
  const std::size_t start = script.find("const commandGroups = {");
  ASSERT_NE(start, std::string::npos);
  // Takes the first closing brace and semicolon at the very start of a line. Nested objects do not
  // end the search as long as their closing lines are indented.
  const std::size_t end = script.find("\n};", start);
  ASSERT_NE(end, std::string::npos);
  const std::string groups = script.substr(start, end - start);

  // A multiset keeps repeated names, which is what lets the count below find a command listed in
  // two groups.
  std::multiset<std::string> grouped;
  // Matches whole strings in double quotes made of small letters and underscores. Anything else in
  // quotes, such as a text with a digit or a capital, is passed over and not taken for a command.
  const std::regex quoted("\"([a-z_]+)\"");
  // The iterator refers to groups and does not copy it, so that string has to outlive the loop.
  for (auto match = std::sregex_iterator(groups.begin(), groups.end(), quoted); match != std::sregex_iterator();
       ++match) {
    // Group 1 is the name without its quotes.
    grouped.insert((*match)[1].str());
  }
  std::span<const std::string_view> names = ipc_command_names();
  // Copied into owned strings so that the names can be looked up with those taken from the script.
  const std::set<std::string> front_end(names.begin(), names.end());
  for (const std::string& name : grouped) {
    EXPECT_TRUE(front_end.contains(name)) << name << " is not a front-end command";
    // A name listed twice is visited twice, so it is also reported twice.
    EXPECT_EQ(grouped.count(name), 1u) << name << " is in two groups";
  }
  // The check in the other direction: front-end commands that no group mentions.
  std::set<std::string> unchecked;
  for (const std::string& name : front_end) {
    if (!grouped.contains(name)) unchecked.insert(name);
  }
  // The comparison is exact, so it fails both when a new front-end command gets no group and when
  // one of these six is given one. In the second case the name has to be taken off this list.
  EXPECT_EQ(unchecked,
            (std::set<std::string>{"install_asr_model", "install_text_model", "join_meetings", "meeting_speakers",
                                   "onboarding_paste_permission", "rename_meeting_speaker"}));
}

}  // namespace
}  // namespace murmlet
