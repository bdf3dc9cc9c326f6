/*
 * Drives the command dispatcher the way the control socket does and compares the values and error
 * texts that come back. The fixture builds a runtime over a temporary folder and a CliApp whose
 * hooks hand out that runtime and record quit requests, so what one request saves is there for the
 * next within the same test. The later tests need no runtime: they run the argument readers on
 * hand-made payloads, checking defaults, missing values and the wording of refusals.
 */
#include "commands/cli_dispatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "app/runtime.h"
#include "commands/command_table.h"
#include "meetings/meeting_ai.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;

// GoogleTest builds a new fixture for each test, so snapshot revisions and saved entries start
// over. Member order matters: temp has to exist before the runtime takes its path, and it is
// destroyed after the runtime. The hooks capture this, so the fixture must stay where it was
// built.
struct CliDispatchFixture : ::testing::Test {
  TempDir temp;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
      make_data_store(temp.path()), initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
  // Holds what the quit hook was given. Nothing really quits, which lets the test compare the
  // recorded pointer with its own runtime.
  std::vector<std::shared_ptr<Runtime>> quits;
  CliApp app{
      .managed_runtime = [this] { return runtime; },
      .events = {},
      .start_quit_task = [this](std::shared_ptr<Runtime> r) { quits.push_back(std::move(r)); },
  };

  // With args left out, the default turns into a JSON null, so the readers see a payload without
  // members rather than an empty object.
  Result<json::Value> ask(std::string_view command, const json::Value& args = nullptr) {
    return dispatch_cli_request(app, command, args);
  }
};

// The check for a runtime comes before the command lookup: even "nonsense" gets the starting
// message here, not the unknown-command one.
TEST_F(CliDispatchFixture, RefusesEverythingWhileStarting) {
  // A hook that returns an empty pointer is how the dispatcher learns that the app is not up yet.
  CliApp starting{.managed_runtime = [] { return std::shared_ptr<Runtime>(); }};
  for (const char* command : {"ping", "commands", "nonsense"}) {
    auto outcome = dispatch_cli_request(starting, command, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "Murmlet is still starting. Try again in a moment.");
  }
  // A detached request is refused alike, and nothing is started for it.
  for (const char* command : {"ping", "transcribe_meeting"}) {
    // Declared inside the loop so that each command begins at zero. The callback would count a
    // start and report success, so a wrongly accepted request shows up in both the result and the
    // count.
    int spawned = 0;
    auto started = start_detached_cli_request(starting, command, {{"id", "m"}}, [&](std::move_only_function<void()>) {
      ++spawned;
      return ok();
    });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "Murmlet is still starting. Try again in a moment.");
    EXPECT_EQ(spawned, 0);
  }
}

TEST_F(CliDispatchFixture, AnswersItsOwnCommands) {
  auto ping = ask("ping");
  ASSERT_TRUE(ping.has_value());
  // The keys come out in alphabetical order whatever order they were set in. MURMLET_VERSION is a
  // string literal that the compiler joins to its neighbours, so it has to stay directly between
  // them.
  EXPECT_EQ(json::write_compact(*ping),
            "{\"pid\":" + std::to_string(getpid()) + ",\"protocol\":1,\"version\":\"" MURMLET_VERSION "\"}");

  auto commands = ask("commands");
  ASSERT_TRUE(commands.has_value());
  // An ASSERT, because the lines below index up to 84, the last of 85 entries. Adding or removing
  // a command changes this count and may shift the entry expected at 14.
  ASSERT_EQ(commands->size(), 85u);
  EXPECT_EQ((*commands)[0], (json::Value{{"command", "ping"}, {"args", ""}}));
  EXPECT_EQ((*commands)[14],
            (json::Value{{"command", "set_screen_tab"}, {"args", "visible, expanded?, focus?, pinned?"}}));
  EXPECT_EQ((*commands)[84], (json::Value{{"command", "quit_app"}, {"args", ""}}));

  auto state = ask("get_state");
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // This is the first snapshot the runtime builds, hence revision 1. A get_state request added
  // above this one would raise the number.
  EXPECT_EQ((*state)["revision"], 1);
  EXPECT_EQ((*state)["settings"]["hotkey"], "Ctrl+Space");

  auto quit = ask("quit_app");
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, (json::Value{{"quitting", true}}));
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0], runtime);
}

// The same snapshot can be returned as a JSON value or as finished text. This test holds the two
// forms to the same bytes, using a newline, quotes and a non-ASCII letter, where two writers could
// easily differ in escaping.
TEST_F(CliDispatchFixture, RepliesCarryTheSnapshotsValueFormWrittenDirectly) {
  // The locked state is a temporary that ends with this statement, before the request below reads
  // the state.
  lock_app_state(runtime->app_state).value()->output_text = "Line one\nline \"two\" \u00FCber";
  auto value = ask("get_state");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  auto reply = dispatch_cli_request_for_reply(app, "get_state", nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // get_if answers null when the variant holds a plain value, so the next line can fail cleanly
  // instead of throwing. The pointer leads into reply and is good only as long as reply lives.
  const auto* written = std::get_if<WrittenResult>(&*reply);
  ASSERT_NE(written, nullptr);
  ASSERT_TRUE(written->compact.has_value());
  // The second request built the next snapshot.
  json::Value expected = *value;
  // The two requests differ in this one member: if the value carried revision 1, the written text
  // carries 2. Everything else must match byte for byte.
  expected["revision"] = (*value)["revision"].get<std::uint64_t>() + 1;
  EXPECT_EQ(*written->compact, json::write_compact(expected).value());

  // Other results stay values; failures stay failures.
  auto ping = dispatch_cli_request_for_reply(app, "ping", nullptr);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::get<json::Value>(*ping), ask("ping").value());
  EXPECT_EQ(dispatch_cli_request_for_reply(app, "nonsense", nullptr).error().message,
            "Unknown command `nonsense`. Run `murmlet-cli commands` for the list.");

  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte, so the text
  // cannot be written as JSON. The request still succeeds; the empty compact member is what
  // carries the failure on to the server.
  lock_app_state(runtime->app_state).value()->output_text = "caf\xC3";
  auto unwritable = dispatch_cli_request_for_reply(app, "get_state", nullptr);
  ASSERT_TRUE(unwritable.has_value());
  EXPECT_FALSE(std::get<WrittenResult>(*unwritable).compact.has_value());
}

TEST_F(CliDispatchFixture, ServesTheVocabularyHistoryAndMeetingCommands) {
  // With the folder present but empty, the listing answers an empty array and not null.
  std::filesystem::create_directories(temp.path() / "dictations");
  auto empty = ask("list_dictations");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, json::Value::array());

  json::Value entries =
      json::Value::array({{{"id", "v1"}, {"heard", "murm let"}, {"written", "Murmlet"}, {"enabled", true}}});
  auto saved = ask("save_vocabulary", {{"entries", entries}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]["written"], "Murmlet");
  EXPECT_TRUE((*saved)[0]["scope"].is_null()) << "every field is written, an absent scope as null";
  EXPECT_EQ(ask("get_vocabulary").value(), *saved);

  // Argument errors name the argument; the body does not run.
  auto bad = ask("save_vocabulary", {{"entries", json::Value::array({"x"})}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("Argument `entries`: ")) << bad.error().message;
  EXPECT_EQ(ask("get_vocabulary").value(), *saved);
  // Nineteen characters cover the argument's name and the first letter of the reason, leaving the
  // rest of the wording open.
  EXPECT_EQ(ask("list_dictations", {{"limit", -3}}).error().message.substr(0, 19), "Argument `limit`: e");
  auto no_id = ask("get_meeting");
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().message, "Argument `id`: expected a string, found null");
  EXPECT_FALSE(ask("get_meeting", {{"id", "not-a-meeting"}}).has_value());
}

TEST_F(CliDispatchFixture, CancelCommandsRaiseTheRunningOperationsFlag) {
  // The test takes the review's slot itself, so there is a running operation to cancel without any
  // model at work.
  auto review = begin_exclusive_ai_operation(vocabulary_review_cancel_slot());
  ASSERT_TRUE(review.has_value());
  // No sign-in runs: its cancel answers null and changes nothing.
  EXPECT_EQ(ask("cancel_ai_connect").value(), nullptr);
  // Sign-in and review have separate flags: cancelling the one must leave the other running.
  EXPECT_FALSE(review->cancel_flag->load());
  EXPECT_EQ(ask("cancel_vocabulary_suggestions").value(), nullptr);
  EXPECT_TRUE(review->cancel_flag->load());
  // The slot comes from a free function and not from the fixture, so it is handed back explicitly.
  release_ai_operation(std::move(*review));
}

TEST_F(CliDispatchFixture, ServesTheSetupAndModelRemovalCommands) {
  // Leaving out confirmed and sending false are refused at different points: the first is an
  // argument error that names confirmed, the second reaches the command and gets its own sentence.
  auto unconfirmed = ask("remove_model", json::Value{{"id", "whisper-small-metal"}});
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_NE(unconfirmed.error().message.find("confirmed"), std::string::npos) << unconfirmed.error().message;
  auto refused = ask("remove_model", json::Value{{"id", "whisper-small-metal"}, {"confirmed", false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Confirm removal in Setup before deleting model files. Nothing was deleted.");

  auto complete = ask("complete_setup");
  ASSERT_FALSE(complete.has_value());
  EXPECT_EQ(complete.error().message, "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  auto locate = ask("locate_models", json::Value{{"path", "/opt/models"}});
  ASSERT_FALSE(locate.has_value());
  EXPECT_EQ(
      locate.error().message,
      "This model-folder verifier supports the Windows x64 bundle. Choose models on a supported Windows computer.");
  // The reader knows accurate, balanced, light and custom, so "fast" is turned away before any
  // setup work.
  auto profile = ask("apply_setup_profile", json::Value{{"profile", "fast"}});
  ASSERT_FALSE(profile.has_value());
  EXPECT_TRUE(profile.error().message.starts_with("Argument `profile`")) << profile.error().message;
}

// Neither letter case nor surrounding blanks are forgiven, and the message repeats the name as
// sent, including the trailing space of "ping ".
TEST_F(CliDispatchFixture, NamesAreMatchedExactly) {
  for (const char* command : {"Ping", "PING", "ping ", "unknown"}) {
    auto outcome = ask(command);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message,
              std::string("Unknown command `") + command + "`. Run `murmlet-cli commands` for the list.");
  }
}

// The table's readers as the socket runs them.
template <class Read>
auto read_on_socket(Read read, const json::Value& args) {
  // The door decides how a refusal is worded; the socket's form names the argument but not the
  // command, so command can stay empty.
  return read(CommandArguments{.door = CommandDoor::ControlSocket, .command = {}, .payload = args});
}

TEST(CliArguments, ReadersFollowTheCommonRule) {
  // Braces around plain values make an array: ids is ["a", 1], whose second element is
  // deliberately not a string. Braces around pairs, as in profile, make an object.
  const json::Value args = {{"id", "m1"},
                            {"title", nullptr},
                            {"flag", true},
                            {"ids", {"a", 1}},
                            {"limit", 5},
                            {"bad", "x"},
                            {"profile", {{"balanced", nullptr}}}};
  EXPECT_EQ(read_on_socket(text("id"), args).value(), "m1");
  EXPECT_EQ(read_on_socket(text("missing"), args).error().message, "Argument `missing`: expected a string, found null");
  // A payload that is not an object has no members, so the reader reports the same null as for a
  // missing key.
  EXPECT_EQ(read_on_socket(text("id"), json::Value::array({"m1"})).error().message,
            "Argument `id`: expected a string, found null");
  // An explicit null counts as left out. Optional does not mean lenient, though: a value of
  // another type is still refused, as the next check shows.
  EXPECT_FALSE(read_on_socket(optional_text("title"), args).value().has_value());
  EXPECT_EQ(read_on_socket(optional_text("flag"), args).error().message,
            "Argument `flag`: expected a string, found true");
  EXPECT_TRUE(read_on_socket(flag("flag"), args).value());
  EXPECT_FALSE(read_on_socket(optional_flag("missing"), args).value().has_value());
  EXPECT_TRUE(read_on_socket(optional_flag("bad"), args).error().message.starts_with("Argument `bad`: "));
  // The /1 in the message is the zero-based position of the bad element, so it points at the
  // number and not at "a".
  EXPECT_EQ(read_on_socket(texts("ids"), args).error().message, "Argument `ids`: /1: expected a string, found 1");
  EXPECT_TRUE(read_on_socket(texts("ids"), json::Value{{"ids", json::Value::array()}}).value().empty());
  EXPECT_EQ(read_limit_argument(args).value(), 5u);
  // A payload without members falls back to 50. A limit that is present but negative is an error
  // and does not fall back.
  EXPECT_EQ(read_limit_argument(json::Value("x")).value(), 50u);
  EXPECT_TRUE(read_limit_argument(json::Value{{"limit", -1}}).error().message.starts_with("Argument `limit`: "));
  EXPECT_FALSE(read_on_socket(optional_unsigned_integer("resultSessionId"), args).value().has_value());
  EXPECT_TRUE(read_on_socket(unsigned_integer("resultSessionId"), args)
                  .error()
                  .message.starts_with("Argument `resultSessionId`: "));
}

TEST(CliArguments, NotesPresetAndAiSettingsReaders) {
  EXPECT_EQ(parse_notes_preset("brief"), NotesPreset::Brief);
  EXPECT_FALSE(parse_notes_preset("Brief").has_value());

  auto read_ai_settings = [](const json::Value& args) {
    return read_on_socket(required("settings", decode_ai_settings), args);
  };
  auto settings = read_ai_settings({{"settings", {{"backend", "local"}, {"model", "granite"}}}});
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(settings->model, "granite");
  // The message names the outer argument in its prefix and the missing inner member in its reason,
  // so both are checked.
  auto without_model = read_ai_settings({{"settings", {{"backend", "local"}}}});
  ASSERT_FALSE(without_model.has_value());
  EXPECT_NE(without_model.error().message.find("model"), std::string::npos) << without_model.error().message;
  EXPECT_TRUE(without_model.error().message.starts_with("Argument `settings`: "));
}

TEST(CliArguments, SetupProfileTakesANameOrASingleKeyObject) {
  // An empty expected means the reader must refuse, and then the whole error text is compared.
  struct Case {
    json::Value profile;
    std::optional<SetupProfile> expected;
    std::string error;
  };
  // A profile may be a bare name or an object whose single key is the name and whose value is
  // null. No keys and two keys get the same message, while a key with the value 1 gets another.
  const std::vector<Case> cases = {
      {"light", SetupProfile::Light, ""},
      {{{"balanced", nullptr}}, SetupProfile::Balanced, ""},
      {"Balanced", std::nullopt,
       "Argument `profile`: unknown variant `\"Balanced\"`, expected one of `accurate`, `balanced`, `light`, `custom`"},
      {json::Value::object(), std::nullopt, "Argument `profile`: invalid value: map, expected map with a single key"},
      {{{"light", nullptr}, {"custom", nullptr}},
       std::nullopt,
       "Argument `profile`: invalid value: map, expected map with a single key"},
      {{{"light", 1}}, std::nullopt, "Argument `profile`: invalid type: a value, expected unit variant"},
      {nullptr, std::nullopt, "Argument `profile`: invalid type, expected string or map"},
  };
  for (const Case& c : cases) {
    auto profile = read_setup_profile_argument(json::Value{{"profile", c.profile}});
    if (c.expected) {
      ASSERT_TRUE(profile.has_value()) << c.profile.dump();
      EXPECT_EQ(*profile, *c.expected);
    } else {
      ASSERT_FALSE(profile.has_value()) << c.profile.dump();
      EXPECT_EQ(profile.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace murmlet
