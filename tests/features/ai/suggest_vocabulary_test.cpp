// suggest_vocabulary as both doors reach it: the suggestions of a review against the fake
// OpenRouter on 127.0.0.1, the refusals while a recording runs or a review is under way, and the
// cancels (the command, a dictation start) that end a review and free its slot.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_client.h"
#include "ai/openrouter_key.h"
#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "dictation/dictation_history.h"
#include "dictation/vocabulary.h"
#include "dictation/vocabulary_suggestions.h"
#include "features/dictation/dictation_start.h"
#include "json/json.h"
#include "platform/accessibility_trust.h"
#include "resources/resource_state.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/fake_text_server.h"
#include "support/https_server.h"
#include "support/model_fixtures.h"
#include "support/test_dictation_engine.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Tests register their answer under this path and chat_requests counts by it. The count compares
// the whole target, so a query string would make a request go uncounted.
constexpr std::string_view kSuggestChatPath = "/api/v1/chat/completions";
// Both doors are held to this exact sentence, so a change of its wording fails the test of the
// second review.
constexpr std::string_view kReviewAlreadyRunning =
    "This operation is already running. Wait for it to finish or cancel it.";
const std::string kSuggestProofKey = "sk-or-v1-suggest0123456789";
const std::string kSuggestProofAccount = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f60718293";

// Wraps the model's text in a finished chat completion with one choice. The content stays a
// string, so a suggestion list inside it is JSON within JSON: its quotes are escaped here and the
// list has to be parsed a second time by the reader.
std::string suggest_chat_answer(std::string_view content) {
  json::Value answer = {
      {"choices",
       json::Value::array({{{"finish_reason", "stop"}, {"message", {{"content", content}, {"role", "assistant"}}}}})}};
  return json::write_compact(answer).value();
}

// The dictation start test puts these values in two places: in the app state, and, with a Notes
// model added, in the store. Cues and the cursor indicator are off, and cleanup leaves the text as
// it was spoken.
Settings settings_ready_for_dictation() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-01-05T09:03:07Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.cleanup_mode = CleanupMode::Original;
  settings.audio_cues = false;
  settings.cursor_indicator = false;
  return settings;
}

// A front-end call on its way; its answer once it comes.
struct PendingSuggestCall {
  // A future gives its value up once, so text() can be called only once for a handled call.
  std::future<Result<std::string>> answer;
  bool handled = true;

  std::string text() {
    // Checked before the wait, because a command that was not handled may never use its reply, and
    // the wait would then run its full time.
    if (!handled) return "unhandled";
    // The limit turns a lost reply into a failed comparison instead of a test that hangs.
    if (answer.wait_for(std::chrono::minutes(3)) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
};

// The order of the members matters: the certificates need the base's temp folder, the server needs
// the certificates, the settings need the server's port, and in_place needs the settings.
// Destruction runs the other way, so in_place goes before the server it points at.
struct SuggestVocabularyDoors : testing::WindowFixture {
  testing::FreshResourceState fresh;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"localhost"});
  testing::HttpsTestServer server{certificates};
  OpenRouterSettings settings = [this] {
    OpenRouterSettings s;
    s.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    s.maker_origin = "https://maker.example.invalid";
    // The server's certificate comes from an authority made for this test, so the client has to be
    // given that authority's file to accept the connection.
    s.certificate_authority_file = certificates.authority_file.string();
    return s;
  }();
  ScopedSlotValue<OpenRouterSettings> in_place{openrouter_settings_slot(), settings};
  testing::FakeKeychain keychain;

  SuggestVocabularyDoors() {
    std::filesystem::create_directories(temp / "dictations");
    std::filesystem::create_directories(temp / "logs");
    // The file names only the account; the key itself lies in the keychain under the same account.
    // The two must agree, or the key is not found.
    testing::write_file(temp / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + kSuggestProofAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kSuggestProofAccount, kSuggestProofKey);
    server.route("GET", "/api/v1/models", testing::json_response(200, R"({"data":[]})"));
    // EXPECT is used because ASSERT returns from its function and so does not compile in a
    // constructor.
    EXPECT_TRUE(store_ai_settings(runtime->store, AiSettings{.backend = AiBackend::OpenRouter, .model = "vendor/v"}));
  }

  void save_dictation(std::string_view id, std::string raw, std::string published) {
    DictationRecord record;
    record.id = std::string(id);
    record.created_at = "2026-03-01T10:00:00Z";
    record.raw = std::move(raw);
    record.published = std::move(published);
    // The lock has a name so that it lasts until the function returns, which covers the write
    // below.
    auto held = lock_data_store(runtime->store).value();
    // A failure here returns from this helper only; the calling test is marked failed but goes on.
    ASSERT_TRUE(write_dictation_record(runtime->store, dictation_record_path(runtime->store, id), record));
  }

  PendingSuggestCall start_call(std::string command) {
    // A promise cannot be copied, so the reply shares it through a pointer. This also keeps it
    // alive after start_call returns, while the review is still running. A second reply would
    // throw, since a promise takes one value.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    PendingSuggestCall pending{promise->get_future()};
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), json::Value::object()};
    pending.handled = dispatch_ipc_command(app(), call, reply) == shell::CommandHandling::Handled;
    return pending;
  }
  std::string front_end(std::string command) { return start_call(std::move(command)).text(); }

  // Goes through the command line's dispatcher and blocks until the value is there, unlike
  // start_call. The value is written out here, and its keys come out in alphabetical order.
  std::string socket(std::string_view command) {
    CliApp cli{.managed_runtime = [this] { return runtime; }};
    auto value = dispatch_cli_request(cli, command, nullptr);
    return value ? json::write_compact(*value).value() : "error: " + value.error().message;
  }

  std::size_t chat_requests() const {
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise, so requests for the model list are left
    // out.
    for (const testing::RecordedRequest& request : server.requests()) count += request.target == kSuggestChatPath;
    return count;
  }

  // True while the slot holds a cancel handle. A lock that cannot be taken reads as no review.
  static bool review_running() {
    auto held = lock(vocabulary_review_cancel_slot());
    return held && (*held)->has_value();
  }
};

// The fake model mixes objects and plain arrays, and both forms are understood. Its reasons x and
// y are replaced by fixed texts. The nasa entry is dropped: the vocabulary already has that word,
// and the dictation does not contain it.
TEST_F(SuggestVocabularyDoors, AnswerTheConfirmedSuggestionsAndChangeNoVocabulary) {
  save_dictation("d1", "the api moved to the grock model", "The API moved to the grock model.");
  ASSERT_TRUE(save_vocabulary(runtime->store, {VocabularyEntry{.id = "v1", .heard = "Nasa", .written = "NASA"}}));
  const auto vocabulary_before = get_vocabulary(runtime->store).value();
  server.route("POST", std::string(kSuggestChatPath),
               testing::json_response(200, suggest_chat_answer(R"([{"heard":"grock","written":"Grok","reason":"x"},)"
                                                               R"({"heard":"api","written":"API","reason":"y"},)"
                                                               R"(["nasa","NASA","z"]])")));

  EXPECT_EQ(front_end("suggest_vocabulary"),
            R"([{"heard":"grock","written":"Grok","reason":"Supported model spelling found in a matching context."},)"
            R"({"heard":"api","written":"API","reason":"Casing for a word in recent dictations."}])");
  // The same suggestions as above, with reason before written because this door sorts the keys.
  EXPECT_EQ(socket("suggest_vocabulary"),
            R"([{"heard":"grock","reason":"Supported model spelling found in a matching context.","written":"Grok"},)"
            R"({"heard":"api","reason":"Casing for a word in recent dictations.","written":"API"}])");
  // One request for each door, so the second review asked the model again instead of reusing the
  // first answer.
  EXPECT_EQ(chat_requests(), 2u);
  EXPECT_EQ(get_vocabulary(runtime->store).value(), vocabulary_before);
}

TEST_F(SuggestVocabularyDoors, RefuseWhileARecordingOrADictationRuns) {
  save_dictation("d1", "the api", "The API.");
  server.route("POST", std::string(kSuggestChatPath), testing::json_response(200, suggest_chat_answer("[]")));
  const std::string refused = "error: " + std::string(kReviewBusyText);
  struct Case {
    const char* what;
    bool meeting_recording;
    DictationState state;
    std::string answer;
  };
  // The meeting case keeps the dictation idle, so the meeting flag alone must cause the refusal.
  // The idle case comes last and shows that five refusals leave nothing behind that blocks a
  // review.
  const Case cases[] = {
      {"a meeting records", true, DictationState::Idle, refused},
      {"loading", false, DictationState::Loading, refused},
      {"listening", false, DictationState::Listening, refused},
      {"finishing", false, DictationState::Finishing, refused},
      {"cleaning", false, DictationState::Cleaning, refused},
      {"idle", false, DictationState::Idle, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Both fields are set in each round, which clears the meeting flag of the first case. The
      // inner scope lets the lock go before the command has to read this state.
      auto state = lock_app_state(runtime->app_state).value();
      state->meeting_recording = c.meeting_recording;
      state->state = c.state;
    }
    EXPECT_EQ(front_end("suggest_vocabulary"), c.answer);
    EXPECT_FALSE(review_running());
  }
  // Six cases but one request: the refusals came before the model was asked.
  EXPECT_EQ(chat_requests(), 1u);
}

TEST_F(SuggestVocabularyDoors, ASecondReviewIsRefusedUntilTheCancelEndsTheFirst) {
  save_dictation("d1", "the api", "The API.");
  server.route("POST", std::string(kSuggestChatPath), testing::hanging_response());

  PendingSuggestCall first = start_call("suggest_vocabulary");
  // Once the request has arrived, the first review surely holds the slot. Without this wait the
  // second call could get there first.
  ASSERT_TRUE(eventually([&] { return chat_requests() == 1; }, std::chrono::minutes(3)))
      << "the first review's model call never arrived";
  EXPECT_EQ(socket("suggest_vocabulary"), "error: " + std::string(kReviewAlreadyRunning));
  EXPECT_EQ(front_end("suggest_vocabulary"), "error: " + std::string(kReviewAlreadyRunning));

  EXPECT_EQ(socket("cancel_vocabulary_suggestions"), "null");
  // Waiting for the first answer comes before the look at the slot, since the cancel returns
  // without promising that the review has ended. One short dictation makes one part, hence 1 of 1.
  EXPECT_EQ(first.text(), "error: Vocabulary review part 1 of 1 failed: AI operation cancelled.");
  EXPECT_FALSE(review_running());

  // The slot is free again.
  server.route("POST", std::string(kSuggestChatPath),
               testing::json_response(200, suggest_chat_answer(R"([["api","API","r"]])")));
  EXPECT_EQ(socket("suggest_vocabulary"),
            R"([{"heard":"api","reason":"Casing for a word in recent dictations.","written":"API"}])");
}

TEST_F(SuggestVocabularyDoors, ADictationStartedWhileTheReviewWaitsForTheModelEndsIt) {
  testing::TestDictationEngine engine;
  runtime->dictation.engine = engine.engine;
  runtime->dictation.session_counter = 1;
  lock_app_state(runtime->app_state).value()->settings = settings_ready_for_dictation();
  testing::place_moonshine_model(temp / "models", settings_ready_for_dictation().asr_model);
  set_accessibility_trusted(true);

  // The local Notes model is installed, and another text job holds local inference, so the review
  // waits for it.
  testing::FakeTextServerInstall install;
  install.install_model("qwen3-4b-instruct-2507");
  install.activate();
  std::filesystem::copy(install.models.path(), temp / "models", std::filesystem::copy_options::recursive);
  // Replaces the OpenRouter choice made by the fixture's constructor, so the review takes the
  // local path.
  ASSERT_TRUE(store_ai_settings(runtime->store, AiSettings{.backend = AiBackend::Local, .model = "vendor/v"}));
  Settings settings = settings_ready_for_dictation();
  settings.notes_model = "qwen3-4b-instruct-2507";
  auto stored = store_settings(runtime->store, settings);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  // Must be set before the review starts; otherwise the review could take local inference and
  // never wait.
  lock_resource_state().value()->active_text_job = "meeting notes";
  save_dictation("d1", "the api", "The API.");

  PendingSuggestCall review = start_call("suggest_vocabulary");
  // The dictation may start only once the review holds its slot, or there would be nothing for it
  // to cancel.
  ASSERT_TRUE(eventually([] { return review_running(); }, std::chrono::minutes(3))) << "the review never started";
  Result<AppState> started = begin_dictation(runtime, app(), false, 0, 1, DictationPurpose::Dictation);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  EXPECT_EQ(review.text(), "error: Local text job cancelled while waiting for the model.");
  EXPECT_FALSE(review_running());
  // The fake OpenRouter was not asked as a substitute for the busy local model.
  EXPECT_EQ(chat_requests(), 0u);
  // The test's engine is a local that dies before the fixture's runtime, so the runtime lets go of
  // it first.
  runtime->dictation.engine.reset();
}

}  // namespace
}  // namespace murmlet
