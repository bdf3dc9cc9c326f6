/*
 * Covers how the AI settings are read, validated, written and shown, and when a save is refused.
 * The load tests put JSON text in a temporary data folder and check the parsed result or the
 * error. The later tests use a shared fixture that can also fake an OpenRouter connection, which
 * takes both a pointer file in the folder and a matching keychain item. Saving goes further than
 * storing: it also weighs the connection and the Notes model in the general settings, and cancels
 * a running vocabulary review.
 */
#include "ai/ai_settings.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "ai/ai_operations.h"
#include "ai/openrouter_key.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/fake_keychain.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(AiSettingsFile, AMissingFileGivesTheLocalDefaults) {
  testing::TempDir data;
  DataStore store = make_data_store(data.path());
  auto settings = load_ai_settings(store);
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(*settings, AiSettings{});
  // Loading the defaults must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(data / "ai-settings.json"));
}

// Each row is written as the whole file and loaded from a folder of its own. Unknown, missing,
// repeated or misspelt members give the general invalid-data error, while well-formed JSON with
// unusable values gets a specific message.
TEST(AiSettingsFile, ReadsTheFileAndReportsWhatBreaksItsRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  const std::string invalid_at = "Invalid data in ";
  // The first row starts with a UTF-8 byte order mark, which the reader must accept. It also lists
  // one id under two roles, which is allowed: a duplicate is the same id with the same role, as in
  // the last row.
  const Case cases[] = {
      {"every member",
       "\xEF\xBB\xBF{\"backend\":\"openrouter\",\"model\":\"openai/gpt-6-luna\",\"speechModel\":\"google/ear-2\","
       "\"quickModels\":[{\"id\":\"openai/gpt-6-luna\",\"role\":\"text\"},{\"id\":\"openai/gpt-6-luna\","
       "\"role\":\"speech\"}]}",
       std::nullopt},
      {"only the required members", R"({"backend":"local","model":""})", std::nullopt},
      {"no model member", R"({"backend":"local"})", invalid_at},
      {"a member it does not know", R"({"backend":"local","model":"","theme":"dark"})", invalid_at},
      {"a quick model member it does not know",
       R"({"backend":"local","model":"","quickModels":[{"id":"a/b","role":"text","note":1}]})", invalid_at},
      {"a member twice", R"({"backend":"local","model":"","model":""})", invalid_at},
      {"a misspelt member", R"({"backend":"local","model":"","speechmodel":""})", invalid_at},
      {"a role with a capital letter", R"({"backend":"local","model":"","quickModels":[{"id":"a/b","role":"Text"}]})",
       invalid_at},
      {"another backend", R"({"backend":"cloud","model":""})", invalid_at},
      {"OpenRouter without a model", R"({"backend":"openrouter","model":""})",
       "Choose an OpenRouter model before using it."},
      {"a text model that is no OpenRouter id", R"({"backend":"local","model":"gpt"})",
       "Choose a text model from the OpenRouter model list."},
      {"a speech model that is no OpenRouter id", R"({"backend":"local","model":"","speechModel":"ear"})",
       "Choose a speech model from the OpenRouter model list."},
      {"a quick model that is no OpenRouter id",
       R"({"backend":"local","model":"","quickModels":[{"id":"x","role":"text"}]})",
       "Choose models from the OpenRouter model list."},
      {"the same quick model and role twice",
       R"({"backend":"local","model":"","quickModels":[{"id":"a/b","role":"text"},{"id":"a/b","role":"text"}]})",
       "Your OpenRouter list contains a duplicate model and role."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir data;
    DataStore store = make_data_store(data.path());
    testing::write_file(data / "ai-settings.json", c.text);
    auto settings = load_ai_settings(store);
    if (!c.error) {
      EXPECT_TRUE(settings.has_value()) << settings.error().message;
    } else {
      ASSERT_FALSE(settings.has_value());
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It lets the invalid-data rows ignore whatever follows "Invalid data in ".
      EXPECT_EQ(settings.error().message.rfind(*c.error, 0), 0u) << settings.error().message;
    }
    // A file that breaks the rules is reported, never rewritten.
    EXPECT_EQ(testing::read_file(data / "ai-settings.json"), c.text);
  }

  // The table checks only that good files load, so this part checks that the values arrive in the
  // right fields, including the two enums.
  testing::TempDir data;
  DataStore store = make_data_store(data.path());
  testing::write_file(
      data / "ai-settings.json",
      R"({"backend":"openrouter","model":"openai/gpt-6-luna","quickModels":[{"id":"a/b","role":"speech"}]})");
  auto settings = load_ai_settings(store).value();
  EXPECT_EQ(settings.backend, AiBackend::OpenRouter);
  EXPECT_EQ(settings.model, "openai/gpt-6-luna");
  EXPECT_EQ(settings.quick_models, (std::vector<AiQuickModel>{{"a/b", AiModelRole::Speech}}));
}

TEST(AiSettingsFile, QuickModelsAreCappedAt32) {
  testing::TempDir data;
  DataStore store = make_data_store(data.path());
  AiSettings settings;
  // The 33 ids all differ, from model-0 to model-32, so the cap is what refuses the list and not
  // the duplicate rule. Dropping the last one leaves exactly 32, which must pass.
  for (int i = 0; i < 33; ++i)
    settings.quick_models.push_back({"vendor/model-" + std::to_string(i), AiModelRole::Text});
  EXPECT_EQ(validate_ai_settings(settings).error().message, "Keep up to 32 models in your OpenRouter list.");
  settings.quick_models.pop_back();
  EXPECT_TRUE(validate_ai_settings(settings).has_value());
}

}  // namespace
}  // namespace murmlet

namespace murmlet {
namespace {

const std::string kConnectedAccount = "0f8e7a52-3c1d-4b6e-9a2f-5d4c3b2a1908";

// A data folder with its store and a fake keychain. The order of the members matters: data must
// come before store and file, since both are initialised from it.
struct SettingsFolder {
  testing::TempDir data;
  DataStore store = make_data_store(fs::canonical(data.path()));
  testing::FakeKeychain keychain;
  fs::path file = data / "ai-settings.json";

  // Sets up both halves of a connection. The pointer file names only the account, and the key
  // itself goes into the keychain under that same account, so a test can break either half alone.
  void connect() {
    testing::write_file(data / "openrouter-key.keychain.json",
                        "{\n  \"version\": 1,\n  \"account\": \"" + kConnectedAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kConnectedAccount, "sk-or-v1-key");
  }
  // Writes the general settings file with all other values at their defaults, since saving AI
  // settings depends on which Notes model is chosen there.
  void use_notes_model(const std::string& notes_model) {
    SettingsFile general;
    general.settings.notes_model = notes_model;
    testing::write_file(data / "settings.json", write_settings_file_json(general).value());
  }
};

// Valid settings for the OpenRouter backend. The speech model is left unset on purpose, so the
// write test can show that an unset value becomes an empty string.
AiSettings cloud_settings() {
  return AiSettings{.backend = AiBackend::OpenRouter,
                    .model = "openai/gpt-6-luna",
                    .speech_model = std::nullopt,
                    .quick_models = {{"openai/gpt-6-luna", AiModelRole::Text}, {"google/ear-2", AiModelRole::Speech}}};
}

TEST(AiSettingsWrite, WritesTheFileAndTheViewInTheirExactForms) {
  SettingsFolder folder;
  folder.connect();
  auto view = store_ai_settings(folder.store, cloud_settings());
  ASSERT_TRUE(view.has_value()) << view.error().message;
  // Compared byte for byte: two-space indents, a fixed member order, an empty string for the unset
  // speech model and no newline at the end.
  EXPECT_EQ(testing::read_file(folder.file),
            "{\n"
            "  \"backend\": \"openrouter\",\n"
            "  \"model\": \"openai/gpt-6-luna\",\n"
            "  \"speechModel\": \"\",\n"
            "  \"quickModels\": [\n"
            "    {\n"
            "      \"id\": \"openai/gpt-6-luna\",\n"
            "      \"role\": \"text\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"google/ear-2\",\n"
            "      \"role\": \"speech\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The view is one compact line that repeats the settings and adds the connection state, the
  // supported flag and the help text. It says connected because connect() ran before the store
  // call.
  EXPECT_EQ(write_ai_settings_view_json(*view),
            R"({"backend":"openrouter","model":"openai/gpt-6-luna","speechModel":"","quickModels":[)"
            R"({"id":"openai/gpt-6-luna","role":"text"},{"id":"google/ear-2","role":"speech"}],)"
            R"("connected":true,"supported":true,"help":"Local processing stays on this computer. OpenRouter sends )"
            R"(the requested audio or text to your selected model and bills your OpenRouter account. Murmlet excludes )"
            R"(providers that collect data, so some models may be unavailable. ChatGPT subscriptions do not include )"
            R"(OpenRouter usage."})");
  // The key is in no file of the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(folder.data.path())) {
    // The scan includes the pointer file, which may hold the account but not the key.
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find("sk-or-v1-key"), std::string::npos);
    }
  }

  // The backend is left at its local default, which is why an empty model is accepted here. An
  // empty quick list must be written as [] and not left out.
  ASSERT_TRUE(store_ai_settings(folder.store, AiSettings{.model = "", .speech_model = "google/ear-2"}).has_value());
  EXPECT_EQ(testing::read_file(folder.file),
            "{\n  \"backend\": \"local\",\n  \"model\": \"\",\n  \"speechModel\": \"google/ear-2\",\n"
            "  \"quickModels\": []\n}");
}

// No row writes a settings file, so the settings stay at their defaults and only the connection
// varies. Trouble with the pointer or the keychain must show as not connected, not as an error.
TEST(AiSettingsView, ReportsTheConnectionFromThePointerAndTheItemsAttributes) {
  struct Case {
    const char* what;
    std::function<void(SettingsFolder&)> arrange;
    bool connected;
  };
  const Case cases[] = {
      {"no file, no connection", [](SettingsFolder&) {}, false},
      {"a stored connection", [](SettingsFolder& f) { f.connect(); }, true},
      {"an item deleted outside the program",
       [](SettingsFolder& f) {
         f.connect();
         // The pointer file stays behind, so a view that trusted the pointer alone would wrongly
         // report a connection.
         f.keychain.lose(std::string(kOpenRouterKeychainService), kConnectedAccount);
       },
       false},
      {"a damaged pointer file",
       [](SettingsFolder& f) {
         f.connect();
         // This is valid JSON but not an object with an account, so it must count as no
         // connection.
         testing::write_file(f.data / "openrouter-key.keychain.json", "[]");
       },
       false},
      {"a keychain that refuses access",
       [](SettingsFolder& f) {
         f.connect();
         f.keychain.refuse_access(true);
       },
       false},
      // Only the item's attributes are asked for, so data the key rule refuses still counts.
      {"data that is no valid key",
       [](SettingsFolder& f) {
         f.connect();
         f.keychain.put(std::string(kOpenRouterKeychainService), kConnectedAccount, "a b");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFolder folder;
    c.arrange(folder);
    auto view = get_ai_settings(folder.store);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ(view->settings, AiSettings{});
    EXPECT_EQ(view->connected, c.connected);
    EXPECT_TRUE(view->supported);
    EXPECT_EQ(view->help, kAiSettingsHelp);
  }
  SettingsFolder broken;
  // The required model member is missing. Unlike a damaged pointer file, a broken settings file
  // makes the whole view fail.
  testing::write_file(broken.file, R"({"backend":"local"})");
  auto view = get_ai_settings(broken.store);
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(view.error().message.starts_with("Invalid data in ")) << view.error().message;
}

// Each row saves over an existing file and checks that the save either takes effect or leaves that
// file untouched. A save is refused for OpenRouter without a stored key, for Local while the Notes
// model is "openrouter", and for settings that fail validation.
TEST(AiSettingsSave, RefusesWhatTheConnectionOrTheNotesModelCannotBear) {
  // Valid, but on one line and without the optional members, so it differs from what a save would
  // write. Even a rewrite of the same values would show up in the byte comparison.
  const std::string before = R"({"backend":"local","model":"openai/gpt-6-luna"})";
  struct Case {
    const char* what;
    bool connected;
    std::string notes_model;
    AiSettings settings;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"OpenRouter without a stored key", false, "qwen3-4b-instruct-2507", cloud_settings(),
       "Connect to OpenRouter before using a cloud model."},
      {"OpenRouter with a stored key", true, "qwen3-4b-instruct-2507", cloud_settings(), std::nullopt},
      {"Local while the notes use OpenRouter", true, "openrouter", AiSettings{},
       "Choose a local Notes model before switching AI processing back to Local."},
      {"OpenRouter while the notes use OpenRouter", true, "openrouter", cloud_settings(), std::nullopt},
      {"Local while the notes run locally", false, "qwen3-4b-instruct-2507", AiSettings{}, std::nullopt},
      {"OpenRouter without a model", true, "qwen3-4b-instruct-2507", AiSettings{.backend = AiBackend::OpenRouter},
       "Choose an OpenRouter model before using it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFolder folder;
    if (c.connected) folder.connect();
    folder.use_notes_model(c.notes_model);
    testing::write_file(folder.file, before);
    // Both slots come from functions and outlast the loop round, so they must be free again before
    // the next row can begin its own operations.
    auto review = begin_exclusive_ai_operation(vocabulary_review_cancel_slot()).value();
    auto sign_in = begin_exclusive_ai_operation(sign_in_cancel_slot()).value();
    auto view = save_ai_settings(folder.store, c.settings);
    // A running review is cancelled by every save; a sign-in is left alone.
    EXPECT_TRUE(review.cancel_flag->load());
    EXPECT_FALSE(sign_in.cancel_flag->load());
    // Released after the flags are read, because the guards are moved away, and before the ASSERT
    // lines, because a failure there returns from the test and would leave the slots filled.
    release_ai_operation(std::move(review));
    release_ai_operation(std::move(sign_in));
    if (c.error) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().message, *c.error);
      EXPECT_EQ(testing::read_file(folder.file), before) << "left byte for byte as it was";
      continue;
    }
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ(view->settings.backend, c.settings.backend);
    EXPECT_EQ(view->connected, c.connected);
    // Loaded again from disk, so a save that only returned the new view without writing it would
    // fail here.
    EXPECT_EQ(load_ai_settings(folder.store).value().backend, c.settings.backend);
  }
}

}  // namespace
}  // namespace murmlet
