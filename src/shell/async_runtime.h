#pragma once
// The application's async runtime (standalone Asio) and its separate blocking pool.
//
// Tasks are Asio coroutines (`asio::awaitable<void>`) run by the worker threads
// "async-worker"; they are detached: nobody waits for them, and they report failures
// themselves. Timers and Unix-domain sockets use the runtime's executor
// (`asio::local::stream_protocol` on async_executor(app)). Work that blocks (files, processes,
// waiting on the main thread or a lock) goes to the blocking pool, whose threads
// "blocking-worker" grow on demand, so a blocked job never holds up a task or the event loop.
//
// Both exist from build_app on; they start running with run_app and are stopped, their threads
// joined, when it returns. Work handed in after that is dropped.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/panic.h"
#include "base/result.h"
#include "shell/app.h"

namespace murmlet::shell {

inline constexpr std::size_t kMaxBlockingThreads = 64;

// The runtime's executor; valid while the application exists and its run has not ended.
asio::any_io_executor async_executor(const App& app);

// Starts `task` on the async runtime and forgets it. An exception escaping it ends the task
// alone, after it has been recorded as panic evidence (base/panic.h).
void spawn_task(const App& app, asio::awaitable<void> task);

// Runs `job` once on a worker of the async runtime.
void post_task(const App& app, std::move_only_function<void()> job);

// Runs `job` on the blocking pool and forgets it. Fails once the run has ended. An exception
// escaping `job` is recorded as panic evidence and goes no further.
Result<void> spawn_blocking(const App& app, std::move_only_function<void()> job);

namespace detail {
// Queues `job` for the blocking pool; when the pool has stopped it is destroyed unrun and the
// answer is false.
bool submit_blocking(const App& app, std::move_only_function<void()> job);

// How many queued jobs no thread of the blocking pool has taken yet; lets a test know that a
// command's blocking step is queued behind a held pool.
std::size_t queued_blocking_jobs(const App& app);

inline Error blocking_pool_stopped() { return Error{"The application is shutting down."}; }
}  // namespace detail

// Runs `job` on the blocking pool and resumes the calling task with its result. Fails when the
// pool has stopped, or with the text of an exception that escaped the job.
//
// g++ 12 destroys twice a lambda with captures (or any aggregate) that is created inside a
// co_await expression, which corrupts whatever the captures own. Until the compiler is g++ 13 or
// later, build such a job in a named variable first:
//   auto save = [runtime, record] { return save_record(*runtime, record); };
//   Result<void> saved = co_await run_blocking(app, std::move(save));
template <class F>
auto run_blocking(App app, F job) -> asio::awaitable<Result<std::invoke_result_t<F&>>> {
  using T = std::invoke_result_t<F&>;
  using Answer = Result<T>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Answer)>(
      [&app, executor](auto handler, F job) {
        // Keeps the runtime counting the task as outstanding while the job runs elsewhere.
        auto work = asio::make_work_guard(executor);
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared_handler, work](Answer answer) mutable {
          asio::post(work.get_executor(), [shared_handler, answer = std::move(answer)]() mutable {
            std::move (*shared_handler)(std::move(answer));
          });
        };
        bool queued = detail::submit_blocking(app, [job = std::move(job), resume]() mutable {
          Answer answer = [&]() -> Answer {
            try {
              if constexpr (std::is_void_v<T>) {
                job();
                return {};
              } else {
                return job();
              }
            } catch (const Panic&) {
              // A panic's own text may hold private data; its evidence is already written.
              return std::unexpected(Error{"The background job failed."});
            } catch (const std::exception& fault) {
              report_escaped_exception(std::current_exception());
              return std::unexpected(Error{fault.what()});
            } catch (...) {
              report_escaped_exception(std::current_exception());
              return std::unexpected(Error{"The background job failed."});
            }
          }();
          resume(std::move(answer));
        });
        if (!queued) resume(std::unexpected(detail::blocking_pool_stopped()));
      },
      asio::use_awaitable, std::move(job));
}

// Suspends the calling task for `duration` of `clock`. On a manual clock the wait is carried by
// the blocking pool, so that advancing the clock wakes it.
asio::awaitable<void> sleep_for(App app, Clock clock, Duration duration);

}  // namespace murmlet::shell
