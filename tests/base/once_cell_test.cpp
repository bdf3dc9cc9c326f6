/*
 * Checks that a cell is filled once however many threads ask at the same time, and that a failed
 * attempt leaves it empty for the next caller.
 */
#include "base/once_cell.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace murmlet {
namespace {

TEST(OnceCell, ConcurrentFirstCallersShareOneInitialisation) {
  constexpr int kCallers = 8;
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);

  std::atomic<int> runs{0};
  std::latch start(kCallers);
  // Sized up front so that each thread writes only its own element, without a lock and without the
  // vector reallocating.
  std::vector<const std::string*> seen(kCallers);
  std::vector<std::thread> callers;
  std::atomic<int> calling{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Raised just before the call, so the initialiser, which waits for all eight, runs while the
      // others are at or inside get_or_init.
      ++calling;
      seen[i] = &cell.get_or_init([&] {
        ++runs;
        // The value is made only once every caller has come to ask for it.
        EXPECT_TRUE(testing::eventually([&] { return calling.load() == kCallers; }, testing::kThreadWaitBound))
            << "the other callers";
        return std::string("catalog");
      });
    });
  }
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(runs, 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "catalog");
  // Compares addresses, not text: every caller must get the one stored object, not an equal copy.
  for (const std::string* value : seen) EXPECT_EQ(value, cell.get());
  EXPECT_EQ(cell.get_or_init([] { return std::string("other"); }), "catalog");
}

TEST(OnceCell, ThrowingInitialiserKeepsNothingAndTheNextCallerTriesAgain) {
  OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("not yet"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
}

}  // namespace
}  // namespace murmlet
