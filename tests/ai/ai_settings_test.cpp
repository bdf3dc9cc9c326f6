#include "ai/ai_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/store.h"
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
  EXPECT_FALSE(fs::exists(data / "ai-settings.json"));
}

TEST(AiSettingsFile, ReadsTheFileAndReportsWhatBreaksItsRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  const std::string invalid_at = "Invalid data in ";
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
      {"another backend", R"({"backend":"cloud","model":""})", invalid_at},
      {"OpenRouter without a model", R"({"backend":"openrouter","model":""})",
       "Choose an OpenRouter model before using it."},
      {"a text model that is no OpenRouter id", R"({"backend":"local","model":"gpt"})",
       "Choose a text model from the OpenRouter model list."},
      {"a speech model that is no OpenRouter id", R"({"backend":"local","model":"","speechModel":"ear"})",
       "Choose a speech model from the OpenRouter model list."},
      {"a quick model that is no OpenRouter id", R"({"backend":"local","model":"","quickModels":[{"id":"x","role":"text"}]})",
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
      EXPECT_EQ(settings.error().message.rfind(*c.error, 0), 0u) << settings.error().message;
    }
    // A file that breaks the rules is reported, never rewritten.
    EXPECT_EQ(testing::read_file(data / "ai-settings.json"), c.text);
  }

  testing::TempDir data;
  DataStore store = make_data_store(data.path());
  testing::write_file(data / "ai-settings.json",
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
  for (int i = 0; i < 33; ++i) settings.quick_models.push_back({"vendor/model-" + std::to_string(i), AiModelRole::Text});
  EXPECT_EQ(validate_ai_settings(settings).error().message, "Keep up to 32 models in your OpenRouter list.");
  settings.quick_models.pop_back();
  EXPECT_TRUE(validate_ai_settings(settings).has_value());
}

}  // namespace
}  // namespace murmlet
