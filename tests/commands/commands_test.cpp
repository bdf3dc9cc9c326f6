/*
 * Drives the command dispatcher as a window would: a command name and JSON arguments go in, and
 * the text handed to the reply callback is compared with the expected wording. Replies can arrive
 * from another thread, so they travel through a promise and a future, and waits on them are
 * bounded. Tests on the Dispatcher fixture have a runtime and a running shell, while one test runs
 * a shell alone to see the failure. The CommandTable and CommandPayloads tests skip dispatch and
 * check the name table and the JSON readers and writers directly. Some tests change state that is
 * reached through free functions, and set it back before they end.
 */
#include "commands/commands.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "app/runtime.h"
#include "base/clock.h"
#include "commands/command_arms.h"
#include "dictation/corrections.h"
#include "dictation/dictation_history.h"
#include "dictation/learning.h"
#include "dictation/paste_permission.h"
#include "platform/accessibility_trust.h"
#include "platform/settings_pane.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/fake_url_opener.h"
#include "support/manual_clock_driver.h"
#include "support/running_shell.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::RunningShell;
using testing::ScopedEnv;
using testing::TempDir;

// Records the one answer of a call.
struct Responder {
  // Shared with the reply, so an answer that comes after the Responder is gone still has a live
  // promise to write to. The member order matters: the future and the reply are both initialised
  // from this pointer.
  std::shared_ptr<std::promise<Result<std::string>>> promise = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> answer = promise->get_future();
  // A promise takes one value, so a command that replied twice would make set_value throw
  // std::future_error.
  shell::CallReply reply = [promise = promise](Result<std::string> result) { promise->set_value(std::move(result)); };

  // A timeout of 0ms is a plain poll, which the tests use to show that no answer has come yet. It
  // leaves the answer in the future for a later get().
  bool answered_within(std::chrono::milliseconds timeout) {
    return answer.wait_for(timeout) == std::future_status::ready;
  }
  // Turns a missing reply into an error result, so a lost answer fails the test instead of hanging
  // it. Taking the answer empties the future, so call this once per Responder.
  Result<std::string> get(std::chrono::milliseconds timeout = testing::kThreadWaitBound) {
    if (!answered_within(timeout)) return fail("no answer");
    return answer.get();
  }
};

// Adds two ways of calling to the fixture: send() returns the dispatcher's verdict and leaves the
// answer in the caller's Responder, while call() folds verdict, waiting and answer into one string
// to compare.
struct Dispatcher : testing::RuntimeFixture {
  // Calls come from the window label "main". The reply is passed as the Responder's own member,
  // not as a temporary, so a test can check afterwards whether the dispatcher took it.
  shell::CommandHandling send(std::string command, json::Value args, Responder& responder) {
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    return dispatch_ipc_command(shell.app(), call, responder.reply);
  }

  // The answer of a call that the dispatcher handles: the JSON text, or "error: " and its text.
  std::string call(std::string command, json::Value args = json::Value::object()) {
    // One Responder per call, because its promise can be set just once. The wait below covers arms
    // that answer at once and arms that answer from another thread; if the time runs out, the
    // result reads "error: no answer".
    Responder responder;
    if (send(std::move(command), std::move(args), responder) != shell::CommandHandling::Handled) return "unhandled";
    Result<std::string> answer = responder.get();
    return answer ? *answer : "error: " + answer.error().message;
  }
};

// Near misses of a real name (other case, trailing space, a missing letter, an empty string) must
// come back NotHandled, with the reply untouched, since the shell still has to answer them.
TEST_F(Dispatcher, LeavesNamesOutsideTheTableToTheShell) {
  for (std::string name : {"List_dictations", "list_dictations ", "list_dictation", "", "plugin:event|listen",
                           // in the table, but its command is not in this build yet
                           "stop_dictation"}) {
    // Skips the name as soon as it has a route, because dispatching it would then be handled and
    // the NotHandled check would no longer apply.
    if (name == "stop_dictation" && has_ipc_route(name)) continue;
    Responder responder;
    EXPECT_EQ(send(name, json::Value::object(), responder), shell::CommandHandling::NotHandled) << name;
    EXPECT_TRUE(static_cast<bool>(responder.reply)) << "the reply stays with the shell: " << name;
    EXPECT_FALSE(responder.answered_within(0ms)) << name;
  }
}

// Argument errors name both the argument and the command. The check compares the start of the
// answer, so a case can pin the fixed part and leave the decoder's own detail after it open.
TEST_F(Dispatcher, RefusesBadArgumentsWithTheirExactTexts) {
  // Shared by four cases: an empty object, an explicit null, an array in place of the object, and
  // the key in another case. All of them count as a missing key, not as a wrong type.
  const std::string missing_limit =
      "error: invalid args `limit` for command `list_dictations`: command list_dictations missing required key limit";
  struct Case {
    std::string command;
    json::Value args;
    std::string expected_prefix;
  };
  // The first four rows are forms of a missing limit; the next three supply a limit that is
  // negative, fractional or text. In the save_vocabulary row the detail starts with the path of
  // the bad element: entries is ["x"], so the string at index 0 gives "/0".
  const std::vector<Case> cases = {
      {"list_dictations", json::Value::object(), missing_limit},
      {"list_dictations", {{"limit", nullptr}}, missing_limit},
      {"list_dictations", json::Value::array({5}), missing_limit},
      {"list_dictations", {{"Limit", 5}}, missing_limit},
      {"list_dictations", {{"limit", -1}}, "error: invalid args `limit` for command `list_dictations`: "},
      {"list_dictations", {{"limit", 1.5}}, "error: invalid args `limit` for command `list_dictations`: "},
      {"list_dictations", {{"limit", "5"}}, "error: invalid args `limit` for command `list_dictations`: "},
      {"get_meeting", {{"id", 5}}, "error: invalid args `id` for command `get_meeting`: "},
      {"get_meeting", json::Value::object(),
       "error: invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"save_vocabulary",
       {{"entries", json::Value::array({"x"})}},
       "error: invalid args `entries` for command `save_vocabulary`: /0"},
      {"open_legal_link", json::Value::object(),
       "error: invalid args `url` for command `open_legal_link`: command open_legal_link missing required key url"},
  };
  for (const Case& item : cases) {
    std::string answer = call(item.command, item.args);
    EXPECT_TRUE(answer.starts_with(item.expected_prefix)) << item.command << " " << item.args.dump() << " → " << answer;
    EXPECT_GT(answer.size(), item.expected_prefix.size() - 1) << answer;
  }
  // A refused call runs nothing: the vocabulary is still empty.
  EXPECT_EQ(call("get_vocabulary"), "[]");
}

TEST_F(Dispatcher, AnswersResultsAsCompactJsonInRecordOrder) {
  // An argument the command does not know, here "unused", is ignored and not refused.
  EXPECT_EQ(call("list_dictations", {{"limit", 10}, {"unused", true}}), "[]");

  // The fields left unset show the defaults in the answer: optional ones appear as null instead of
  // being dropped, completeness is "complete" and the warnings are an empty array.
  DictationRecord record;
  record.id = "d1";
  record.created_at = "2026-01-05T09:03:07Z";
  record.raw = "hello";
  record.published = "Hello.";
  record.cleanup_status = "done";
  // Written straight to the store that the command reads, so the expected text depends on the
  // listing alone. If the write failed, the comparisons after it would mean nothing, hence the
  // ASSERT.
  ASSERT_TRUE(write_dictation_record(runtime->store, dictation_record_path(runtime->store, "d1"), record));
  EXPECT_EQ(call("list_dictations", {{"limit", 10}}),
            R"([{"id":"d1","createdAt":"2026-01-05T09:03:07Z","raw":"hello","published":"Hello.","targetApp":null,)"
            R"("preModelText":null,"publicationStage":null,"guardReason":null,"cleanupStatus":"done",)"
            R"("recognitionCompleteness":"complete","recognitionWarnings":[]}])");
  // Zero is a valid limit, unlike -1: it answers an empty list although one record is stored.
  EXPECT_EQ(call("list_dictations", {{"limit", 0}}), "[]");

  // The entry is sent without a scope and comes back with "scope":null. The save answers the
  // stored list, so reading the vocabulary afterwards must give the same text.
  json::Value entries = json::Value::parse(R"([{"id":"v1","heard":"murmlet","written":"Murmlet","enabled":true}])");
  std::string saved = call("save_vocabulary", {{"entries", entries}});
  EXPECT_EQ(saved, R"([{"id":"v1","heard":"murmlet","written":"Murmlet","enabled":true,"scope":null}])");
  EXPECT_EQ(call("get_vocabulary"), saved);

  EXPECT_TRUE(call("get_meeting", {{"id", "no-such-meeting"}}).starts_with("error: "))
      << call("get_meeting", {{"id", "no-such-meeting"}});
}

TEST_F(Dispatcher, AnswersThePermissionCommandsOnThisPlatform) {
  // The answer follows this flag: null while access is trusted, the notice text while it is not.
  // The test leaves the flag at true when it is done with it.
  set_accessibility_trusted(true);
  EXPECT_EQ(call("onboarding_paste_permission"), "null");
  set_accessibility_trusted(false);
  // A command's answer is JSON text, so the notice has to be written as a JSON string, with quotes
  // and escapes, before the two can be compared.
  EXPECT_EQ(call("onboarding_paste_permission"), json::write_compact(json::Value(std::string(kPastePermissionNotice))));
  set_accessibility_trusted(true);

  // No settings pane here: the known kinds answer that it is unavailable, as unknown ones do.
  EXPECT_EQ(call("open_permission_settings", {{"kind", "microphone"}}),
            "error: " + std::string(kPermissionPaneUnavailable));

  std::vector<std::string> opened;
  // With an opener in place, the known kinds succeed and pass on their pane address. "Microphone"
  // with a capital is still refused and must add nothing to the recorded list.
  settings_pane_opener_slot().replace([&](std::string_view address) -> Result<void> {
    opened.emplace_back(address);
    return {};
  });
  EXPECT_EQ(call("open_permission_settings", {{"kind", "microphone"}}), "null");
  EXPECT_EQ(call("open_permission_settings", {{"kind", "accessibility"}}), "null");
  EXPECT_EQ(call("open_permission_settings", {{"kind", "Microphone"}}),
            "error: " + std::string(kPermissionPaneUnavailable));
  // The opener holds a reference to the local vector, so it has to be taken out before the test
  // returns. The checks since it was installed are EXPECTs, which do not return early and so
  // cannot skip this line.
  settings_pane_opener_slot().replace({});
  EXPECT_EQ(opened,
            (std::vector<std::string>{std::string(kMicrophonePaneAddress), std::string(kAccessibilityPaneAddress)}));
}

// No real sign-in runs here. Holding the slot's operation is enough, because cancelling shows up
// as a flag that the running work would read.
TEST_F(Dispatcher, CancelCommandsOnlyRaiseTheFlagOfTheirOwnSlot) {
  auto sign_in = begin_exclusive_ai_operation(sign_in_cancel_slot());
  ASSERT_TRUE(sign_in.has_value());
  EXPECT_EQ(call("cancel_vocabulary_suggestions"), "null");
  EXPECT_FALSE(sign_in->cancel_flag->load()) << "a review cancel leaves a running sign-in alone";
  // A command without parameters accepts an array as its arguments too.
  EXPECT_EQ(call("cancel_ai_connect", json::Value::array()), "null");
  EXPECT_TRUE(sign_in->cancel_flag->load());
  // Cancelling raises the flag but does not end the operation; the holder still has to give the
  // slot back.
  release_ai_operation(std::move(*sign_in));
}

// Parks a pool worker on a future that the test controls, then shows that another command is
// answered in the meantime.
TEST_F(Dispatcher, AnswersAtOnceWhileABlockingCommandIsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto running = started.get_future();
  Responder slow;
  shell::CommandCall slow_call{"main", "slow", json::Value::object()};
  // The worker first reports that it has started, then blocks until released. Its answer is
  // already JSON text, which is why the quotes are part of the string.
  ipc::answer_from_pool(shell.app(), slow_call, slow.reply,
                        [&, released](const shell::App&, const shell::CommandCall&) {
                          started.set_value();
                          released.wait();
                          return Result<std::string>("\"done\"");
                        });
  // Without this wait the quick call could run before the worker had begun, and the test would
  // pass without any overlap.
  ASSERT_EQ(running.wait_for(testing::kThreadWaitBound), std::future_status::ready);

  Responder quick;
  ASSERT_EQ(send("get_vocabulary", json::Value::object(), quick), shell::CommandHandling::Handled);
  EXPECT_TRUE(quick.answered_within(0ms)) << "a synchronous arm answers before the dispatcher returns";
  EXPECT_EQ(quick.get().value(), "[]");
  // Still unanswered after the quick reply, which proves that the quick command did not wait for
  // the slow one.
  EXPECT_FALSE(slow.answered_within(0ms));

  release.set_value();
  EXPECT_EQ(slow.get().value(), "\"done\"");
}

TEST_F(Dispatcher, TaskArmAnswersWhenItsCoroutineEnds) {
  Responder responder;
  shell::CommandCall call{"main", "awaits", json::Value::object()};
  // The task sleeps on the test's clock, so it cannot end before the test lets it, however long
  // this thread is held up between the call and the check.
  const ManualClock manual = make_manual_clock();
  // The coroutine takes app and call by value, so its frame keeps its own copies while it sleeps,
  // after the code that started it has returned.
  ipc::answer_from_task(shell.app(), call, responder.reply,
                        [manual](shell::App app, shell::CommandCall call) -> asio::awaitable<Result<std::string>> {
                          co_await shell::sleep_for(app, manual, 50ms);
                          co_return "\"" + call.command + "\"";
                        });
  EXPECT_FALSE(responder.answered_within(0ms)) << "the arm returns before its task has run";
  // Waits until the task is really asleep on the manual clock. Advancing earlier could leave it
  // sleeping on a clock that nobody moves again.
  testing::wait_for_pending_waiter(manual);
  EXPECT_FALSE(responder.answered_within(0ms)) << "the task answered while it still slept";
  advance(manual, 50ms);
  EXPECT_EQ(responder.get().value(), "\"awaits\"");
}

TEST_F(Dispatcher, AnswersTheSetupAndModelRemovalCommands) {
  // The three forms of the confirmation fail or succeed at different stages: a missing key is an
  // argument error, false is refused by the command itself, and true goes ahead.
  EXPECT_EQ(call("remove_model", {{"id", "whisper-small-metal"}}),
            "error: invalid args `confirmed` for command `remove_model`: command remove_model missing required key "
            "confirmed");
  EXPECT_EQ(call("remove_model", {{"id", "whisper-small-metal"}, {"confirmed", false}}),
            "error: Confirm removal in Setup before deleting model files. Nothing was deleted.");
  // A folder that is not there counts as removed; the answer is the whole library.
  std::string library = call("remove_model", {{"id", "whisper-small-metal"}, {"confirmed", true}});
  EXPECT_TRUE(library.starts_with(R"({"hardware":{)")) << library.substr(0, 200);

  EXPECT_EQ(call("complete_setup"), "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  // This text is the answer on a platform other than Windows, so the expectation holds for such
  // builds.
  EXPECT_EQ(call("locate_models", {{"path", "/opt/models"}}),
            "error: This model-folder verifier supports the Windows x64 bundle. Choose models on a supported Windows "
            "computer.");
  // An unknown profile word is refused while the arguments are read. The map form {"light":null}
  // below is a valid word, so that call gets further and fails on the speech model that is not
  // installed.
  EXPECT_TRUE(call("apply_setup_profile", {{"profile", "fast"}})
                  .starts_with("error: invalid args `profile` for command `apply_setup_profile`: "));
  EXPECT_EQ(call("apply_setup_profile", {{"profile", json::Value{{"light", nullptr}}}}),
            "error: Install the speech model before finishing setup.");
}

// A shell without the fixture's runtime must still treat the command as its own: the verdict is
// Handled, and the problem arrives as an error answer that names the state and the command.
TEST(DispatcherWithoutRuntime, NamesTheUnmanagedStateAndTheCommand) {
  RunningShell shell;
  Responder responder;
  shell::CommandCall call{"main", "get_vocabulary", json::Value::object()};
  ASSERT_EQ(dispatch_ipc_command(shell.app(), call, responder.reply), shell::CommandHandling::Handled);
  Result<std::string> answer = responder.get();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("`state`"), std::string::npos) << answer.error().message;
  EXPECT_NE(answer.error().message.find("`get_vocabulary`"), std::string::npos) << answer.error().message;
}

// The answer depends on the label in the call, not on its arguments. Two windows are created, and
// "gone" is deliberately never created, so its lookup fails.
TEST_F(Dispatcher, DragScreenTabFailsWithTheTextForTheCallingWindow) {
  ASSERT_TRUE(
      shell::create_window(shell.app(), shell::WindowOptions{.label = "main", .url = "index.html"}).has_value());
  ASSERT_TRUE(
      shell::create_window(shell.app(), shell::WindowOptions{.label = "overlay", .url = "index.html"}).has_value());
  for (auto [label, text] : {std::pair{"overlay", "Screen-tab monitor dragging is currently available on Windows."},
                             std::pair{"main", "Drag the screen tab using its logo."},
                             std::pair{"gone", "current webview is not a WebviewWindow"}}) {
    Responder responder;
    shell::CommandCall call{label, "drag_screen_tab", json::Value::object()};
    ASSERT_EQ(dispatch_ipc_command(shell.app(), call, responder.reply), shell::CommandHandling::Handled);
    Result<std::string> answer = responder.get();
    ASSERT_FALSE(answer.has_value()) << label;
    EXPECT_EQ(answer.error().message, text) << label;
  }
}

// Adding or removing a command name means changing the count here. Comparing the set's size with
// the list's size shows that no name is listed twice.
TEST(CommandTable, HoldsTheHundredNames) {
  std::span<const std::string_view> names = ipc_command_names();
  EXPECT_EQ(names.size(), 100u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (std::string_view name :
       {"open_permission_settings", "onboarding_paste_permission", "list_dictations", "get_meeting", "get_vocabulary",
        "save_vocabulary", "open_legal_link", "open_openrouter_privacy", "drag_screen_tab"}) {
    EXPECT_TRUE(unique.contains(name)) << name;
    EXPECT_TRUE(has_ipc_route(name)) << name;
  }
  // Names the front end does not send have no route, whatever the table holds.
  for (std::string_view name : {"ping", "quit_app", "consent_install_asr_model"}) EXPECT_FALSE(has_ipc_route(name));
}

TEST_F(Dispatcher, ServesTheModelAndLicenceCommands) {
  // Stands in for the system's link opener and records what it is asked to open, so the licence
  // command can succeed without starting a browser.
  testing::FakeUrlOpener opener;
  EXPECT_TRUE(call("get_model_library").starts_with("{\"hardware\":{"));
  // The request says "ffmpeg" but the answer is for "ffmpeg-macos": the id is resolved to the
  // platform's own package, so these expectations belong to a macOS ARM64 build.
  const std::string requirements = call("get_download_requirements", {{"ids", json::Value::array({"ffmpeg"})}});
  EXPECT_TRUE(requirements.starts_with("[{\"id\":\"ffmpeg-macos\",\"version\":\"")) << requirements;
  EXPECT_NE(requirements.find("\"components\":[{\"name\":\"FFmpeg macOS ARM64"), std::string::npos);
  EXPECT_EQ(call("acknowledge_download_terms", {{"acknowledgments", json::Value::array()}}),
            "error: Choose the license terms to acknowledge.");
  // A new data folder has no accepted Terms of Use.
  EXPECT_EQ(call("start_model_install", {{"id", "whisper-small-metal"}}),
            "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  EXPECT_EQ(call("install_text_model", {{"id", "lfm2.5-1.2b"}}),
            "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  // Cancelling when no install has started is not an error; it answers the model library, as
  // get_model_library does.
  EXPECT_TRUE(call("cancel_model_install", {{"id", "whisper-small-metal"}}).starts_with("{\"hardware\":{"));
  EXPECT_EQ(call("open_download_license", {{"group", "ffmpeg-macos"}, {"index", 3}}), "error: Unknown license link.");
  EXPECT_EQ(call("open_model_license", {{"id", "local-rules"}}), "error: Unknown model license.");
  EXPECT_EQ(call("open_model_license", {{"id", "murmlet-punct-v2"}}), "null");
  // Waits for the call to be recorded, then compares the whole list. The two refused licence
  // requests came first, so a link opened by either of them would show up here.
  EXPECT_EQ(opener.wait_for_calls(1),
            (std::vector<std::vector<std::string>>{{"https://creativecommons.org/licenses/by-sa/4.0/legalcode.en"}}));
}

// A small enum for this test alone, so the word decoder is checked apart from the enums of real
// commands.
enum class Word { Correction, Style };
constexpr std::array<json::EnumName<Word>, 2> kWords = {{{"correction", Word::Correction}, {"style", Word::Style}}};

// A word may be a plain string or an object whose single key is the word and whose value is null.
// Other case, a value other than null, no key, two keys, an unknown key and other JSON types are
// refused.
TEST(CommandPayloads, ReadsWordsAsStringsOrSingleKeyMaps) {
  auto read = [](std::string_view text) { return json::decode_word_variant<Word>(json::Value::parse(text), kWords); };
  EXPECT_EQ(read(R"("style")").value(), Word::Style);
  EXPECT_EQ(read(R"({"style":null})").value(), Word::Style);
  for (std::string_view refused : {R"("Style")", R"({"style":true})", R"({})", R"({"style":null,"correction":null})",
                                   R"({"other":null})", "5", "null", "[\"style\"]"}) {
    EXPECT_FALSE(read(refused).has_value()) << refused;
  }
  // The two reasons separate a map with the wrong content from a value that is neither a string
  // nor a map.
  EXPECT_NE(read(R"({"style":true})").error().reason.find("single key"), std::string::npos);
  EXPECT_NE(read("5").error().reason.find("a string or a map"), std::string::npos);
}

// The rows' writers of these results, as compact text.
std::string written_list(const auto& items, auto to_record) {
  // Starts as an array, so a list without items is written as [] and not as null.
  json::Record list = json::Record::array();
  for (const auto& item : items) list.push_back(to_record(item));
  return json::write_compact(list).value();
}

TEST(CommandPayloads, WritesEveryFieldWithNullsAndEmptyLists) {
  VocabularyEntry entry{"v1", "heard", "written", false, std::nullopt};
  EXPECT_EQ(written_list(std::vector{entry}, vocabulary_entry_to_json),
            R"([{"id":"v1","heard":"heard","written":"written","enabled":false,"scope":null}])");
  EXPECT_EQ(written_list(std::vector<VocabularyEntry>{}, vocabulary_entry_to_json), "[]");
  // Text fields that were never set are written as empty strings, while unset optional fields
  // become null; the expected text below shows both.
  DictationRecord record;
  record.id = "d2";
  record.recognition_completeness = RecognitionCompleteness::Incomplete;
  record.recognition_warnings = {"cut short"};
  const Result<SavedCorrection> saved = SavedCorrection{.record = record, .learned_count = 3};
  EXPECT_EQ(json::write_compact(write_learn_correction_reply(saved).value()).value(),
            R"({"record":{"id":"d2","createdAt":"","raw":"","published":"","targetApp":null,"preModelText":null,)"
            R"("publicationStage":null,"guardReason":null,"cleanupStatus":null,"recognitionCompleteness":"incomplete",)"
            R"("recognitionWarnings":["cut short"]},"learnedCount":3})");
}

// Writes an entry, reads it back and expects an equal one, then alters the written JSON step by
// step to reach the other accepted and refused forms.
TEST(CommandPayloads, LearnedEntriesRoundTripWithTheirKindWords) {
  LearnedEntry entry{.id = "l1",
                     .kind = LearnedEntryKind::Style,
                     .text = "Use British spelling",
                     .heard = std::nullopt,
                     .scope = "Mail",
                     .source_ids = {"d1", "d2"},
                     .source_type = "dictation",
                     .enabled = true,
                     .user_pinned = false};
  const std::string written = written_list(std::vector{entry}, learned_entry_to_json);
  EXPECT_EQ(written, R"([{"id":"l1","kind":"style","text":"Use British spelling","heard":null,"scope":"Mail",)"
                     R"("sourceIds":["d1","d2"],"sourceType":"dictation","enabled":true,"userPinned":false}])");
  EXPECT_EQ(decode_learned_entry(json::Value::parse(written)[0]).value(), entry);

  json::Value sent = json::Value::parse(written)[0];
  // Optional fields may be left out altogether, with the same result as sending null.
  sent.erase("heard");
  sent.erase("scope");
  sent["kind"] = {{"canonical", nullptr}};
  auto decoded = decode_learned_entry(sent);
  ASSERT_TRUE(decoded.has_value()) << json::describe(decoded.error());
  EXPECT_EQ(decoded->kind, LearnedEntryKind::Canonical);
  EXPECT_FALSE(decoded->scope.has_value());

  sent["kind"] = {{"style", true}};
  EXPECT_FALSE(decode_learned_entry(sent).has_value());
  // Puts a plain word back, so that the bad kind from the step before cannot be the error that is
  // reported.
  sent["kind"] = "context";
  sent.erase("userPinned");
  sent["userPinned"] = "yes";
  auto wrong = decode_learned_entry(sent);
  ASSERT_FALSE(wrong.has_value());
  // The description begins with the path of the bad field; 11 is the length of "/userPinned".
  EXPECT_EQ(json::describe(wrong.error()).substr(0, 11), "/userPinned");
}

TEST(CommandPayloads, AiSettingsTakeObjectsOrArraysInFieldOrder) {
  // The fields stand in the order that the array form uses: backend, model, speech model, quick
  // models.
  const AiSettings expected{AiBackend::OpenRouter,
                            "vendor/model",
                            std::nullopt,
                            {{"vendor/fast", AiModelRole::Text}, {"vendor/ears", AiModelRole::Speech}}};
  struct Case {
    const char* text;
    bool accepted;
  };
  // The two accepted rows mix the forms at both levels, an object holding a pair and an array
  // holding an object with its keys reversed, and must decode to the same settings. The first also
  // leaves out the speech model and carries an unknown key.
  const Case cases[] = {
      {R"({"backend":"openrouter","model":"vendor/model","quickModels":[{"id":"vendor/fast","role":"text"},["vendor/ears",{"speech":null}]],"extra":1})",
       true},
      {R"([{"openrouter":null},"vendor/model",null,[["vendor/fast","text"],{"role":"speech","id":"vendor/ears"}]])",
       true},
      {R"({"backend":"openrouter","quickModels":[]})", false},                             // model is required
      {R"({"backend":"OpenRouter","model":"m"})", false},                                  // words are exact
      {R"({"backend":"local","model":"m","quickModels":[{"id":"x"}]})", false},            // role is required
      {R"({"backend":"local","model":"m","quickModels":[["x","text","extra"]]})", false},  // a pair, no more
      {R"(["local"])", false},                                                             // too short
      {R"(["local","m",null,[],1])", false},                                               // too long
  };
  for (const Case& item : cases) {
    auto decoded = decode_ai_settings(json::Value::parse(item.text));
    EXPECT_EQ(decoded.has_value(), item.accepted) << item.text;
    // The value is read just when decoding succeeded, so a row that wrongly fails is reported by
    // the check above instead of reading a result that is not there.
    if (decoded && item.accepted) {
      EXPECT_EQ(*decoded, expected) << item.text;
    }
  }
  // The smallest accepted object: the backend and the model are enough, the speech model stays
  // unset and the quick models become an empty list.
  auto bare = decode_ai_settings(json::Value::parse(R"({"backend":{"local":null},"model":"m"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->backend, AiBackend::Local);
  EXPECT_FALSE(bare->speech_model.has_value());
  EXPECT_TRUE(bare->quick_models.empty());
}

}  // namespace
}  // namespace murmlet
