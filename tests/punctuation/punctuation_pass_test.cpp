/*
 * Runs the punctuation pass and its pre-warm against a fake worker program, and judges them by the
 * returned text and tag, the events in the recognition log, and whether a worker stays in the
 * host's slot. The tests steer the worker through environment variables and watch it through files
 * it writes in the temporary folder. Reading the log with events() also empties it, so a call
 * between two steps separates their events. The concurrent tests wait for an observed state, such
 * as a log line or a sleeping thread, instead of a fixed delay.
 */
#include "punctuation/punctuation_pass.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "models/model_verification.h"
#include "platform/files.h"
#include "punctuation/punctuation_host.h"
#include "punctuation/punctuation_prewarm.h"
#include "punctuation/punctuation_words.h"
#include "store/recognition_diagnostics.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A models folder, a package folder named by MURMLET_PUNCT_MODEL_DIR with every file a selection
// stamps, the fake worker as the program the host starts, and the recognition log of a temporary
// data folder in place of the process's own for the length of the test.
struct PassFixture : ::testing::Test {
  // Members are built in declaration order: the paths need temp, and the environment values below
  // need the paths, so this must stay first.
  TempDir temp;
  std::filesystem::path models = temp / "models";
  std::filesystem::path package = temp / "package";
  std::filesystem::path diagnostics = temp / "diagnostics";
  std::filesystem::path loads = temp / "loads";
  ScopedEnv load_file{"FAKE_PUNCT_LOADS", loads.c_str()};
  ScopedEnv override_folder{std::string(kPunctuationOverrideVariable), package.c_str()};
  ScopedEnv behaviour{"FAKE_PUNCT_BEHAVIOUR", "good"};
  PunctuationHostOptions saved_options;
  std::optional<std::filesystem::path> saved_log;
  // Handed to the pass by pass(). Tests that call the pass from several threads use a flag of
  // their own instead.
  std::atomic<bool> stop{false};

  void SetUp() override {
    // One byte is enough, as the fake worker answers without a real model; what counts is that the
    // files exist and can be stamped.
    for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
      testing::write_file(package / name, "x");
    }
    // The runtime is the one this installation carries; the models folder holds none.
    std::filesystem::create_directories(models);
    std::filesystem::create_directories(diagnostics);
    // The setter hands back the options it replaces, which TearDown puts back. A test that changes
    // one option afterwards therefore has nothing to restore itself.
    saved_options = set_punctuation_host_options({.clock = system_clock(),
                                                  .start_timeout = testing::kProcessWaitBound,
                                                  .worker_executable = FAKE_PUNCTUATION_WORKER_BINARY});
    auto log = lock_recognition_diagnostics();
    ASSERT_TRUE(log.has_value());
    // The first star opens the optional lock and the second reaches the log folder it guards, so
    // the swap happens under the lock.
    saved_log = std::exchange(**log, diagnostics);
  }
  // The worker goes first, while the options it was started under still hold. The environment
  // members outlive this call, since members are destroyed after TearDown.
  void TearDown() override {
    release_punctuation_worker_now();
    set_punctuation_host_options(saved_options);
    auto log = lock_recognition_diagnostics();
    if (log) **log = saved_log;
  }

  // The events of the log so far, and each line's members checked on the way.
  std::vector<std::string> events() {
    std::vector<std::string> names;
    std::ifstream in(diagnostics / kRecognitionLogName);
    for (std::string line; std::getline(in, line);) {
      // A line that is not JSON throws here, which fails the test instead of being skipped.
      auto event = nlohmann::json::parse(line);
      EXPECT_EQ(event["model"], "murmlet-punct-v1");
      EXPECT_EQ(event["session"], 0);
      EXPECT_EQ(event["value"], 0);
      names.push_back(event["event"]);
    }
    // Each call returns just what was logged since the one before. A test that must look at the
    // log without using it up has to read the file itself.
    std::filesystem::remove(diagnostics / kRecognitionLogName);
    return names;
  }

  // How many Loads the fake workers have answered so far.
  std::ptrdiff_t loads_made() {
    // Before the first Load there is no file; the unopened stream then reads as empty and the
    // count is 0.
    std::ifstream in(loads);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  }

  // False means either an empty slot or a slot locked elsewhere, so this tells something about the
  // worker only when no other thread is using the slot.
  bool resident() {
    auto guard = try_lock_punctuation_worker_slot();
    return guard && (*guard)->has_value();
  }

  PunctuationPassResult pass(std::string_view text, WrittenFormMode mode = WrittenFormMode::rules) {
    return run_punctuation_pass(models, text, {}, stop, mode);
  }
};

// One row of the table below. The texts are owned strings because one of them is built from a
// temporary; the tags can be views, as they name constants.
struct PassCase {
  const char* name;
  const char* behaviour;
  std::string text;
  WrittenFormMode mode;
  std::optional<std::string> expected_text;  // nothing: only the words are checked
  std::string_view tag;
  std::vector<std::string> events;
  bool resident_after;
};

TEST_F(PassFixture, EachEdgeGivesItsTextTagAndEvents) {
  // Fills the limit to the byte. With 1 MiB, 1048576 bytes, the loop stops after 349525 groups of
  // three at 1048575, and the last line adds a single 'a'. One more byte in the last case then
  // crosses the limit.
  const std::string at_limit = [] {
    std::string text;
    while (text.size() + 3 <= kPunctuationTextMaxBytes) text += "ab ";
    text.append(kPunctuationTextMaxBytes - text.size(), 'a');
    return text;
  }();
  // The override event leads each list because the fixture sets the override variable. A model
  // answer follows it with one event and leaves the worker resident; a fallback names its reason,
  // then the rules, and leaves none. Texts without letters take the missing fallback although the
  // package is there. The number after "err:" is the error kind's code: 8 is Invariant, 6 is
  // Inference.
  const std::vector<PassCase> cases = {
      {"empty",
       "good",
       "",
       WrittenFormMode::rules,
       "",
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-missing", "punctuation_rules"},
       false},
      {"no letters",
       "good",
       "... -- !",
       WrittenFormMode::rules,
       "... -- !",
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-missing", "punctuation_rules"},
       false},
      {"model",
       "good",
       "hello there my friend",
       WrittenFormMode::off,
       "Hello there my friend.",
       kPunctuationModelTag,
       {"punctuation-source-override", "punctuation_model"},
       true},
      {"one label too many",
       "extra-label",
       "hello there my friend",
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-output", "punctuation_rules"},
       false},
      {"spans too short",
       "bad-spans",
       "hello there my friend",
       WrittenFormMode::model,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-output", "punctuation_rules"},
       false},
      {"model without spans, rule written forms",
       "good",
       "i have twenty apples",
       WrittenFormMode::rules,
       "I have 20 apples.",
       kPunctuationModelTag,
       {"punctuation-source-override", "punctuation_model"},
       true},
      {"model spans keep the words outside every span",
       "spans",
       "i have twenty apples",
       WrittenFormMode::model,
       "I have twenty apples.",
       kPunctuationModelTag,
       {"punctuation-source-override", "punctuation_model"},
       true},
      {"worker reports changed words",
       "err:8",
       "hello there my friend",
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-invariant", "punctuation_rules"},
       false},
      {"worker error",
       "err:6",
       "hello there my friend",
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-inference", "punctuation_rules"},
       false},
      {"close mid reply",
       "close-mid-reply",
       "hello there my friend",
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-runtime", "punctuation_rules"},
       false},
      {"exactly 1 MiB",
       "good",
       at_limit,
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationModelTag,
       {"punctuation-source-override", "punctuation_model"},
       true},
      {"1 MiB and one byte",
       "good",
       at_limit + "a",
       WrittenFormMode::off,
       std::nullopt,
       kPunctuationRulesTag,
       {"punctuation-source-override", "punctuation-fallback-output", "punctuation_rules"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A worker left by the previous case was started under that case's behaviour, so it must go
    // before the next one is chosen. The log is then emptied so that the list checked below
    // belongs to this pass.
    release_punctuation_worker_now();
    (void)events();
    ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", c.behaviour);
    auto result = pass(c.text, c.mode);
    if (c.expected_text) {
      EXPECT_EQ(result.text, *c.expected_text);
    }
    // Written forms may change words after the label step; where a case names its text, that
    // text is the check.
    if (!c.expected_text) {
      // A fallback may set marks differently from the model, but it must neither lose nor add a
      // word.
      EXPECT_TRUE(same_words_ignoring_marks(result.text, c.text));
    }
    EXPECT_EQ(result.tag, c.tag);
    EXPECT_EQ(events(), c.events);
    // Checked after the pass has returned, when this thread no longer holds the slot and
    // resident() can lock it.
    EXPECT_EQ(resident(), c.resident_after);
  }
}

TEST_F(PassFixture, WithoutAPackageTheOverrideIsStillNamedAndTheRulesAnswer) {
  // SetUp has already written the package, so this leaves the override variable naming a folder
  // that does not exist.
  std::filesystem::remove_all(package);
  auto result = pass("hello there my friend", WrittenFormMode::off);
  EXPECT_EQ(result.tag, kPunctuationRulesTag);
  EXPECT_EQ(events(), (std::vector<std::string>{"punctuation-source-override", "punctuation-fallback-missing",
                                                "punctuation_rules"}));
}

TEST_F(PassFixture, TwoPassesShareOneWorkerUntilTheConfigChanges) {
  EXPECT_EQ(pass("hello there").tag, kPunctuationModelTag);
  EXPECT_EQ(pass("hello again").tag, kPunctuationModelTag);
  EXPECT_EQ(loads_made(), 1);
  // The file grows from one byte to seven, so its stamp differs in size as well as in time and the
  // test does not hang on the clock's resolution.
  testing::write_file(package / "punct-config.json", "changed");
  EXPECT_EQ(pass("hello once more").tag, kPunctuationModelTag);
  // The count runs on from the first worker: 1 for the two passes that shared it, and 1 more for
  // the changed config.
  EXPECT_EQ(loads_made(), 2);
}

// The text is scanned while a resident worker labels it. A scan that fails (a term that is not
// text) gives its own reason: no worker is started for it, and a resident one that answered in
// full stays for the next pass.
TEST_F(PassFixture, ATextThatDoesNotScanStartsNoWorkerAndLeavesTheResidentOneServing) {
  // The byte E9 opens a three-byte UTF-8 sequence, and here nothing follows it, so the term is not
  // valid text.
  const std::vector<PunctuationTerm> broken = {{.heard = "caf\xE9", .written = "cafe"}};
  const std::vector<std::string> config_fallback = {"punctuation-source-override", "punctuation-fallback-config",
                                                    "punctuation_rules"};
  auto scanned = run_punctuation_pass(models, "hello there my friend", broken, stop, WrittenFormMode::off);
  // Not even the capital or the full stop is added: this fallback returns the input as it came.
  EXPECT_EQ(scanned.text, "hello there my friend");
  EXPECT_EQ(scanned.tag, kPunctuationRulesTag);
  EXPECT_EQ(events(), config_fallback);
  EXPECT_FALSE(resident());
  EXPECT_EQ(loads_made(), 0);

  // A pass without the broken term puts a worker in the slot, which the next call then finds
  // resident.
  EXPECT_EQ(pass("hello there my friend", WrittenFormMode::off).text, "Hello there my friend.");
  (void)events();
  scanned = run_punctuation_pass(models, "hello there my friend", broken, stop, WrittenFormMode::off);
  EXPECT_EQ(scanned.tag, kPunctuationRulesTag);
  EXPECT_EQ(events(), config_fallback);
  EXPECT_TRUE(resident());
  EXPECT_EQ(pass("hello again", WrittenFormMode::off).tag, kPunctuationModelTag);
  // The passes before and after the failed scan were served by the same worker; a second Load
  // would mean the failure had cost it its place.
  EXPECT_EQ(loads_made(), 1);
}

TEST_F(PassFixture, AStopDuringTheSlotWaitGivesTheInputUnchanged) {
  // Opened once the holder has tried for the slot, so the pass below cannot get there first.
  std::latch held(1);
  std::atomic<bool> let_go{false};
  std::thread holder([&] {
    // The guard lives until the lambda ends, which keeps the slot taken until let_go is set or the
    // bound runs out.
    auto guard = try_lock_punctuation_worker_slot();
    held.count_down();
    EXPECT_TRUE(testing::eventually([&] { return let_go.load(); }, testing::kThreadWaitBound)) << "the pass's end";
  });
  held.wait();
  // The stop comes once the pass has chosen its model and then sleeps: the slot poll is its only
  // wait after that choice.
  const pid_t passing = testing::current_thread_id();
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] {
      // The file is opened afresh at each poll. Using events() would delete it and take the first
      // event away from the check at the end.
      std::ifstream log(diagnostics / kRecognitionLogName);
      const std::string written(std::istreambuf_iterator<char>(log), {});
      return written.find("punctuation-source-override") != std::string::npos && testing::thread_is_sleeping(passing);
    })) << "the pass polling the held slot";
    stop.store(true, std::memory_order_release);
  });
  auto result = pass("hello there my friend");
  // The stopper has to be done before the slot is freed, or the pass could get the slot instead of
  // the stop. let_go comes before the holder's join, which would otherwise last until the holder's
  // bound.
  stopper.join();
  let_go.store(true);
  holder.join();
  EXPECT_EQ(result.text, "hello there my friend");
  EXPECT_EQ(result.tag, kPunctuationRulesTag);
  EXPECT_EQ(events(), (std::vector<std::string>{"punctuation-source-override", "punctuation-fallback-cancelled",
                                                "punctuation_rules"}));
}

TEST_F(PassFixture, PassesOnManyThreadsAllFinishWithoutInterleavedExchanges) {
  const std::filesystem::path log = temp / "exchanges";
  // Set before the first pass, because the worker takes its environment when it starts.
  ScopedEnv exchange_log("FAKE_PUNCT_LOG", log.c_str());
  std::vector<std::thread> threads;
  std::atomic<int> model_answers{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      std::atomic<bool> never{false};
      for (int round = 0; round < 5; ++round) {
        auto result = run_punctuation_pass(models, "hello there my friend", {}, never, WrittenFormMode::off);
        if (result.tag == kPunctuationModelTag) ++model_answers;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Six threads with five rounds each: all 30 answers come from the model, so no caller gave up
  // waiting for the slot.
  EXPECT_EQ(model_answers.load(), 30);
  std::ifstream in(log);
  // Begin and end must alternate. Two begins in a row would mean that one exchange started before
  // the last had ended.
  std::string expected = "begin";
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line, expected);
    expected = expected == "begin" ? "end" : "begin";
  }
}

// The slot wait and the call deadline shortened: a worker slower than the call's deadline is shut
// down and the rules answer; callers queued behind a slow worker give up when the slot wait ends.
TEST_F(PassFixture, AReplyPastTheCallDeadlineFallsBackAndEndsTheWorker) {
  // Starts from the options now in force, so the fixture's worker program and start bound are
  // kept.
  auto options = punctuation_host_options();
  options.call_timeout = 200ms;
  set_punctuation_host_options(options);
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "slow");
  // Three times the 200 ms deadline, which leaves a clear margin between the two.
  ScopedEnv delay("FAKE_PUNCT_DELAY_MS", "600");
  auto result = pass("hello there my friend", WrittenFormMode::off);
  EXPECT_EQ(result.tag, kPunctuationRulesTag);
  EXPECT_TRUE(same_words_ignoring_marks(result.text, "hello there my friend"));
  EXPECT_EQ(events(), (std::vector<std::string>{"punctuation-source-override", "punctuation-fallback-runtime",
                                                "punctuation_rules"}));
  // With the worker gone, its late reply cannot be taken for the answer to the next request.
  EXPECT_FALSE(resident());
}

TEST_F(PassFixture, CallersBehindASlowWorkerGiveUpWhenTheSlotWaitEnds) {
  auto options = punctuation_host_options();
  options.slot_wait = 150ms;
  set_punctuation_host_options(options);
  const std::filesystem::path log = temp / "exchanges";
  const std::filesystem::path hold = temp / "hold";
  ScopedEnv exchange_log("FAKE_PUNCT_LOG", log.c_str());
  ScopedEnv held_predicts("FAKE_PUNCT_HOLD", hold.c_str());
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  // Loads the worker before anything is timed. The hold file does not exist yet, so this Predict
  // goes through and writes the first "begin".
  ASSERT_EQ(pass("warm up").tag, kPunctuationModelTag);
  (void)events();
  auto begun = [&] {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "begin";
    return count;
  };

  std::atomic<int> model_answers{0};
  std::atomic<int> rule_answers{0};
  auto caller = [&] {
    std::atomic<bool> never{false};
    auto result = run_punctuation_pass(models, "hello there my friend", {}, never, WrittenFormMode::off);
    EXPECT_TRUE(same_words_ignoring_marks(result.text, "hello there my friend"));
    // The conditional picks one of the two counters itself, not its value, so the increment lands
    // on the right atomic.
    ++(result.tag == kPunctuationModelTag ? model_answers : rule_answers);
  };
  // The first caller holds the slot while the worker holds its Predict, until the others are done:
  // however a busy machine schedules them, they all come while the slot is taken.
  testing::write_file(hold, "");
  std::thread first(caller);
  // The warm-up wrote one "begin", so the second is the first caller's, and by then that caller
  // holds the slot.
  const bool holding = testing::eventually([&] { return begun() == 2; }, testing::kProcessWaitBound);
  // An ASSERT would return here with a joinable thread, whose destructor ends the process. The
  // failure is noted, and the test returns only after the joins.
  EXPECT_TRUE(holding) << "the first caller's Predict at the worker";
  std::vector<std::thread> behind;
  if (holding) {
    for (int i = 0; i < 3; ++i) behind.emplace_back(caller);
  }
  // Joined while the hold file still exists: the worker has not answered, so these callers can
  // finish only by giving up.
  for (auto& thread : behind) thread.join();
  // Must come before the first caller's join, since that caller waits for the held reply.
  std::filesystem::remove(hold);
  first.join();
  if (!holding) return;
  EXPECT_EQ(model_answers.load(), 1);
  EXPECT_EQ(rule_answers.load(), 3) << "each caller behind the slow worker gave up when its slot wait ended";
  const auto names = events();
  // The callers' events may be logged in any order, so they are counted and not compared as a
  // list.
  EXPECT_EQ(std::count(names.begin(), names.end(), "punctuation-fallback-runtime"), rule_answers.load());
  EXPECT_EQ(std::count(names.begin(), names.end(), "punctuation_model"), model_answers.load());
  std::ifstream in(log);
  std::string expected = "begin";
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line, expected);
    expected = expected == "begin" ? "end" : "begin";
  }
  // Giving up on the slot does not end the worker, unlike a reply past the call deadline.
  EXPECT_TRUE(resident());
}

TEST_F(PassFixture, ThePrewarmLoadsTheWorkerAndItsEndCountsTheUserOff) {
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(spawn_punctuation_prewarm(false, models, shutdown).has_value());
  auto prewarm = spawn_punctuation_prewarm(true, models, shutdown);
  ASSERT_TRUE(prewarm.has_value());
  ASSERT_TRUE(prewarm->thread.has_value());
  // The user is counted from the spawn on, before the thread is known to have finished.
  EXPECT_EQ(punctuation_worker_users().load(), 1u);
  // Joining here makes the event and the resident worker certain before they are checked. The
  // reset leaves no thread for the end call to join.
  prewarm->thread->join();
  prewarm->thread.reset();
  EXPECT_EQ(events(), std::vector<std::string>{"punctuation-prewarm-ready"});
  EXPECT_TRUE(resident());
  // A release during the dictation leaves the worker alone.
  EXPECT_FALSE(release_punctuation_worker_now());
  // Once shutdown is set, the end takes the count back to 0 and the slot is empty, where the
  // release just before was refused.
  shutdown->store(true);
  end_punctuation_prewarm(*prewarm);
  EXPECT_EQ(punctuation_worker_users().load(), 0u);
  EXPECT_FALSE(resident());
}

TEST_F(PassFixture, AStopWhileThePrewarmWaitsForTheConnectionEndsItAtOnce) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "never-connects");
  const std::filesystem::path pids = temp / "pids";
  ScopedEnv pid_file("FAKE_PUNCT_PIDS", pids.c_str());
  // The shutdown flag stays false throughout, so it is the end call itself that stops the waiting
  // thread.
  auto prewarm = spawn_punctuation_prewarm(true, models, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(prewarm.has_value());
  // The stop comes once the child runs and the pre-warm waits for its connection.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0; },
                                  testing::kProcessWaitBound))
      << "the worker's start";
  // Measured on the steady clock, which a change of the system time does not move.
  const auto stopping = std::chrono::steady_clock::now();
  end_punctuation_prewarm(*prewarm);
  // Within the 10 ms poll, the kill of the child and its reaping, not the three-minute connection
  // wait: the bound leaves room for a starved machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing::kThreadWaitBound);
  // Here the end call joined the thread and cleared it, unlike the test above, which did both by
  // hand.
  EXPECT_FALSE(prewarm->thread.has_value());
  EXPECT_EQ(events(), std::vector<std::string>{"punctuation-prewarm-unavailable"});
  EXPECT_FALSE(resident());
  EXPECT_EQ(punctuation_worker_users().load(), 0u);
}

}  // namespace
}  // namespace murmlet
