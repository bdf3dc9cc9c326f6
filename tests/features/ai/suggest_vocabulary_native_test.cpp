// suggest_vocabulary with the local Notes model on llama.cpp's real server, as this installation
// builds it, with a tiny generated qwen3 model whose greedy answer to any prompt is a fixed
// suggestion list: the review's parts go through the real server and what comes back passes the
// same checks as any model's answer.
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "ai/ai_settings.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "dictation/dictation_history.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/fake_text_server.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"
#include "support/window_fixture.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotesModel = "qwen3-4b-instruct-2507";

// The generated model, written before the install points TMPDIR at its own folder.
struct AnsweringModel {
  testing::TempDir folder;
  fs::path path = folder / "answering.gguf";
  explicit AnsweringModel(const std::string& answer) { testing::write_text_model_answering(path, answer); }
};

struct LocalReview : testing::WindowFixture {
  AnsweringModel model{R"([["api","API","casing"],["nemotorn","Nemotron","model"],["grock","Grok","model"]])"};
  testing::FakeTextServerInstall install;

  LocalReview() {
    install.install_model_file(kNotesModel, model.path);
    install.activate();
    fs::copy(install.models.path(), temp / "models", fs::copy_options::recursive);
    admission_probes_slot().replace({[] {
                                       return MemoryStatus{64ULL << 30, 60ULL << 30, std::nullopt};
                                     },
                                     [] { return std::optional<CudaDevice>(); }});
    fs::create_directories(temp / "logs");
    EXPECT_TRUE(store_ai_settings(runtime->store, AiSettings{.backend = AiBackend::Local, .model = "vendor/v"}));
    Settings settings = default_settings();
    settings.notes_model = std::string(kNotesModel);
    auto stored = store_settings(runtime->store, settings);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    fs::create_directories(temp / "dictations");
  }

  void save_dictation(std::string_view id, std::string text) {
    DictationRecord record;
    record.id = std::string(id);
    record.created_at = "2026-03-01T10:00:00Z";
    record.raw = text;
    record.published = std::move(text);
    auto held = lock_data_store(runtime->store).value();
    ASSERT_TRUE(write_dictation_record(runtime->store, dictation_record_path(runtime->store, id), record));
  }

  std::string front_end(std::string command) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), json::Value::object()};
    if (dispatch_ipc_command(app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(std::chrono::minutes(20)) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
};

TEST_F(LocalReview, TheRealServersAnswerIsCheckedLikeAnyOther) {
  save_dictation("d1", "the api answered");
  save_dictation("d2", "then use the nemotorn model");

  // api -> API is confirmed, and nemotorn -> Nemotron beside "model"; no excerpt holds grock.
  EXPECT_EQ(
      front_end("suggest_vocabulary"),
      R"([{"heard":"api","written":"API","reason":"Casing for a word in recent dictations."},)"
      R"({"heard":"nemotorn","written":"Nemotron","reason":"Supported model spelling found in a matching context."}])");

  // The job ended: local inference is free, the server stays for the next job.
  const ResourceState state = testing::resource_state_snapshot();
  EXPECT_EQ(state.active_text_job, std::nullopt);
  EXPECT_EQ(state.loaded_text_model, std::optional<std::string>(kNotesModel));
  EXPECT_TRUE(state.text_idle_since.has_value());
  auto slot = lock_text_runtime();
  ASSERT_TRUE(slot && **slot);
  EXPECT_EQ((**slot)->model_id, kNotesModel);
}

}  // namespace
}  // namespace murmlet
