/*
 * Checks the wait that asks for a local text model again and again, and the load that joins two
 * settings files into one choice. The wait runs on a manual clock, so its sleeps are counted
 * rather than spent. Each table row scripts admission's answers, and those answers may raise the
 * same cancel and stop flags that the wait is given. The load is tried on a fresh data folder,
 * then on two valid files, then on broken ones.
 */
#include "ai/local_model_wait.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "store/settings.h"
#include "store/store.h"
#include "support/manual_clock_driver.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalModelWait, PollsAdmissionUntilItAdmitsRefusesForGoodOrTheLimitPasses) {
  struct Case {
    const char* what;
    // The answer of admission's call number n (from 1); it may raise the flags.
    std::function<Result<void>(int call, std::atomic<bool>& cancel, std::atomic<bool>& stop)> admit;
    bool cancel_at_start = false;
    bool stop_at_start = false;
    std::optional<std::string> error;
    int polls;  // sleeps of 50 ms before the answer
  };
  // Refuses on each call, so a row that uses it can end only through a flag or the time limit.
  const auto busy = [](int, std::atomic<bool>&, std::atomic<bool>&) -> Result<void> {
    return fail("The local text model is busy with a cleanup.");
  };
  // A sleep follows each refusal that may still turn into an admission. In the second row calls 1
  // to 3 are refused and call 4 admits, which gives 3 sleeps.
  const Case cases[] = {
      {"admitted at once", [](int, auto&, auto&) { return ok(); }, false, false, std::nullopt, 0},
      {"admitted once the slot is free",
       [](int call, auto&, auto&) -> Result<void> { return call < 4 ? fail("busy") : ok(); }, false, false,
       std::nullopt, 3},
      {"cancelled before the first poll", busy, true, false, "Local text job cancelled while waiting for the model.",
       0},
      {"stopped before the first poll", busy, false, true, "Local text job stopped while waiting for the model.", 0},
      {"cancelled while waiting",
       [](int call, std::atomic<bool>& cancel, auto&) -> Result<void> {
         // The flag goes up during call 3, which still answers busy. The expected count is 3, so
         // the wait sleeps once more after that call before it reports the cancellation.
         if (call == 3) cancel = true;
         return fail("busy");
       },
       false, false, "Local text job cancelled while waiting for the model.", 3},
      {"stopped while waiting",
       [](int call, auto&, std::atomic<bool>& stop) -> Result<void> {
         if (call == 2) stop = true;
         return fail("busy");
       },
       false, false, "Local text job stopped while waiting for the model.", 2},
      {"memory that will not come",
       [](int call, auto&, auto&) -> Result<void> {
         // Call 1 is busy and costs one sleep. Call 2 gives a refusal that waiting cannot cure, so
         // the wait must end there and hand the message on unchanged.
         return fail(call == 2 ? "Memory unavailable: notes needs 4.5 GiB." : "busy");
       },
       false, false, "Memory unavailable: notes needs 4.5 GiB.", 1},
      {"busy past the limit", busy, false, false,
       "Local text inference stayed busy while waiting (notes/qwen3-4b-instruct-2507). The local text model is busy "
       "with a cleanup.",
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock manual = make_manual_clock();
    const Clock clock = manual;
    // The flags are made anew for each row, since an admission that raises one would otherwise end
    // the rows after it.
    std::atomic<bool> cancel = c.cancel_at_start;
    std::atomic<bool> stop = c.stop_at_start;
    int calls = 0;
    // Stays empty until the driven function has run, which is why it is checked before it is read.
    std::optional<Result<void>> waited;
    LocalModelAdmission admit = [&](std::string_view role, std::string_view model, std::string_view label) {
      EXPECT_EQ(role, "notes");
      EXPECT_EQ(model, "qwen3-4b-instruct-2507");
      EXPECT_EQ(label, "vocabulary review");
      return c.admit(++calls, cancel, stop);
    };
    testing::DrivenRun run = testing::drive_manual_clock(manual, 50ms, 100, [&] {
      // The limit of 2 is in seconds: a row that stays busy ends after 40 sleeps of 50 ms, and its
      // error carries the role, the model and the last refusal.
      waited = wait_for_local_text_model("notes", "qwen3-4b-instruct-2507", "vocabulary review", 2, cancel, stop, clock,
                                         admit);
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.steps, c.polls);
    ASSERT_TRUE(waited.has_value());
    if (!c.error) {
      EXPECT_TRUE(waited->has_value()) << waited->error().message;
    } else {
      ASSERT_FALSE(waited->has_value());
      EXPECT_EQ(waited->error().message, *c.error);
    }
  }
}

TEST(NotesModelChoice, ReadsBothFilesUnderOneHoldOfTheLock) {
  testing::TempDir data;
  DataStore store = make_data_store(fs::canonical(data.path()));
  auto defaults = load_settings_and_ai_settings(store);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message;
  EXPECT_EQ(defaults->backend, AiBackend::Local);
  EXPECT_EQ(defaults->ai_model, "");
  EXPECT_EQ(defaults->notes_model, Settings{}.notes_model);

  // These values differ from the defaults checked above, so a load that skipped either file would
  // show.
  SettingsFile general;
  general.settings.notes_model = "openrouter";
  general.settings.text_acceleration = TextAcceleration::Cpu;
  testing::write_file(data / "settings.json", write_settings_file_json(general).value());
  testing::write_file(data / "ai-settings.json", R"({"backend":"openrouter","model":"openai/gpt-6-luna"})");
  NotesModelChoice choice = load_settings_and_ai_settings(store).value();
  EXPECT_EQ(choice.backend, AiBackend::OpenRouter);
  EXPECT_EQ(choice.ai_model, "openai/gpt-6-luna");
  EXPECT_EQ(choice.notes_model, "openrouter");
  EXPECT_EQ(choice.text_acceleration, TextAcceleration::Cpu);

  // The AI settings are read first: with both files broken, theirs is the error.
  testing::write_file(data / "settings.json", "{");
  // This is well-formed JSON without a model key, and the load must refuse it just as it refuses
  // text that does not parse.
  testing::write_file(data / "ai-settings.json", R"({"backend":"local"})");
  auto broken = load_settings_and_ai_settings(store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("ai-settings.json"), std::string::npos) << broken.error().message;
  // Only the AI settings are repaired. The other file is still a lone brace, so the load must go
  // on failing.
  testing::write_file(data / "ai-settings.json", R"({"backend":"local","model":""})");
  broken = load_settings_and_ai_settings(store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("settings.json"), std::string::npos) << broken.error().message;
}

}  // namespace
}  // namespace murmlet
