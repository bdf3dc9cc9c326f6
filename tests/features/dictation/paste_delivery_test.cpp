// Paste delivery on scripted desktops: the focus, the frontmost application, the clipboard, the
// held modifiers and the keyboard change at chosen instants of a manual clock, and the stored
// trace is compared byte for byte.

#include "features/dictation/paste_delivery.h"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "platform/accessibility_trust.h"
#include "platform/process.h"
#include "resources/resource_state.h"
#include "shell/async_runtime.h"
#include "shell/clipboard_writer.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/fake_desktop.h"
#include "support/fake_keyboard.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;
using testing::FakeDisplays;
using testing::FakeKeyboard;
using testing::FakeWorkspace;

// Process ids that exist only in the fake workspace, where reset() marks both as running.
constexpr pid_t kTarget = 4242;
constexpr pid_t kOther = 5151;
// The app state, the slot and the job all carry this number, so the delivery finds the session it
// belongs to.
constexpr std::uint64_t kDeliverySession = 9;
constexpr std::string_view kDeliveredText = "Ship it on Friday.";

// A change to the desktop at a time counted on the manual clock from the start of the delivery.
// Steps run in list order, so they must be sorted by time: one listed after a later step waits for
// it. Time moves in steps of 10 ms, and an instant in between is rounded up.
struct DeliveryStep {
  std::chrono::milliseconds at;
  std::function<void()> action;
};

// Holds the fake clipboard, displays, workspace and keyboard plus a manual clock. A test arranges
// them, calls deliver() to run one delivery to its end, then compares the stored trace and the
// effects.
struct PasteDelivery : testing::RuntimeFixture {
  FakeClipboard clipboard;
  FakeDisplays displays;
  FakeWorkspace workspace;
  FakeKeyboard keyboard;
  ManualClock clock = make_manual_clock();

  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    reset();
  }

  // A dictation whose text the publisher has just handed over for delivery.
  void reset() {
    // Restores what an earlier case may have changed, because the table tests call this before
    // each case. The clipboard's list of written texts is not cleared, so a test that writes
    // repeatedly has to compare against a count taken beforehand.
    set_accessibility_trusted(true);
    displays.set_modifiers_held(false);
    keyboard.put_v_on(testing::kFakeVKey);
    keyboard.set_control(testing::kFakeControlKey);
    {
      // The list of sent keys is shared with the task that posts them, so it is emptied under its
      // mutex.
      std::scoped_lock hold(keyboard.state->mutex);
      keyboard.state->sent.clear();
    }
    workspace.set_running(kTarget);
    workspace.set_running(kOther);
    workspace.set_frontmost(kTarget);
    {
      // The scope gives this lock back before the slot is locked further down.
      auto state = lock(runtime->app_state).value();
      state->state = DictationState::Finishing;
      state->session_id = kDeliverySession;
      state->running_session_id = kDeliverySession;
      state->settings.audio_cues = false;
      state->delivery_notice.reset();
      state->can_copy_last = false;
    }
    *lock(runtime->dictation.last_delivery_trace).value() = std::nullopt;
    auto slot = lock(runtime->dictation.slot).value();
    *slot = DictationSlot{};
    // The slot was just replaced by a fresh one, so nothing from the previous session remains,
    // including a busy token it may still have held.
    slot->session_active = true;
    slot->engine_session = kDeliverySession;
    slot->final_text_copying = true;
    // Taking the token raises the dictation work count, and the delivery is expected to give it
    // back when it closes the session.
    slot->busy.emplace(begin_busy_work(BusyKind::Dictation).value());
  }
  // Trust is set through a free function and not through a member of the fixture, so a test that
  // ended with it off could affect the next one.
  void TearDown() override { set_accessibility_trusted(true); }

  // The default job is one that should paste: it has text, a running target and automatic paste
  // on. The two policy values reappear in the suffix that stored() builds.
  static DeliveryJob job(std::string text = std::string(kDeliveredText)) {
    DeliveryJob made;
    made.text = std::move(text);
    made.engine_session = kDeliverySession;
    made.target = kTarget;
    made.auto_paste = true;
    made.cleanup_policy_version = "v3";
    made.cleanup_policy_hash = "ab12";
    return made;
  }

  // Tells whether the task is parked on the clock. A waiter whose deadline has been reached does
  // not count: it is due to run, and moving time again before it does would skip an instant.
  bool clock_has_sleeper() {
    std::scoped_lock hold(clock.state->mutex);
    for (const auto& waiter : clock.state->waiters) {
      if (waiter.deadline > clock.state->now) return true;
    }
    return false;
  }

  // Runs the delivery; each step happens at its instant, before the task looks again.
  void deliver(DeliveryJob delivered, std::vector<DeliveryStep> steps = {}) {
    // Shared ownership keeps the promise valid for the task even if the time limit below makes
    // this function return first.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    shell::spawn_task(shell.app(),
                      [](shell::App app, std::shared_ptr<Runtime> runtime, DeliveryJob delivered, Clock clock,
                         std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
                        // The delivery gets the manual clock, so its waits end when the loop below
                        // moves time and the traced milliseconds are exact.
                        co_await deliver_dictation_text(app, runtime, std::move(delivered), clock);
                        done->set_value();
                      }(shell.app(), runtime, std::move(delivered), clock, done));
    std::size_t next = 0;
    std::chrono::milliseconds at{0};
    // This wait is in real time and only gives the task a chance to run. The manual clock stands
    // still meanwhile.
    while (finished.wait_for(1ms) != std::future_status::ready) {
      if (!clock_has_sleeper()) continue;
      // The order matters: the steps for the new instant run first and the clock moves after them.
      // A step at 20 ms runs while the clock still shows 10 ms, so a task that wakes at 20 ms
      // already sees the change.
      at += 10ms;
      while (next < steps.size() && steps[next].at <= at) steps[next++].action();
      advance(clock, 10ms);
      // Three seconds on the manual clock, well beyond the 1000 ms that the longest cases take. It
      // turns a delivery that never ends into a failure instead of a hang.
      ASSERT_LT(at, 3s) << "the delivery did not end";
    }
  }

  // reset() empties the stored trace, so "none" means this delivery wrote nothing and an old trace
  // cannot pass for a new one.
  std::string trace() { return lock(runtime->dictation.last_delivery_trace).value()->value_or("none"); }
  // The counter may include other work, so tests compare it with an earlier reading and do not
  // expect a fixed number.
  std::uint64_t dictation_work() {
    auto state = lock_resource_state().value();
    return state->busy_counters[static_cast<std::size_t>(BusyKind::Dictation)]->load();
  }
  // What has to hold after a delivery whatever its outcome: the slot is inactive, its token is
  // gone, and the app state is idle with no session ids.
  void expect_session_closed() {
    auto slot = lock(runtime->dictation.slot).value();
    EXPECT_FALSE(slot->session_active);
    EXPECT_FALSE(slot->final_text_copying);
    EXPECT_FALSE(slot->busy.has_value());
    auto state = lock(runtime->app_state).value();
    EXPECT_EQ(state->state, DictationState::Idle);
    EXPECT_FALSE(state->session_id.has_value());
    EXPECT_FALSE(state->running_session_id.has_value());
  }
};

// What describe_paste_target says of the target with `front` in front.
std::string delivery_seen(std::optional<pid_t> front, bool target_running = true, bool trusted = true,
                          bool held = false, std::optional<pid_t> target = kTarget) {
  // The kind depends only on who is in front, not on whether it is the job's target. With kOther
  // in front the text is still external_target, and observed_pid=5151 next to target_pid=4242
  // shows the difference.
  std::string kind = !front                                     ? "no_foreground"
                     : *front == platform::current_process_id() ? "own_app"
                                                                : "external_target";
  std::string captured =
      target ? fmt::format("target_pid={} target_running={}", *target, target_running) : std::string("target=none");
  // With nothing in front the process id is written as 0.
  return fmt::format("{} observed_pid={} capture_status={} accessibility={} modifiers_held={}", kind, front.value_or(0),
                     captured, trusted, held);
}

// Adds the part that follows every outcome, including those that end before the clipboard is used.
// The policy values are the ones set in job().
std::string stored(std::string_view trace, bool incomplete = false, std::size_t warnings = 0) {
  return fmt::format(
      "{} | cleanupPolicyVersion=v3 cleanupPolicyHash=ab12 recognitionCompleteness={} recognitionWarnings={}", trace,
      incomplete ? "incomplete" : "complete", warnings);
}

// The full trace of a delivery that reached the clipboard. It describes the desktop twice, at the
// start and at the end, so a change in between can be read from it. One clipboard attempt is
// expected in all these cases.
std::string traced(std::string_view code, int elapsed_ms, bool restore_attempted, bool restore_accepted,
                   const std::string& initial, const std::string& final) {
  return stored(
      fmt::format("code={} elapsed_ms={} clipboard_attempts=1 restore_attempted={} restore_accepted={} "
                  "initial=[{}] final=[{}]",
                  code, elapsed_ms, restore_attempted, restore_accepted, initial, final));
}

TEST_F(PasteDelivery, EmptyAndIncompleteResultsAreTracedWithoutTouchingTheClipboard) {
  struct Case {
    std::string text;
    bool incomplete;
    std::size_t warnings;
    std::string expected;
  };
  // The first text is not empty but holds only white space, including the wide space U+3000, and
  // must be skipped like an empty one. The second has real text but is marked incomplete, so it is
  // held back.
  const std::vector<Case> cases = {
      {" \n\t\u3000", false, 0, stored("delivery_skipped_empty")},
      {"Half a sentence", true, 2, stored("delivery_blocked_incomplete", true, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    reset();
    DeliveryJob delivered = job(c.text);
    delivered.incomplete = c.incomplete;
    delivered.recognition_warnings = c.warnings;
    deliver(delivered);
    EXPECT_EQ(trace(), c.expected);
    EXPECT_TRUE(clipboard.texts().empty());
    EXPECT_TRUE(keyboard.sent().empty());
    {
      // The scope ends this lock before expect_session_closed() takes the same one.
      auto state = lock(runtime->app_state).value();
      EXPECT_FALSE(state->delivery_notice.has_value());
      EXPECT_FALSE(state->can_copy_last);
    }
    expect_session_closed();
  }
}

// Each case plays one timeline and compares the whole trace, so the outcome, the elapsed time and
// both views of the desktop are checked together.
TEST_F(PasteDelivery, TimelinesEndWithTheirOutcomeAndTrace) {
  // The two views that recur in the table: the target in front with the modifiers free, and the
  // same with them held.
  const std::string front = delivery_seen(kTarget);
  const std::string held = delivery_seen(kTarget, true, true, true);
  // before changes the desktop or the job after reset() and ahead of the delivery, steps act
  // during it, and sent says whether the paste keys are expected.
  struct Case {
    std::string name;
    std::function<void(PasteDelivery&, DeliveryJob&)> before;
    std::vector<DeliveryStep> steps;
    std::string expected;
    bool sent;
  };
  // Focus must stay on the target for 60 ms after being handed back. Returned at 20 ms, it gives a
  // paste at 80. Lost again at 50 and returned at 70, the count restarts and the paste comes at
  // 130. Waits for modifiers or focus end at 1000 ms. A changed clipboard count is noticed while
  // modifiers are still held, at 40 ms. Bytes replaced under the same count at 30 ms are reported
  // at 40, once the modifiers are released, so the content is compared late, just before the
  // paste.
  const std::vector<Case> cases = {
      {"in front at once", {}, {}, traced("paste_sent", 0, false, false, front, front), true},
      {"automatic paste off",
       [](PasteDelivery&, DeliveryJob& j) { j.auto_paste = false; },
       {},
       traced("disabled", 0, false, false, front, front),
       false},
      {"no trust",
       [](PasteDelivery&, DeliveryJob&) { set_accessibility_trusted(false); },
       {},
       traced("permission_missing", 0, false, false, delivery_seen(kTarget, true, false),
              delivery_seen(kTarget, true, false)),
       false},
      {"no target",
       [](PasteDelivery&, DeliveryJob& j) { j.target.reset(); },
       {},
       traced("target_missing", 0, false, false, delivery_seen(kTarget, true, true, false, std::nullopt),
              delivery_seen(kTarget, true, true, false, std::nullopt)),
       false},
      {"modifiers released within the second",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {{300ms, [this] { displays.set_modifiers_held(false); }}},
       traced("paste_sent", 300, false, false, held, front),
       true},
      {"modifiers held past the second",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {},
       traced("modifiers_held", 1000, false, false, held, held),
       false},
      {"focus handed back, then 60 ms of stability",
       [](PasteDelivery& t, DeliveryJob&) { t.workspace.set_frontmost(platform::current_process_id()); },
       {{20ms, [this] { workspace.set_frontmost(kTarget); }}},
       traced("paste_sent", 80, true, true, delivery_seen(platform::current_process_id()), front),
       true},
      {"focus handed back, then taken again inside the window",
       [](PasteDelivery& t, DeliveryJob&) { t.workspace.set_frontmost(platform::current_process_id()); },
       {{20ms, [this] { workspace.set_frontmost(kTarget); }},
        {50ms, [this] { workspace.set_frontmost(platform::current_process_id()); }},
        {70ms, [this] { workspace.set_frontmost(kTarget); }}},
       traced("paste_sent", 130, true, true, delivery_seen(platform::current_process_id()), front),
       true},
      {"the user copies something else",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {{40ms, [this] { clipboard.copy_from_another_application("their text"); }}},
       traced("clipboard_changed", 40, false, false, held, held),
       false},
      {"other bytes under the same count",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {{30ms, [this] { clipboard.replace_text_keeping_count("Ship it on Monday."); }},
        {40ms, [this] { displays.set_modifiers_held(false); }}},
       traced("clipboard_payload_changed", 40, false, false, held, front),
       false},
      {"the target quits",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {{50ms,
         [this] {
           // The delivery reads the workspace from its own task, so the set is changed under the
           // mutex.
           std::scoped_lock hold(workspace.state->mutex);
           // Only the running set changes. The target stays frontmost, which is why the final view
           // shows its id with target_running=false.
           workspace.state->running.erase(kTarget);
         }}},
       traced("target_invalid", 50, false, false, held, delivery_seen(kTarget, false, true, true)),
       false},
      {"the keys are not created",
       [](PasteDelivery& t, DeliveryJob&) { t.keyboard.set_control(std::nullopt); },
       {},
       traced("input_rejected", 0, false, false, front, front),
       false},
      {"this application stays in front",
       [](PasteDelivery& t, DeliveryJob&) { t.workspace.set_frontmost(platform::current_process_id()); },
       {},
       traced("restore_not_completed", 1000, true, true, delivery_seen(platform::current_process_id()),
              delivery_seen(platform::current_process_id())),
       false},
      {"nothing in front",
       [](PasteDelivery& t, DeliveryJob&) { t.workspace.set_frontmost(std::nullopt); },
       {},
       traced("focus_not_ready", 1000, false, false, delivery_seen(std::nullopt), delivery_seen(std::nullopt)),
       false},
      {"another application comes to the front",
       [](PasteDelivery& t, DeliveryJob&) { t.displays.set_modifiers_held(true); },
       {{30ms, [this] { workspace.set_frontmost(kOther); }}},
       traced("external_focus_changed", 30, false, false, held, delivery_seen(kOther, true, true, true)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DeliveryJob delivered = job();
    // Some cases leave this empty, and calling an empty std::function would throw.
    if (c.before) c.before(*this, delivered);
    // Taken after before has run, so the check below counts only what this delivery wrote.
    const std::size_t writes = clipboard.texts().size();
    deliver(delivered, c.steps);
    EXPECT_EQ(trace(), c.expected);
    // The text is on the clipboard whatever happened, and the keys went out only for a paste.
    ASSERT_EQ(clipboard.texts().size(), writes + 1);
    EXPECT_EQ(clipboard.texts().back(), kDeliveredText);
    // reset() cleared the keys, so this compares the full list: one chord for a paste, nothing at
    // all otherwise.
    EXPECT_EQ(keyboard.sent(), c.sent ? testing::paste_chord(testing::kFakeVKey) : std::vector<platform::KeyEvent>{});
    {
      auto state = lock(runtime->app_state).value();
      EXPECT_TRUE(state->can_copy_last);
      // The notice is for a paste that was wanted and did not happen. With automatic paste off
      // nothing was promised, so none is shown although no keys were sent.
      EXPECT_EQ(state->delivery_notice.has_value(), delivered.auto_paste && !c.sent);
      if (state->delivery_notice) {
        EXPECT_EQ(*state->delivery_notice, kDeliveryNotice);
      }
    }
    EXPECT_EQ(*lock(runtime->dictation.last_text).value(), kDeliveredText);
    expect_session_closed();
    set_accessibility_trusted(true);
  }
}

TEST_F(PasteDelivery, TheBusyTokenIsGivenBackOnceAndOtherWorkStaysCounted) {
  // Already includes the token that reset() put into the slot.
  const std::uint64_t with_dictation = dictation_work();
  ASSERT_GE(with_dictation, 1u);
  // A second piece of work of the same kind. Were the delivery to give back its token twice, the
  // count afterwards would be one too low.
  BusyToken other = begin_busy_work(BusyKind::Dictation).value();
  EXPECT_EQ(dictation_work(), with_dictation + 1);
  deliver(job());
  // The first 15 characters are exactly the code, without the timing.
  EXPECT_EQ(trace().substr(0, 15), "code=paste_sent");
  // Only the dictation's own count went; the other piece of work is still counted.
  EXPECT_EQ(dictation_work(), with_dictation);
  { BusyToken gone = std::move(other); }
  // The second token was given up at the end of the inner scope, so both are now gone from the
  // first reading.
  EXPECT_EQ(dictation_work(), with_dictation - 1);
}

TEST_F(PasteDelivery, ACopyStartedDuringADeliveryWaitsForTheClipboardLock) {
  // Held modifiers keep the delivery waiting with its text already on the clipboard, which leaves
  // time for the copy to start and be blocked.
  displays.set_modifiers_held(true);
  auto copy_done = std::make_shared<std::promise<Result<ClipboardCopy>>>();
  auto copied = copy_done->get_future();
  auto start_copy = [&] {
    shell::spawn_task(
        shell.app(),
        [](shell::App app, std::shared_ptr<std::promise<Result<ClipboardCopy>>> done) -> asio::awaitable<void> {
          // The copy takes the same lock as the delivery. Without it, the new text could replace
          // the dictated one before the paste keys go out.
          shell::AsyncMutex::Guard held = co_await clipboard_lock().lock();
          done->set_value(co_await copy_text_to_clipboard(app, "copied meanwhile"));
        }(shell.app(), copy_done));
  };
  deliver(job(), {{50ms, start_copy},
                  {150ms,
                   [&] {
                     // Waits 100 ms of real time inside a step, while the manual clock stands
                     // still and the delivery cannot move on. A copy that ignored the lock would
                     // have time to finish here.
                     EXPECT_EQ(copied.wait_for(100ms), std::future_status::timeout);
                     EXPECT_EQ(clipboard.texts().size(), 1u);
                   }},
                  {200ms, [this] { displays.set_modifiers_held(false); }}});
  // The first 30 characters cover the code and the time: the paste follows the release at 200 ms
  // and is not affected by the waiting copy.
  EXPECT_EQ(trace().substr(0, 30), "code=paste_sent elapsed_ms=200");
  EXPECT_EQ(keyboard.sent(), testing::paste_chord(testing::kFakeVKey));
  ASSERT_EQ(copied.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_TRUE(copied.get().has_value());
  // The order shows that the copy was written after the dictated text and not in place of it.
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{std::string(kDeliveredText), "copied meanwhile"}));
}

// Calls the keystroke function directly, without a delivery, to check which key code it uses.
TEST_F(PasteDelivery, TheKeyOfVComesFromTheCurrentMap) {
  keyboard.put_v_on(47);
  EXPECT_EQ(platform::find_v_key_code(), 47);
  EXPECT_TRUE(post_paste_keystroke(shell.app()));
  EXPECT_EQ(keyboard.sent(), testing::paste_chord(47));
  // With no map to read, the key found last serves.
  keyboard.set_map(std::nullopt);
  EXPECT_TRUE(post_paste_keystroke(shell.app()));
  const std::vector<platform::KeyEvent> sent = keyboard.sent();
  // Nothing clears the list between the two calls, so it holds two chords of four events each.
  ASSERT_EQ(sent.size(), 8u);
  // Skips the first chord. The second must use 47 again, although there was no map to look it up
  // in.
  EXPECT_EQ(std::vector(sent.begin() + 4, sent.end()), testing::paste_chord(47));
}

}  // namespace
}  // namespace murmlet
