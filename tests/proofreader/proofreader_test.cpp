/*
 * Drives run_proofreading_step, which has a chat model correct a cleaned dictation on a worker
 * thread and writes the result into the document. Most tests set up a data folder with key and
 * consent, put a scripted request into the services slot and run the step with the inputs of a
 * StepRun; the last one sends the real request to a local HTTPS server. The step and its job share
 * flags for cancel and stop, and one busy flag admits a single job at a time across the process. A
 * test that holds its request must therefore release it and wait until the flag is free, or the
 * next test finds the step busy.
 */
#include "proofreader/proofreader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/openrouter_key.h"
#include "base/sha256_hex.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace murmlet::proofreader {
namespace {

using namespace std::chrono_literals;
using cleanup::CleanupDocument;
using cleanup::DictationStepInputs;
using cleanup::VocabularyRule;

constexpr std::string_view kModel = "v/proof";
const std::string kKey = "sk-or-v1-proofreader0123";
const std::string kAccount = "6a0c2f3e-9b1d-4c7a-8e5f-2d3c4b5a6978";
constexpr std::string_view kCleanedText = "teh text";
constexpr std::string_view kTag = "punctuation_rules";

std::string chat_answer_text(std::string_view content) {
  return json::write_compact(json::Value{{"choices", json::Value::array({json::Value{
                                                         {"finish_reason", "stop"},
                                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                                     }})}})
      .value();
}
// Goes through the written text and back, so a scripted answer has the types that parsing yields
// and matches what the end-to-end test serves.
json::Value chat_answer(std::string_view content) { return json::Value::parse(chat_answer_text(content)); }

// A data folder connected to OpenRouter through the fake keychain, with the cloud notice
// acknowledged unless a test takes that back.
struct ConnectedStore {
  // Sets up all that a request needs: the account file, the key in the keychain and the consent.
  // Tests then take single parts away.
  ConnectedStore() {
    // The file names only the account. The key itself lies in the keychain under that account, so
    // a connection needs both.
    testing::write_file(data.path() / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + kAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kAccount, kKey);
    Settings settings;
    // Consent is tied to a version: the job accepts "1" here, while a missing entry or "2" makes
    // it skip with cloud_consent_required.
    settings.component_acknowledgments["openrouter-cloud"] = "1";
    save(settings);
  }
  // Replaces the whole settings file, so a test that adds a setting has to give the consent again,
  // as training_listed does.
  void save(const Settings& settings) const {
    testing::write_file(data.path() / "settings.json",
                        write_settings_file_json(SettingsFile{.settings = settings}).value());
  }

  // Must stay ahead of store, which is built from this path; members are initialised in the order
  // of their declaration.
  testing::TempDir data;
  DataStore store = make_data_store(std::filesystem::canonical(data.path()));
  testing::FakeKeychain keychain;
};

// The chat request as a test scripts it: what it was asked, on which thread, and, when told to
// hold, a wait until the test lets it answer.
struct ScriptedRequest {
  // Held by the worker while it records a call, and by the test when it reads the record of a
  // worker that may still be running.
  std::mutex mutex;
  // Serves two kinds of waiter, the test in wait_for_call and the worker held in its request, so
  // each wait checks its own condition and each change wakes all.
  std::condition_variable changed;
  // To be set before the step starts, since the worker looks at it only once per call.
  bool hold = false;
  // Stays true once set, so a release that comes before the worker begins to wait is not lost.
  bool released = false;
  std::size_t calls = 0;
  std::optional<ProofreaderRequest> seen;
  std::string thread_name;
  // Points at the flag handed to the request, which need not outlive the job. Tests read it only
  // while the request is held.
  const std::atomic<bool>* job_cancel = nullptr;
  const std::atomic<bool>* job_stop = nullptr;
  Result<json::Value> answer = chat_answer("the text");
  bool returned = false;

  void release() {
    std::lock_guard hold_lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Returns at once if the call has already come. If none comes within the bound it returns false,
  // so the test fails instead of hanging.
  bool wait_for_call() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kThreadWaitBound, [&] { return calls > 0; });
  }
};

// The closure keeps its own share of the script, so a worker still inside the request can use it
// after the test has let go.
auto scripted(std::shared_ptr<ScriptedRequest> script) {
  return [script](const std::atomic<bool>& cancel, const std::atomic<bool>& stop, Instant,
                  const ProofreaderRequest& request) -> Result<json::Value> {
    std::unique_lock lock(script->mutex);
    ++script->calls;
    script->seen = request;
    script->thread_name = std::string(current_thread_name());
    script->job_cancel = &cancel;
    script->job_stop = &stop;
    script->changed.notify_all();
    // The wait gives up the mutex, so the test can read the record and call release meanwhile.
    // Cancel and stop are deliberately not part of the condition: a held request outlasts them,
    // and that is what produces a late reply.
    if (script->hold) script->changed.wait(lock, [&] { return script->released; });
    script->returned = true;
    script->changed.notify_all();
    return script->answer;
  };
}

// Both fields start with leftovers of an earlier pass. The step has to replace or clear them, and
// one that forgot to would show up in the comparison.
CleanupDocument cleaned_document(std::string_view text = kCleanedText) {
  CleanupDocument document = cleanup::new_cleanup_document(text, kTag);
  document.pre_model_text = "an earlier pass";
  document.guard_reason = "rules";
  return document;
}

// The flags and the counter are shared, not plain members, because a worker can run on after the
// step has returned.
struct StepRun {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<VocabularyRule> vocabulary;
  std::shared_ptr<std::atomic<int>> notices = std::make_shared<std::atomic<int>>(0);
  DictationStepInputs inputs;

  explicit StepRun(const ConnectedStore& connected) {
    inputs.proofreader = true;
    inputs.proofreader_model = std::string(kModel);
    inputs.store = connected.store;
    inputs.cancel = cancel;
    inputs.stop = stop;
    // The callback takes its own share of the counter and does not refer to this object.
    inputs.progress = [notices = notices](std::string_view) { ++*notices; };
  }
  void set_vocabulary(std::vector<VocabularyRule> rules) {
    vocabulary = std::move(rules);
    inputs.vocabulary = vocabulary;
  }
};

// The step keeps the tag the document had and appends its own fields. For a busy worker the result
// is
// punctuation_rules;proofreader_model=v/proof;proofreader_outcome=skipped;proofreader_reason=worker_busy.
std::string outcome_tag(std::string_view model, std::string_view status, std::string_view reason) {
  return fmt::format("{};proofreader_model={};proofreader_outcome={};proofreader_reason={}", kTag, model, status,
                     reason);
}

std::vector<VocabularyRule> rules_of_words(std::size_t count, std::size_t bytes_each) {
  std::vector<VocabularyRule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    // Pads the index with zeros to the wanted width: 7 in four bytes is "0007". The words have to
    // differ, because duplicates are dropped from the vocabulary and would lower its count.
    std::string written = fmt::format("{:0>{}}", i, bytes_each);
    rules.push_back(VocabularyRule{.heard = "h", .written = written, .enabled = true});
  }
  return rules;
}

// Fails like a system with no thread to spare, and destroys the job without running it.
Result<std::thread> refuse_thread(std::string, std::move_only_function<void()>) {
  return fail("Resource temporarily unavailable");
}
// A worker that ends without running its job, and so without sending anything.
Result<std::thread> drop_job_thread(std::string name, std::move_only_function<void()> body) {
  // The job moves into a local and dies there on the worker thread, together with the sender of
  // its reply. The waiting step has to take the closed channel as worker_failed and not sit out
  // its deadline.
  return spawn_named_thread(
      std::move(name), [job = std::move(body)]() mutable { std::move_only_function<void()> dropped = std::move(job); });
}

TEST(ProofreadingStep, WritesEveryOutcomeOfItsOwnChecks) {
  struct Case {
    const char* what;
    std::function<void(StepRun&)> arrange;
    std::string text = std::string(kCleanedText);
    std::function<Result<std::thread>(std::string, std::move_only_function<void()>)> spawn = spawn_named_thread;
    std::string status;
    std::string reason;
    // Empty only in the row with the invalid id, which must not be repeated in the outcome tag.
    std::string model = std::string(kModel);
    // Zero for the rows that end before progress is reported: incomplete input, cancel, stop and a
    // missing store. Blank text and the later checks come after the notice.
    int notices = 1;
    bool sent = false;
  };
  // 2,048 words of 15 letters and a space: 32,768 bytes.
  std::string largest;
  while (largest.size() < kMaxProofreadBytes) largest += "abcdefghijklmno ";
  std::string many_words;
  // The loop includes the limit itself and so writes 2,049 words, one too many. They take only
  // 4,098 bytes, so it is the word count and not the size that refuses them.
  for (std::size_t i = 0; i <= kMaxProofreadWords; ++i) many_words += "w ";
  const Case cases[] = {
      {.what = "incomplete recognition",
       .arrange = [](StepRun& run) { run.inputs.incomplete = true; },
       .status = "skipped",
       .reason = "incomplete_recognition",
       .notices = 0},
      {.what = "cancelled at the start",
       .arrange = [](StepRun& run) { run.cancel->store(true); },
       .status = "cancelled",
       .reason = "cancelled",
       .notices = 0},
      {.what = "stopped at the start",
       .arrange = [](StepRun& run) { run.stop->store(true); },
       .status = "stopped",
       .reason = "stopped",
       .notices = 0},
      {.what = "cancel and stop at the start",
       .arrange =
           [](StepRun& run) {
             // With both flags up the expected outcome is cancelled, so cancel has to be checked
             // before stop.
             run.cancel->store(true);
             run.stop->store(true);
           },
       .status = "cancelled",
       .reason = "cancelled",
       .notices = 0},
      {.what = "no data store",
       .arrange = [](StepRun& run) { run.inputs.store.reset(); },
       .status = "skipped",
       .reason = "store_unavailable",
       .notices = 0},
      {.what = "blank text", .arrange = {}, .text = " \n\t\u3000", .status = "skipped", .reason = "empty_input"},
      {.what = "an invalid model id",
       .arrange = [](StepRun& run) { run.inputs.proofreader_model = "https://v/proof"; },
       .status = "error",
       .reason = "invalid_model",
       .model = ""},
      {.what = "32,768 bytes are sent",
       .arrange = {},
       .text = largest,
       .status = "accepted",
       .reason = "accepted",
       .sent = true},
      {.what = "32,769 bytes",
       .arrange = {},
       .text = largest.substr(0, largest.size() - 1) + "xx",
       .status = "skipped",
       .reason = "input_limit"},
      {.what = "2,049 words", .arrange = {}, .text = many_words, .status = "skipped", .reason = "input_limit"},
      {.what = "2,000 vocabulary words of 16 bytes are sent",
       .arrange = [](StepRun& run) { run.set_vocabulary(rules_of_words(2'000, 16)); },
       .status = "accepted",
       .reason = "accepted",
       .sent = true},
      {.what = "2,001 vocabulary words",
       .arrange = [](StepRun& run) { run.set_vocabulary(rules_of_words(2'001, 4)); },
       .status = "skipped",
       .reason = "input_limit"},
      {.what = "32,769 vocabulary bytes",
       .arrange =
           [](StepRun& run) {
             // Two words of 16,384 bytes make 32,768, which is exactly the limit; the single
             // letter added next goes one byte over.
             std::vector<VocabularyRule> rules = rules_of_words(2, 16'384);
             rules.push_back({.heard = "h", .written = "z", .enabled = true});
             run.set_vocabulary(std::move(rules));
           },
       .status = "skipped",
       .reason = "input_limit"},
      {.what = "vocabulary over the limits that is disabled or blank does not count",
       .arrange =
           [](StepRun& run) {
             // Counted, the 2,001 disabled rules would break the word limit and the 40,000 spaces
             // the byte limit. That the request still goes out shows the limits apply to what is
             // left after filtering.
             std::vector<VocabularyRule> rules = rules_of_words(2'001, 4);
             for (VocabularyRule& rule : rules) rule.enabled = false;
             rules.push_back({.heard = "h", .written = std::string(40'000, ' '), .enabled = true});
             run.set_vocabulary(std::move(rules));
           },
       .status = "accepted",
       .reason = "accepted",
       .sent = true},
      {.what = "a thread that cannot start",
       .arrange = {},
       .spawn = refuse_thread,
       .status = "error",
       .reason = "worker_unavailable"},
      {.what = "a worker that ends without sending",
       .arrange = {},
       .spawn = drop_job_thread,
       .status = "error",
       .reason = "worker_failed"},
  };
  // One store serves all rows, as none of them writes to it. Script, services and flags are made
  // anew for each row.
  ConnectedStore connected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<ScriptedRequest>();
    // For the largest text only the last letter of the first word changes, from o to p. The short
    // default answer would drop nearly all of its words and be rejected, and an exact copy would
    // count as unchanged.
    script->answer = chat_answer(c.text == largest ? "abcdefghijklmnp" + largest.substr(15) : "the text");
    ProofreaderServices services;
    services.request = scripted(script);
    services.spawn = c.spawn;
    // The slot is shared by the whole process, so the replacement must be in place before the step
    // runs and is undone at the end of each pass.
    ScopedSlotValue seams(proofreader_services_slot(), services);
    StepRun run(connected);
    // Rows with nothing to arrange hold an empty function, and calling one throws.
    if (c.arrange) c.arrange(run);

    CleanupDocument document = cleaned_document(c.text);
    run_proofreading_step(run.inputs, document);

    CleanupDocument expected = cleaned_document(c.text);
    // The step records the text it was given for every outcome here, even when it stops before any
    // request.
    expected.pre_model_text = c.text;
    expected.outcome = outcome_tag(c.model, c.status, c.reason);
    if (c.status == "accepted") {
      expected.text = *script->answer->at("choices")[0]["message"]["content"].get_ptr<const std::string*>();
      expected.publication_stage = "proofread";
      // Only an accepted or unchanged answer clears the guard reason; the other outcomes replace
      // it, for example with "proofreader:input_limit".
      expected.guard_reason.reset();
    } else {
      expected.guard_reason = "proofreader:" + c.reason;
    }
    EXPECT_EQ(document, expected);
    EXPECT_EQ(*run.notices, c.notices);
    // Checked without waiting: when a job has replied or was dropped, the flag must already be
    // free by the time the step returns.
    EXPECT_FALSE(proofreading_in_flight()) << "the busy flag is free again";
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->calls, c.sent ? 1u : 0u);
    if (c.sent && script->seen) {
      EXPECT_EQ(script->seen->user, c.text);
      EXPECT_EQ(script->seen->model, kModel);
      EXPECT_EQ(script->seen->key, kKey);
      EXPECT_EQ(script->seen->system, build_proofreading_prompt(proofreading_vocabulary_words(run.inputs.vocabulary)));
      EXPECT_FALSE(script->seen->training_consent);
      EXPECT_EQ(script->thread_name, kProofreaderThreadName);
    }
  }
}

TEST(ProofreadingStep, LeavesTheDocumentAloneWhenOff) {
  ConnectedStore connected;
  auto script = std::make_shared<ScriptedRequest>();
  ProofreaderServices services;
  services.request = scripted(script);
  ScopedSlotValue seams(proofreader_services_slot(), services);
  StepRun run(connected);
  run.inputs.proofreader = false;
  run.inputs.incomplete = true;  // would be written if the step ran at all
  CleanupDocument document = cleaned_document();
  run_proofreading_step(run.inputs, document);
  EXPECT_EQ(document, cleaned_document()) << "not even the outcome tag";
  EXPECT_EQ(*run.notices, 0);
  EXPECT_EQ(script->calls, 0u);
}

// An answer equal to the input still counts as proofread: the stage is set and the old guard
// reason cleared, and only the outcome tag tells it from a correction.
TEST(ProofreadingStep, KeepsUnchangedTextProofread) {
  ConnectedStore connected;
  auto script = std::make_shared<ScriptedRequest>();
  script->answer = chat_answer(kCleanedText);
  ProofreaderServices services;
  services.request = scripted(script);
  ScopedSlotValue seams(proofreader_services_slot(), services);
  StepRun run(connected);
  CleanupDocument document = cleaned_document();
  run_proofreading_step(run.inputs, document);
  EXPECT_EQ(document.text, kCleanedText);
  EXPECT_EQ(document.publication_stage, "proofread");
  EXPECT_EQ(document.guard_reason, std::nullopt);
  EXPECT_EQ(document.outcome, outcome_tag(kModel, "unchanged", "unchanged"));
}

// Runs the step on a thread of the test's own and tells when it is done.
struct StepThread {
  // The thread keeps a reference to inputs, so the caller's inputs must outlive this object.
  explicit StepThread(const DictationStepInputs& inputs)
      : thread([this, &inputs] {
          run_proofreading_step(inputs, document);
          done.store(true);
        }) {}
  // Blocks until the step has returned. A test must release its script before it leaves, even
  // after a failure, so that a step still waiting gets its reply.
  ~StepThread() {
    if (thread.joinable()) thread.join();
  }
  bool finished() {
    return testing::eventually([&] { return done.load(); });
  }

  CleanupDocument document = cleaned_document();
  std::atomic<bool> done{false};
  // Has to stay the last member: the thread starts as soon as it is built and uses document and
  // done, which must exist by then.
  std::thread thread;
};

TEST(ProofreadingStepWaits, AStopDuringTheRequestEndsTheWaitAndLosesTheLateReply) {
  ConnectedStore connected;
  auto script = std::make_shared<ScriptedRequest>();
  script->hold = true;
  ProofreaderServices services;
  services.request = scripted(script);
  ScopedSlotValue seams(proofreader_services_slot(), services);
  StepRun first(connected);
  StepThread step(first.inputs);
  // The request runs inside the job that holds the busy flag, so from here on the flag is surely
  // taken. Without this wait the second step could claim it first.
  ASSERT_TRUE(script->wait_for_call()) << "the first request started";

  // A second dictation while the first request runs.
  StepRun second(connected);
  CleanupDocument other = cleaned_document();
  // Runs on the test's own thread while the first request is still held, so its return shows that
  // a second dictation is turned away and not queued.
  run_proofreading_step(second.inputs, other);
  EXPECT_EQ(other.text, kCleanedText);
  EXPECT_EQ(other.guard_reason, "proofreader:worker_busy");
  EXPECT_EQ(other.outcome, outcome_tag(kModel, "skipped", "worker_busy"));
  EXPECT_TRUE(proofreading_in_flight());

  first.stop->store(true);
  const bool finished = step.finished();
  EXPECT_TRUE(finished) << "the step ended its wait after the stop";
  {
    // Read before the release, while the job and the flags it was given still exist.
    std::lock_guard lock(script->mutex);
    // The test set only the stop flag. That the job's cancel flag is up as well shows that the
    // step raises it when it gives up on a job.
    EXPECT_TRUE(script->job_cancel->load()) << "the job was cancelled";
    EXPECT_TRUE(script->job_stop->load()) << "and told of the stop";
  }
  // Comes before the early return: otherwise the worker would wait for ever and keep the busy flag
  // from the following tests.
  script->release();
  if (!finished) return;
  step.thread.join();
  EXPECT_EQ(step.document.text, kCleanedText) << "the late reply is not used";
  EXPECT_EQ(step.document.publication_stage, std::nullopt);
  EXPECT_EQ(step.document.guard_reason, "proofreader:stopped");
  EXPECT_EQ(step.document.outcome, outcome_tag(kModel, "stopped", "stopped"));
  // The step did not wait for its job, so the flag becomes free at some moment after the release
  // and has to be polled for.
  EXPECT_TRUE(testing::eventually([] { return !proofreading_in_flight(); })) << "the job freed the busy flag";
  std::lock_guard lock(script->mutex);
  EXPECT_TRUE(script->returned);
}

TEST(ProofreadingStepWaits, EndsAtTheDeadlineOfItsClock) {
  ConnectedStore connected;
  auto script = std::make_shared<ScriptedRequest>();
  script->hold = true;
  ManualClock manual = make_manual_clock();
  ProofreaderServices services;
  services.clock = manual;
  services.request = scripted(script);
  ScopedSlotValue seams(proofreader_services_slot(), services);
  StepRun run(connected);
  StepThread step(run.inputs);
  ASSERT_TRUE(script->wait_for_call());
  // The request runs on another thread, so its start does not show that the step is already
  // waiting. The clock may move only once someone waits on it.
  wait_for_waiters(manual, 1);
  // The two advances add up to exactly the deadline, so the step must time out when the clock
  // reaches it and not only once it is past.
  advance(manual, kProofreadingDeadline - 1ms);
  EXPECT_FALSE(step.done.load()) << "a millisecond before the deadline the step still waits";
  advance(manual, 1ms);
  const bool finished = step.finished();
  EXPECT_TRUE(finished) << "the step returned once its clock reached the deadline";
  script->release();
  if (!finished) return;
  step.thread.join();
  EXPECT_EQ(step.document.outcome, outcome_tag(kModel, "timeout", "timeout"));
  EXPECT_EQ(step.document.text, kCleanedText);
  EXPECT_TRUE(testing::eventually([] { return !proofreading_in_flight(); })) << "the job freed the busy flag";
}

TEST(ProofreadingStepWaits, SeesAStopWithinOneSlice) {
  ConnectedStore connected;
  auto script = std::make_shared<ScriptedRequest>();
  script->hold = true;
  ManualClock manual = make_manual_clock();
  ProofreaderServices services;
  services.clock = manual;
  services.request = scripted(script);
  ScopedSlotValue seams(proofreader_services_slot(), services);
  StepRun run(connected);
  StepThread step(run.inputs);
  ASSERT_TRUE(script->wait_for_call());
  wait_for_waiters(manual, 1);
  // Setting the flag wakes nobody. Without slices the step would sleep on towards its deadline,
  // which this clock never reaches.
  run.stop->store(true);
  // The slice that is waiting ends 20 ms on at the latest; nothing else wakes it on this clock.
  advance(manual, kProofreadingWaitSlice);
  const bool finished = step.finished();
  EXPECT_TRUE(finished) << "the step saw the stop when its slice ended";
  script->release();
  if (!finished) return;
  step.thread.join();
  EXPECT_EQ(step.document.outcome, outcome_tag(kModel, "stopped", "stopped"));
  EXPECT_TRUE(testing::eventually([] { return !proofreading_in_flight(); }));
}

TEST(ProofreadingBusyFlag, AnUnrunJobFreesIt) {
  {
    std::optional<ProofreadingBusyClaim> claim = claim_proofreading_busy_flag();
    ASSERT_TRUE(claim.has_value());
    auto [sender, receiver] = make_channel<ProofreadOutcome>();
    // The job owns the claim, so destroying the job frees the flag whether or not it ever ran.
    ProofreadingJob job{.model = std::string(kModel), .reply = std::move(sender), .busy = std::move(*claim)};
    EXPECT_TRUE(proofreading_in_flight());
    // The refused claim is empty, and its end must not free the flag that the first one holds; the
    // check after the move would notice.
    EXPECT_FALSE(claim_proofreading_busy_flag().has_value()) << "one job at a time";
    // Both job objects live to the end of the block, but the claim goes over to the new one.
    ProofreadingJob moved = std::move(job);
    EXPECT_TRUE(proofreading_in_flight()) << "a moved job still holds it";
  }
  EXPECT_FALSE(proofreading_in_flight());
  // This claim is a temporary and ends with the statement, so the flag is free again in the next
  // line.
  EXPECT_TRUE(claim_proofreading_busy_flag().has_value());
  EXPECT_FALSE(proofreading_in_flight());
}

// ---- Through the real data store ----

TEST(ProofreadingJobStore, ReadsConsentTrainingAndKey) {
  struct Case {
    const char* what;
    std::function<void(ConnectedStore&)> arrange;
    // The session's side of the training permission; the settings hold the other side, a list of
    // models.
    bool training_flag = false;
    std::string status = "accepted";
    std::string reason = "accepted";
    bool consent_sent = false;
  };
  auto training_listed = [](ConnectedStore& store) {
    Settings settings;
    settings.component_acknowledgments["openrouter-cloud"] = "1";
    settings.proofreader_training_models = {std::string(kModel)};
    store.save(settings);
  };
  // The three training rows show that both sides are needed: listed and flagged sends the consent,
  // while either one alone still sends the request, but without it.
  const Case cases[] = {
      {.what = "consent missing",
       .arrange = [](ConnectedStore& store) { store.save(Settings{}); },
       .status = "skipped",
       .reason = "cloud_consent_required"},
      {.what = "consent of another version",
       .arrange =
           [](ConnectedStore& store) {
             Settings settings;
             settings.component_acknowledgments["openrouter-cloud"] = "2";
             store.save(settings);
           },
       .status = "skipped",
       .reason = "cloud_consent_required"},
      {.what = "a listed training model", .arrange = training_listed, .training_flag = true, .consent_sent = true},
      {.what = "an unlisted training model", .arrange = {}, .training_flag = true},
      {.what = "a listed model without the session's permission", .arrange = training_listed},
      {.what = "no key",
       .arrange = [](ConnectedStore& store) { std::filesystem::remove(store.data.path() / kOpenRouterKeyFileName); },
       .status = "skipped",
       .reason = "connection_required"},
      {.what = "unreadable settings",
       .arrange = [](ConnectedStore& store) { testing::write_file(store.data.path() / "settings.json", "{"); },
       .status = "error",
       .reason = "settings_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each row, since arrange overwrites or removes its files.
    ConnectedStore connected;
    if (c.arrange) c.arrange(connected);
    auto script = std::make_shared<ScriptedRequest>();
    ProofreaderServices services;
    services.request = scripted(script);
    ScopedSlotValue seams(proofreader_services_slot(), services);
    StepRun run(connected);
    run.inputs.proofreader_is_training_model = c.training_flag;
    CleanupDocument document = cleaned_document();
    run_proofreading_step(run.inputs, document);
    EXPECT_EQ(document.outcome, outcome_tag(kModel, c.status, c.reason));
    EXPECT_FALSE(proofreading_in_flight());
    std::lock_guard lock(script->mutex);
    // Missing consent, a missing key or unreadable settings must end the job before the request
    // function is called at all.
    EXPECT_EQ(script->calls, c.status == "accepted" ? 1u : 0u);
    if (script->seen) {
      EXPECT_EQ(script->seen->training_consent, c.consent_sent);
    }
  }
}

// ---- The prompt ----

TEST(ProofreadingPrompt, IsTheFixedTextWithTheVocabularySentence) {
  const std::string base = build_proofreading_prompt({});
  EXPECT_EQ(base.size(), 1'056u);
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n'), 12);
  // The hash fixes the prompt to the byte, so a change of wording has to update the size, the
  // number of line feeds and the hash together.
  EXPECT_EQ(sha256_hex(base), "08b9ac87bddaa1f7db041766146cc4c66884eb49f5ecaf4ce109808038c7e7d3");

  const std::vector<VocabularyRule> rules = {
      {.heard = "zed", .written = "Zeta", .enabled = true},
      {.heard = "alf", .written = " Alpha ", .enabled = true},
      {.heard = "zeta", .written = "Zeta", .enabled = true},
      {.heard = "bet", .written = "Beta", .enabled = false},
      {.heard = "blank", .written = " \t\u3000", .enabled = true},
      {.heard = "al", .written = "Alpha", .enabled = true},
  };
  // Words come out sorted, without exact duplicates and untrimmed. " Alpha " keeps its spaces,
  // sorts ahead of "Alpha" because a space comes before the letters, and is not merged with it;
  // the second "Zeta", the disabled rule and the blank one drop out.
  const std::vector<std::string> words = proofreading_vocabulary_words(rules);
  EXPECT_EQ(words, (std::vector<std::string>{" Alpha ", "Alpha", "Zeta"}));
  EXPECT_EQ(build_proofreading_prompt(words),
            base +
                "\n\nThe speaker often uses these words and names. When the recognizer clearly misheard one of them, "
                "spell it this way:  Alpha , Alpha, Zeta.");
}

// ---- End to end through the real request ----

TEST(ProofreadingEndToEnd, ProofreadsThroughTheFakeOpenRouter) {
  testing::TempDir temp;
  const testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"localhost"});
  testing::HttpsTestServer server(certificates);
  OpenRouterSettings settings;
  settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
  settings.maker_origin = "https://maker.example.invalid";
  settings.certificate_authority_file = certificates.authority_file.string();
  // Must be in place before the step runs, so that the real request goes to the test server and
  // accepts its certificate.
  ScopedSlotValue fake_openrouter(openrouter_settings_slot(), settings);
  server.route("GET", "/api/v1/models",
               testing::json_response(200, R"({"data":[{"id":"v/proof","supported_parameters":["temperature"]}]})"));
  server.route("POST", "/api/v1/chat/completions", testing::json_response(200, chat_answer_text("the text")));

  ConnectedStore connected;
  // The services slot is left alone here, so the step runs with the default request, thread and
  // clock.
  StepRun run(connected);
  run.set_vocabulary({{.heard = "murmlet", .written = "Murmlet", .enabled = true}});
  CleanupDocument document = cleaned_document();
  run_proofreading_step(run.inputs, document);

  EXPECT_EQ(document.text, "the text");
  EXPECT_EQ(document.pre_model_text, kCleanedText);
  EXPECT_EQ(document.publication_stage, "proofread");
  EXPECT_EQ(document.guard_reason, std::nullopt);
  EXPECT_EQ(document.outcome, outcome_tag(kModel, "accepted", "accepted"));
  EXPECT_FALSE(proofreading_in_flight());

  std::vector<testing::RecordedRequest> chats;
  // The server can also have been asked for the model list, so the chat requests are picked out
  // before they are counted.
  for (testing::RecordedRequest& request : server.requests()) {
    if (request.target == "/api/v1/chat/completions") chats.push_back(std::move(request));
  }
  // Fatal, because the checks below index the first entry.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].headers["authorization"], "Bearer " + kKey);
  const json::Value body = json::Value::parse(chats[0].body);
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 8'192);
  // This run has no training permission, so the request has to rule out providers that collect
  // data.
  EXPECT_EQ(body["provider"]["data_collection"], "deny");
  EXPECT_EQ(body["messages"][0]["content"], build_proofreading_prompt(std::vector<std::string>{"Murmlet"}));
  // The dictated text goes alone into the second message, apart from the instructions and the
  // vocabulary in the first.
  EXPECT_EQ(body["messages"][1]["content"], kCleanedText);
}

}  // namespace
}  // namespace murmlet::proofreader
