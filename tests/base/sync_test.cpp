#include "base/sync.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace murmlet {
namespace {

struct Account {
  int balance = 0;
};

TEST(PoisonableMutex, UnwindingThroughTheGuardPoisonsEveryLaterLock) {
  PoisonableMutex<Account> account;
  try {
    // Moved out of the expected, as callers do: the moved-from guard must neither unlock nor
    // poison, the moved-to one must still see the unwinding.
    LockGuard<Account> guard = std::move(lock(account).value());
    guard->balance = 10;
    throw std::runtime_error("The transfer failed half way.");
  } catch (const std::runtime_error&) {}

  EXPECT_TRUE(is_poisoned(account));
  EXPECT_FALSE(lock(account).has_value());
  auto attempt = try_lock(account);
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error(), TryLockFailure::Poisoned);
  // Every refusal released the mutex: another thread is refused too rather than blocked.
  std::thread other([&] { EXPECT_FALSE(lock(account).has_value()); });
  other.join();
}

TEST(PoisonableMutex, APoisonedLockFailsWithTheSentenceOrIsReadAnywayByAReporter) {
  PoisonableMutex<Account> account;
  ASSERT_TRUE(lock_or_fail(account).has_value());
  try {
    LockGuard<Account> guard = std::move(lock(account).value());
    guard->balance = 10;
    throw std::runtime_error("The transfer failed half way.");
  } catch (const std::runtime_error&) {}

  auto refused = lock_or_fail(account);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
  {
    // The reporter sees what the record holds and keeps others out while it reads.
    LockGuard<Account> read = lock_ignoring_poison(account);
    EXPECT_EQ(read->balance, 10);
    std::thread other([&] { EXPECT_EQ(try_lock(account).error(), TryLockFailure::Busy); });
    other.join();
  }
  // Reading did not heal it.
  EXPECT_TRUE(is_poisoned(account));
  EXPECT_FALSE(lock(account).has_value());
}

TEST(PoisonableMutex, StaysCleanWhenNoExceptionLeavesTheGuard) {
  struct Case {
    const char* name;
    void (*use)(PoisonableMutex<int>&);
  };
  const Case cases[] = {
      {"released normally", [](PoisonableMutex<int>& m) { **lock(m) += 1; }},
      {"exception caught while held",
       [](PoisonableMutex<int>& m) {
         auto guard = lock(m);
         try {
           throw std::runtime_error("handled inside");
         } catch (const std::runtime_error&) {}
       }},
      {"taken and released by a destructor during unwinding",
       [](PoisonableMutex<int>& m) {
         struct Cleanup {
           PoisonableMutex<int>& m;
           ~Cleanup() { **lock(m) += 1; }
         };
         try {
           Cleanup cleanup{m};
           throw std::runtime_error("unwinds through the cleanup, not the guard");
         } catch (const std::runtime_error&) {}
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonableMutex<int> mutex;
    c.use(mutex);
    EXPECT_FALSE(is_poisoned(mutex));
    EXPECT_TRUE(lock(mutex).has_value());
  }
}

TEST(PoisonableMutex, TryLockIsBusyWhileAnotherThreadHoldsIt) {
  PoisonableMutex<> mutex;
  {
    auto held = lock(mutex);
    std::thread other([&] {
      auto attempt = try_lock(mutex);
      ASSERT_FALSE(attempt.has_value());
      EXPECT_EQ(attempt.error(), TryLockFailure::Busy);
    });
    other.join();
  }
  EXPECT_TRUE(try_lock(mutex).has_value());
}

TEST(PoisonableMutex, GuardExcludesOtherHoldersAndWaitsOnAConditionVariable) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 10000;
  PoisonableMutex<int> counter;
  std::condition_variable_any changed;

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        **lock(counter) += 1;
        changed.notify_one();
      }
    });
  }
  {
    LockGuard<int> guard = std::move(lock(counter).value());
    changed.wait(guard, [&] { return *guard == kThreads * kIncrements; });
    EXPECT_EQ(*guard, kThreads * kIncrements);
  }
  for (std::thread& producer : producers) producer.join();
}

// The order of ranked locks is kept only where assertions are: debug and sanitizer builds.
#ifndef NDEBUG

constexpr LockRank kOuterRank{20, "outer lock"};
constexpr LockRank kInnerRank{10, "inner lock"};

TEST(LockOrder, TakingARankedLockNotAboveOneHeldEndsTheProcessNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PoisonableMutex<> outer(kOuterRank);
  PoisonableMutex<> inner(kInnerRank);
  EXPECT_DEATH(
      {
        auto held = lock(outer);
        auto wrong = lock(inner);
      },
      "Lock order violated: taking inner lock \\(rank 10\\) while holding outer lock \\(rank 20\\)");
  // A lock of the same rank could be held by a thread that waits for this one as well.
  PoisonableMutex<> sibling(LockRank{20, "sibling lock"});
  EXPECT_DEATH(
      {
        auto held = lock_or_fail(outer);
        auto wrong = lock_ignoring_poison(sibling);
      },
      "taking sibling lock \\(rank 20\\) while holding outer lock \\(rank 20\\)");
}

TEST(LockOrder, RankedLocksTakenUpwardTriedOrUnrankedNeverEndTheProcess) {
  PoisonableMutex<> outer(kOuterRank);
  PoisonableMutex<> inner(kInnerRank);
  PoisonableMutex<> unranked;
  {
    auto first = lock(inner);
    auto second = lock(outer);
    // A try-lock cannot wait, so it may go against the order; an unranked lock is never checked.
    auto third = lock(unranked);
    ASSERT_TRUE(first && second && third);
  }
  {
    auto held = lock(outer);
    auto tried = try_lock(inner);
    ASSERT_TRUE(held && tried);
  }
  // Guards released out of order leave the thread holding only what it still holds.
  {
    std::optional<LockGuard<std::monostate>> first(std::move(lock(inner).value()));
    auto second = lock(outer);
    first.reset();
  }
  auto again = lock(inner);
  EXPECT_TRUE(again.has_value());
}

#endif

}  // namespace
}  // namespace murmlet
