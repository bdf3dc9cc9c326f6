/*
 * Checks the two gates a model change has to pass: a selection lock that one thread holds at a
 * time, and a rule that refuses while recording, dictation or local inference is under way. The
 * lock test sets a holding thread against one caller that tries and one that waits. The rule test
 * writes the job fields of the shared resource state, asks for a verdict and compares the refusal
 * text word for word.
 */
#include "resources/model_selection.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "dictation/dictation_state.h"
#include "resources/resource_state.h"
#include "support/fresh_resource_state.h"

namespace murmlet {
namespace {

TEST(ModelSelection, TryLockRefusesWhileAnotherThreadHoldsTheLockAndWaitingLockWaits) {
  std::promise<void> taken;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = lock_selection_state();
    ASSERT_TRUE(guard.has_value());
    taken.set_value();
    release.get_future().wait();
  });
  // Without this wait the try below could run before the holder has the lock, and succeed.
  taken.get_future().wait();

  auto tried = try_lock_selection_state();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().message, "A model is being installed. Wait for it to finish before changing models.");

  // The waiting call needs its own thread because it blocks; 50 ms without a result shows that it
  // does.
  auto waiting = std::async(std::launch::async, [] { return lock_selection_state().has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(try_lock_selection_state().has_value());
}

TEST(ModelSelection, ModelChangeIsRefusedWhileRecordingThenWhileLocalInferenceRuns) {
  testing::FreshResourceState fresh;
  struct Case {
    bool meeting_recording;
    DictationState state;
    bool speech_job;
    const char* expected;  // empty: allowed
  };
  // The Loading row has a speech job as well, yet expects the recording message: that check comes
  // before the one for busy inference.
  const Case cases[] = {
      {false, DictationState::Idle, false, ""},
      {false, DictationState::Error, false, ""},
      {true, DictationState::Idle, false, "Finish recording before changing models."},
      {false, DictationState::Loading, true, "Finish recording before changing models."},
      {false, DictationState::Listening, false, "Finish recording before changing models."},
      {false, DictationState::Finishing, false, "Finish recording before changing models."},
      {false, DictationState::Cleaning, false, "Finish recording before changing models."},
      {false, DictationState::Idle, true, "Local inference is busy. Wait for it to finish before changing models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dictation_state_name(c.state));
    {
      // The guard goes at the end of this block, so this thread no longer holds the state when the
      // rule is asked.
      auto state = lock_resource_state();
      ASSERT_TRUE(state.has_value());
      (*state)->active_speech_job = c.speech_job ? std::optional<std::string>("whisper-small-metal") : std::nullopt;
    }
    auto refused = refuse_model_change_while_busy(
        {.meeting_recording = c.meeting_recording, .dictation_under_way = is_busy_dictation_state(c.state)});
    if (*c.expected == '\0') {
      EXPECT_TRUE(refused.has_value()) << refused.error().message;
    } else {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, c.expected);
    }
  }

  {
    // A text job alone has to count as busy inference too.
    auto state = lock_resource_state();
    (*state)->active_speech_job.reset();
    (*state)->active_text_job = "qwen3-4b-instruct-2507";
  }
  EXPECT_TRUE(is_local_inference_busy());
}

}  // namespace
}  // namespace murmlet
