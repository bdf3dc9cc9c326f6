#include "shell/async_runtime.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <system_error>
#include <thread>

#include "base/threads.h"
#include "shell/blocking_pause.h"
#include "shell/core.h"

namespace murmlet::shell {
namespace {

using detail::BlockingPool;
using detail::ShellCore;

constexpr std::string_view kAsyncWorkerName = "async-worker";
constexpr std::string_view kBlockingWorkerName = "blocking-worker";

unsigned async_worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

void run_blocking_worker(BlockingPool& pool) {
  std::unique_lock hold(pool.mutex);
  for (;;) {
    ++pool.idle;
    pool.wakeup.wait(hold, [&] { return pool.stopping || !pool.jobs.empty(); });
    --pool.idle;
    if (pool.stopping) return;
    std::move_only_function<void()> job = std::move(pool.jobs.front());
    pool.jobs.pop_front();
    hold.unlock();
    // The pool's boundary: a job that fails by an exception is recorded and contained.
    try {
      job();
    } catch (...) {
      report_escaped_exception(std::current_exception());
    }
    job = nullptr;  // whatever the job held is released before the thread waits again
    hold.lock();
  }
}

// Starts a thread for every queued job that no idle thread will take. Called with the pool's
// lock held. When the system will not give another thread, the jobs wait for the threads the
// pool has; a pool without any runs nothing until a later job's growth succeeds.
void grow_blocking_pool(BlockingPool& pool) {
  while (pool.running && pool.jobs.size() > pool.idle + pool.starting && pool.threads.size() < kMaxBlockingThreads) {
    ++pool.starting;
    auto thread = spawn_named_thread(std::string(kBlockingWorkerName), [&pool] {
      {
        std::scoped_lock hold(pool.mutex);
        --pool.starting;
      }
      run_blocking_worker(pool);
    });
    if (!thread) {
      --pool.starting;
      return;
    }
    pool.threads.push_back(std::move(*thread));
  }
}

// SIGTERM and SIGINT end the application the way a quit does: an exit request with code 0.
void watch_exit_signals(asio::signal_set& signals, App app) {
  signals.async_wait([&signals, app](const std::error_code& error, int) {
    if (error) return;
    request_exit(app, 0);
    watch_exit_signals(signals, app);
  });
}

}  // namespace

namespace detail {

bool submit_blocking(const App& app, std::move_only_function<void()> job) {
  BlockingPool& pool = core_of(app).blocking;
  std::unique_lock hold(pool.mutex);
  if (pool.stopping) {
    hold.unlock();
    job = nullptr;
    return false;
  }
  pool.jobs.push_back(std::move(job));
  grow_blocking_pool(pool);
  pool.wakeup.notify_one();
  return true;
}

std::size_t queued_blocking_jobs(const App& app) {
  BlockingPool& pool = core_of(app).blocking;
  std::scoped_lock hold(pool.mutex);
  return pool.jobs.size();
}

void start_runtimes(ShellCore& core, const App& app) {
  AsyncRuntime& async = core.async;
  {
    std::scoped_lock hold(async.mutex);
    async.keep_running.emplace(asio::make_work_guard(*async.context));
    if (core.exit_signals == ExitSignals::RequestExit) {
      async.exit_signals = std::make_unique<asio::signal_set>(*async.context, SIGTERM, SIGINT);
      watch_exit_signals(*async.exit_signals, app);
    }
    // A worker the system will not start leaves the tasks to the others.
    for (unsigned i = 0; i < async_worker_count(); ++i) {
      auto worker =
          spawn_named_thread(std::string(kAsyncWorkerName), [context = async.context.get()] { context->run(); });
      if (worker) async.workers.push_back(std::move(*worker));
    }
  }
  std::scoped_lock hold(core.blocking.mutex);
  core.blocking.running = true;
  grow_blocking_pool(core.blocking);
}

void stop_runtimes(ShellCore& core) {
  AsyncRuntime& async = core.async;
  std::vector<std::thread> workers;
  {
    std::scoped_lock hold(async.mutex);
    async.keep_running.reset();
    async.context->stop();
    workers.swap(async.workers);
  }
  for (std::thread& worker : workers) worker.join();

  // Jobs not yet started are dropped; running ones finish (every wait in them is bounded, and
  // a manual-clock sleep ends as the pool stops).
  BlockingPool& pool = core.blocking;
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::scoped_lock hold(pool.mutex);
    pool.stopping = true;
    dropped.swap(pool.jobs);
    threads.swap(pool.threads);
    pool.wakeup.notify_all();
    pool.sleepers.notify_all();
  }
  dropped.clear();
  for (std::thread& thread : threads) thread.join();

  // Destroying the context destroys the tasks that never finished, and with them the
  // application handles they held.
  std::unique_ptr<asio::signal_set> signals;
  std::unique_ptr<asio::io_context> context;
  {
    std::scoped_lock hold(async.mutex);
    signals = std::move(async.exit_signals);
    context = std::move(async.context);
  }
  signals.reset();
  context.reset();
}

}  // namespace detail

asio::any_io_executor async_executor(const App& app) {
  detail::AsyncRuntime& async = detail::core_of(app).async;
  std::scoped_lock hold(async.mutex);
  if (!async.context) return {};
  return async.context->get_executor();
}

void spawn_task(const App& app, asio::awaitable<void> task) {
  detail::AsyncRuntime& async = detail::core_of(app).async;
  std::unique_lock hold(async.mutex);
  if (!async.context) {
    hold.unlock();
    return;  // the run has ended; `task` is destroyed unrun
  }
  // A task that fails by an exception is contained here, as a panicking task is: its evidence
  // is recorded for the next start's crash report, and the other tasks go on.
  asio::co_spawn(*async.context, std::move(task), [](std::exception_ptr fault) {
    if (fault) report_escaped_exception(fault);
  });
}

void post_task(const App& app, std::move_only_function<void()> job) {
  detail::AsyncRuntime& async = detail::core_of(app).async;
  std::unique_lock hold(async.mutex);
  if (!async.context) {
    hold.unlock();
    job = nullptr;
    return;
  }
  asio::post(*async.context, std::move(job));
}

Result<void> spawn_blocking(const App& app, std::move_only_function<void()> job) {
  if (!detail::submit_blocking(app, std::move(job))) return std::unexpected(detail::blocking_pool_stopped());
  return ok();
}

bool pause_blocking_job(const App& app, const Clock& clock, Duration duration) {
  BlockingPool& pool = detail::core_of(app).blocking;
  const Instant deadline = now(clock) + duration;
  std::unique_lock hold(pool.mutex);
  wait_until(clock, pool.sleepers, hold, deadline, [&] { return pool.stopping; });
  return !pool.stopping;
}

asio::awaitable<void> sleep_for(App app, Clock clock, Duration duration) {
  if (std::holds_alternative<ManualClock>(clock)) {
    const Instant deadline = now(clock) + duration;
    auto wait = [app, clock, deadline] {
      BlockingPool& pool = detail::core_of(app).blocking;
      std::unique_lock hold(pool.mutex);
      wait_until(clock, pool.sleepers, hold, deadline, [&] { return pool.stopping; });
    };
    (void)co_await run_blocking(app, std::move(wait));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ignored;  // only a cancellation, and then the task is being destroyed
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace murmlet::shell
