// A dictation with smart layout on, through the dictation's real hand-off to cleanup: the rules
// clean the text, then the layout step (as set-up installs it) lays the cleaned text out with the
// stand-in server.
#include <gtest/gtest.h>
#include <string>

#include "base/text_utf8.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/dictation_steps.h"
#include "dictation/speech_cleanup.h"
#include "layout/smart_layout.h"
#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet {
namespace {

using testing::kQwen;

// Builds the body of a chat completion whose single token "F" carries its log-probability and the
// alternatives. A value of -0.05 is a probability of about 0.95 and -4.0 one of about 0.02, so "F"
// leads clearly. The result is dumped to a string because the script stores reply bodies as text.
std::string classification_reply() {
  json::Value top = json::Value::array({{{"token", "F"}, {"logprob", -0.05}}, {{"token", "A"}, {"logprob", -4.0}}});
  return json::Value{
      {"choices",
       json::Value::array(
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", "F"}}},
             {"finish_reason", "stop"},
             {"logprobs",
              {{"content", json::Value::array({{{"token", "F"}, {"logprob", -0.05}, {"top_logprobs", top}}})}}}}})}}
      .dump();
}

TEST(DictationLayoutHandOff, ShapeByTypeLaysOutTheCleanedDictation) {
  testing::FakeTextServerInstall fake;
  fake.install_runtime();
  fake.install_model(kQwen);
  fake.activate();
  // Fixed readings of 64 GiB in total, 60 GiB free and no GPU keep the memory and graphics card of
  // the test machine out of the result. The ULL suffix matters: 64 << 30 does not fit in an int.
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>(); }});
  cleanup::DictationStepTable table;
  table.layout = layout::run_dictation_layout;
  // Only the layout entry is set; the other entries keep their defaults. The table must be in the
  // slot before hand_off_to_cleanup runs.
  ScopedSlotValue steps(cleanup::dictation_step_table(), table);

  testing::TempDir temp;
  SessionOptions options;
  options.asr_model = "whisper-small";
  options.data_root = temp.path();
  options.cleanup_model = "local-rules";
  options.notes_model = std::string(kQwen);
  options.smart_layout = true;
  const std::string heard =
      "we spent the morning walking around the harbour and looked at the boats. the following week we returned to "
      "the city and began looking for an apartment.";

  // What the rules make of it is what layout sees; the stand-in answers with its two paragraphs.
  const cleanup::CleanupDocument cleaned = cleanup::clean_transcript(
      temp / "rewrite", heard, CleanupMode::Clean, {}, {}, kLocalRulesModelId, options.cleanup_profile,
      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false), 1);
  // The expected text is derived from what the rules return, so a change in their wording does not
  // break this test as long as a sentence break remains.
  const std::size_t break_at = cleaned.text.find(". ");
  // replace() throws when it is given npos, so the test stops here if there is no break.
  ASSERT_NE(break_at, std::string::npos) << cleaned.text;
  std::string paragraphs = cleaned.text;
  // Two bytes become three: the period stays and the blank turns into an empty line. The words and
  // the sentence end are kept, as the layout validator demands.
  paragraphs.replace(break_at, 2, ".\n\n");
  // The script has to be written before the hand-off, which sends both requests.
  fake.write_script(fake.runtime_dir(),
                    {{"classification", {{"body", classification_reply()}}},
                     {"completion",
                      {{"body", json::Value{{"choices", json::Value::array({{{"index", 0},
                                                                             {"message", {{"content", paragraphs}}},
                                                                             {"finish_reason", "stop"}}})}}
                                    .dump()}}}});

  auto channel = make_channel<DictationEvent>();
  std::optional<CachedRecognizer> cached;
  // The rewrite folder is the one given to clean_transcript above, so both runs clean the same
  // words with the same folder. The channel and the empty recogniser cache are declared first
  // because the context refers to them.
  CleanupHandOff context{.options = options,
                         .rewrite_model_folder = temp / "rewrite",
                         .models_folder = fake.models.path(),
                         .session = 3,
                         .cancel = std::make_shared<std::atomic<bool>>(false),
                         .cleanup_stop = std::make_shared<std::atomic<bool>>(false),
                         .events = &channel.first,
                         .cached = cached};
  Result<DictationResult> result = hand_off_to_cleanup(context, RecognitionResult{.text = heard});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->published, paragraphs);
  EXPECT_EQ(result->publication_stage, "smart_layout");
  EXPECT_TRUE(channel.second.try_recv()) << "the session heard that a model step runs";
  EXPECT_FALSE(lock_resource_state().value()->active_text_job) << "the layout job ended";

  std::size_t completions = 0;
  for (const auto& request : fake.requests(fake.runtime_dir())) {
    completions += request["target"] == "/v1/chat/completions" ? 1 : 0;
  }
  // Classification and layout go to the same target, so a full run counts 1 + 1; a count of 1
  // would mean that the second step never asked the server.
  EXPECT_EQ(completions, 2U);
}

}  // namespace
}  // namespace murmlet
