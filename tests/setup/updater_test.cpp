/*
 * Checks how the shared update record changes and what status is derived from it. Both tests work
 * on an `UpdaterMutex`, whose fields are reached only through the guard that `lock` hands out. The
 * first sets a phase, calls `set_update_phase` and compares its answer with the phase left in the
 * record, also for a poisoned record. The second changes the found and dismissed versions step by
 * step and reads the notice flag after each step.
 */
#include "setup/updater.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/app_state_samples.h"

namespace murmlet {
namespace {

// Each row starts from `before`, sets `next`, and expects the answer and the phase that stays.
struct PhaseCase {
  const char* what;
  UpdatePhase before;
  UpdatePhase next;
  // `changed` follows this member, so every row has to write the value out in spite of the
  // default.
  bool poisoned = false;
  bool changed;
};

TEST(UpdatePhase, ChangesOnlyWhenTheStateOrAMemberDiffers) {
  // The rows with null pin down that a missing value differs from 0 and from an empty text. The
  // two spellings of the accented word look alike, but one uses a single code point and the other
  // an `e` with a combining accent, so their bytes differ.
  const std::vector<PhaseCase> cases = {
      {"the same download percent twice", UpdateDownloading{5}, UpdateDownloading{5}, false, false},
      {"null percent against 0", UpdateDownloading{std::nullopt}, UpdateDownloading{0}, false, true},
      {"0 percent against null", UpdateDownloading{0}, UpdateDownloading{std::nullopt}, false, true},
      {"another percent", UpdateDownloading{5}, UpdateDownloading{6}, false, true},
      {"idle again", UpdateIdle{}, UpdateIdle{}, false, false},
      {"idle to checking", UpdateIdle{}, UpdateChecking{}, false, true},
      {"the same offer", UpdateAvailable{"0.29.0", "Fixes.", 10}, UpdateAvailable{"0.29.0", "Fixes.", 10}, false,
       false},
      {"other notes", UpdateAvailable{"0.29.0", "Fixes.", 10}, UpdateAvailable{"0.29.0", "Fixes!", 10}, false, true},
      {"notes against none", UpdateAvailable{"0.29.0", "", 10}, UpdateAvailable{"0.29.0", std::nullopt, 10}, false,
       true},
      {"a size against none", UpdateAvailable{"0.29.0", std::nullopt, 0},
       UpdateAvailable{"0.29.0", std::nullopt, std::nullopt}, false, true},
      {"texts compared by bytes", UpdateReady{"0.29.0", "caf\xC3\xA9"}, UpdateReady{"0.29.0", "cafe\xCC\x81"}, false,
       true},
      {"the same error", UpdateFailed{"Updates are unavailable. Try again later."},
       UpdateFailed{"Updates are unavailable. Try again later."}, false, false},
      {"a poisoned record", UpdateIdle{}, UpdateChecking{}, true, false},
  };
  for (const PhaseCase& c : cases) {
    UpdaterMutex record;
    // The guard is a temporary and is gone at the end of the statement, so `set_update_phase` can
    // take the lock. The phase must be set before the poisoning, because locking fails afterwards.
    lock(record).value()->phase = c.before;
    if (c.poisoned) testing::poison(record);
    EXPECT_EQ(set_update_phase(record, c.next), c.changed) << c.what;
    if (c.poisoned) {
      // A refused change must not clear the poisoning either.
      EXPECT_FALSE(lock(record).has_value()) << c.what;
    } else {
      EXPECT_EQ(lock(record).value()->phase, c.changed ? c.next : c.before) << c.what;
    }
  }
}

// The notice counts as dismissed only while the dismissed version is the one last found.
TEST(UpdateStatus, NoticeIsDismissedOnlyForTheVersionLastFound) {
  UpdaterMutex record;
  auto dismissed = [&] { return build_update_status(*lock(record).value()).notice_dismissed; };
  auto find = [&](std::string version) { lock(record).value()->notice_version = std::move(version); };
  auto dismiss = [&] {
    // One named guard covers both the read and the write, so the mutex is locked once.
    auto guard = lock(record).value();
    guard->dismissed_version = guard->notice_version;
  };

  EXPECT_FALSE(dismissed()) << "before any check";
  dismiss();
  // After this dismissal both versions are equally unset, so comparing them for equality alone
  // would wrongly report a dismissed notice.
  EXPECT_FALSE(dismissed()) << "dismissed when nothing was ever found";
  find("0.29.0");
  EXPECT_FALSE(dismissed()) << "found and not yet dismissed";
  dismiss();
  EXPECT_TRUE(dismissed()) << "0.29.0 found and dismissed";
  find("0.30.0");
  EXPECT_FALSE(dismissed()) << "a newer version found after the dismissal";
}

}  // namespace
}  // namespace murmlet
