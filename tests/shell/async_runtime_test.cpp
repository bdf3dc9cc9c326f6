/*
 * Checks how work moves between the main thread, the async workers and the pool for blocking jobs
 * of a running shell. Tests start a `RunningShell`, hand work to its `App`, and learn the outcome
 * through promises, since the work runs on other threads. They cover blocked threads, failures in
 * tasks and jobs, time limits, a manual clock, Unix sockets and work handed in after the end.
 * Waits for results are mostly bounded, so a lost answer fails a test instead of hanging it.
 */
#include "shell/async_runtime.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/threads.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet::shell {
namespace {

using namespace std::chrono_literals;
using testing::RunningShell;

// Only waits and leaves the value in the future. Call it before `get`, which would otherwise block
// without a limit.
template <class T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds timeout = testing::kThreadWaitBound) {
  return future.wait_for(timeout) == std::future_status::ready;
}

TEST(AsyncRuntime, ABlockedJobStallsNeitherTheEventLoopNorTasks) {
  RunningShell shell;
  const App& app = shell.app();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> blocked_on;
  auto blocked_name = blocked_on.get_future();
  // The job takes its own copy of the shared future, while `blocked_on` is used by reference and
  // must stay alive until the job has set it.
  ASSERT_TRUE(spawn_blocking(app, [released, &blocked_on] {
    blocked_on.set_value(std::string(current_thread_name()));
    released.wait();
  }));
  ASSERT_TRUE(ready_within(blocked_name));
  EXPECT_EQ(blocked_name.get(), "blocking-worker");

  // With that job holding its thread: the main thread answers, a task runs, and more blocking
  // work gets a thread of its own.
  EXPECT_EQ(run_on_main_and_wait(app, [&] { return is_main_thread(app); }).value(), true);
  std::promise<std::pair<std::string, Result<int>>> task_done;
  auto task_result = task_done.get_future();
  // The coroutine receives what it needs as parameters, not captures. Parameters are kept in the
  // coroutine's frame, but captures live in the lambda object, which is gone at the end of this
  // statement while the task may still run. The promise is a reference, so the test must wait for
  // the result before leaving.
  spawn_task(app, [](App app, std::promise<std::pair<std::string, Result<int>>>& done) -> asio::awaitable<void> {
    std::string task_thread(current_thread_name());
    Result<int> value = co_await run_blocking(app, [] { return 42; });
    done.set_value({task_thread, std::move(value)});
  }(app, task_done));
  ASSERT_TRUE(ready_within(task_result));
  auto [task_thread, value] = task_result.get();
  EXPECT_EQ(task_thread, "async-worker");
  EXPECT_EQ(value.value(), 42);
  // Lets the first job return, so its thread is free again before the shell ends.
  release.set_value();
}

TEST(AsyncRuntime, RunBlockingHandsBackTheJobsFailure) {
  RunningShell shell;
  std::promise<Result<void>> done;
  auto result = done.get_future();
  // The exception does not leave `run_blocking`; it comes back as the error of the `Result`, with
  // its text as the message.
  spawn_task(shell.app(), [](App app, std::promise<Result<void>>& done) -> asio::awaitable<void> {
    done.set_value(co_await run_blocking(app, [] { throw std::runtime_error("The disk is gone."); }));
  }(shell.app(), done));
  ASSERT_TRUE(ready_within(result));
  EXPECT_EQ(result.get().error().message, "The disk is gone.");
}

// What reached the panic hook, as the crash evidence hook would have seen it.
struct RecordedPanic {
  std::string message;
  std::string file;
  std::string thread;
};

// Collects panics reported on worker threads while the test thread reads them. `seen` returns a
// copy made under the lock, so the caller can look through it without holding the lock.
struct PanicRecorder {
  std::mutex mutex;
  std::vector<RecordedPanic> panics;

  std::vector<RecordedPanic> seen() {
    std::scoped_lock hold(mutex);
    return panics;
  }
};

TEST(AsyncRuntime, AFailedTaskOrPoolJobIsRecordedOnceAndTheRuntimeGoesOn) {
  auto recorder = std::make_shared<PanicRecorder>();
  // Installed before the shell starts and therefore removed after the shell has ended. The hook
  // shares ownership of the recorder.
  ScopedSlotValue<PanicHook> hook(panic_hook_slot(), [recorder](const PanicInfo& info) {
    std::scoped_lock hold(recorder->mutex);
    // Copies the texts, so a record does not depend on how long the panic's information lives. The
    // thread name is that of the thread running the hook.
    recorder->panics.push_back({std::string(info.message), std::string(info.file), std::string(current_thread_name())});
  });
  RunningShell shell;
  const App& app = shell.app();

  // Reading the empty optional throws inside the task, where no caller waits for the outcome. The
  // `co_return` is what makes the lambda a coroutine.
  spawn_task(app, []() -> asio::awaitable<void> {
    std::optional<int> missing;
    (void)missing.value();
    co_return;
  }());
  // The first record must arrive before the next failure starts. Otherwise the two could come in
  // either order and the indexes checked below would not be fixed.
  ASSERT_TRUE(testing::eventually([&] { return recorder->seen().size() == 1; })) << "the failed task's record";
  ASSERT_TRUE(spawn_blocking(app, [] { (void)std::vector<int>{}.at(3); }));
  ASSERT_TRUE(testing::eventually([&] { return recorder->seen().size() == 2; })) << "the failed pool job's record";

  // A panic in a job is recorded where it happens, not again at the boundary, and its own text
  // does not become the job's error.
  std::promise<Result<void>> done;
  auto result = done.get_future();
  spawn_task(app, [](App app, std::promise<Result<void>>& done) -> asio::awaitable<void> {
    done.set_value(co_await run_blocking(app, [] { panic("explicit panic: holds /home/alice"); }));
  }(app, done));
  ASSERT_TRUE(ready_within(result));
  EXPECT_EQ(result.get().error().message, "The background job failed.");

  const std::vector<RecordedPanic> seen = recorder->seen();
  // One record for each of the three failures; recording the panic again at the job's boundary
  // would make four.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, empty_optional_access_text());
  // A standard library exception carries no source position, unlike a call of `panic`, whose file
  // is checked further down.
  EXPECT_EQ(seen[0].file, "unknown");
  EXPECT_EQ(seen[0].thread, "async-worker");
  EXPECT_EQ(seen[1].message, kIndexOutOfBounds);
  EXPECT_EQ(seen[1].thread, "blocking-worker");
  EXPECT_EQ(seen[2].message, "explicit panic: holds /home/alice");
  EXPECT_TRUE(seen[2].file.ends_with("async_runtime_test.cpp")) << seen[2].file;

  // Both the runtime's workers and the pool still take work.
  EXPECT_EQ(run_on_main_and_wait(app, [&] { return is_main_thread(app); }).value(), true);
  std::promise<Result<int>> later;
  auto later_result = later.get_future();
  spawn_task(app, [](App app, std::promise<Result<int>>& later) -> asio::awaitable<void> {
    later.set_value(co_await run_blocking(app, [] { return 7; }));
  }(app, later));
  ASSERT_TRUE(ready_within(later_result));
  EXPECT_EQ(later_result.get().value(), 7);
}

TEST(AsyncRuntime, WaitsOnTheMainThreadAreBounded) {
  RunningShell shell;
  const App& app = shell.app();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // Occupies the main thread until `release` is set.
  ASSERT_TRUE(run_on_main(app, [released, &holding] {
    holding.set_value();
    released.wait();
  }));
  // Waits until the job is really running, so the next request is certain to find the main thread
  // busy.
  holding.get_future().wait();
  auto answer = run_on_main_and_wait(
      app, [] { return 1; }, 50ms);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "The desktop shell did not answer within 50 ms.");
  release.set_value();
  // The answer is 2, so the request that timed out neither blocks the main thread afterwards nor
  // passes its own answer to a later caller.
  EXPECT_EQ(run_on_main_and_wait(app, [] { return 2; }).value(), 2);
}

TEST(AsyncRuntime, ManualClockSleepsEndWhenTheClockIsAdvanced) {
  // Declared outside the inner scope, so the clock outlives the shell whose tasks sleep on it.
  ManualClock manual = make_manual_clock();
  std::promise<void> woke;
  auto woken = woke.get_future();
  {
    RunningShell shell;
    spawn_task(shell.app(), [](App app, Clock clock, std::promise<void>& woke) -> asio::awaitable<void> {
      co_await sleep_for(app, clock, 30s);
      woke.set_value();
    }(shell.app(), manual, woke));
    // The sleep must be registered before the clock moves. If the clock were advanced first, the
    // 30 seconds would count from the new time and the task would never wake.
    wait_for_waiters(manual, 1);
    // These 20 ms are real time: while the manual clock stands still, the sleep must not end.
    EXPECT_FALSE(ready_within(woken, 20ms));
    advance(manual, 30s);
    EXPECT_TRUE(ready_within(woken));

    // A sleep still running when the run ends does not hold up the end.
    spawn_task(shell.app(), [](App app, Clock clock) -> asio::awaitable<void> {
      co_await sleep_for(app, clock, 1h);
    }(shell.app(), manual));
    // Makes sure that the hour-long sleep has begun before the scope closes and the shell ends.
    wait_for_waiters(manual, 1);
  }
}

TEST(AsyncRuntime, ServesUnixDomainSocketsOnItsExecutor) {
  testing::TempDir folder;
  const std::string path = (folder / "t.sock").string();
  RunningShell shell;
  // The constructor already binds and listens, so the client below can connect before the task
  // reaches its accept. Being declared after the shell, the acceptor is destroyed before the shell
  // that runs its executor.
  asio::local::stream_protocol::acceptor acceptor(async_executor(shell.app()),
                                                  asio::local::stream_protocol::endpoint(path));
  spawn_task(shell.app(), [](asio::local::stream_protocol::acceptor& acceptor) -> asio::awaitable<void> {
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf line;
    co_await asio::async_read_until(peer, line, '\n', asio::use_awaitable);
    // Sends back what was read, including the newline on which the client's own read stops.
    co_await asio::async_write(peer, line, asio::use_awaitable);
  }(acceptor));

  // The client uses blocking calls only, so its context never has to be run.
  asio::io_context client_context;
  asio::local::stream_protocol::socket client(client_context);
  client.connect(asio::local::stream_protocol::endpoint(path));
  asio::write(client, asio::buffer(std::string("ping\n")));
  asio::streambuf reply;
  asio::read_until(client, reply, '\n');
  EXPECT_EQ(std::string(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data())), "ping\n");
}

TEST(AsyncRuntime, WorkHandedInAfterTheRunIsDropped) {
  // Keeps a copy of the `App` beyond the shell's scope, so that work can be handed in after the
  // run has ended.
  std::optional<App> app;
  {
    RunningShell shell;
    app = shell.app();
  }
  EXPECT_EQ(spawn_blocking(*app, [] {}).error().message, "The application is shutting down.");
  EXPECT_EQ(run_on_main(*app, [] {}).error().message, "The application has stopped.");
  EXPECT_EQ(run_on_main_and_wait(*app, [] { return 1; }).error().message, "The application has stopped.");
  // The two calls below give no result to check, so this flag shows whether their work ran.
  bool ran = false;
  post_task(*app, [&ran] { ran = true; });
  spawn_task(*app, [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace murmlet::shell
