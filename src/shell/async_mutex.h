#pragma once
// A lock with one holder for tasks of the async runtime: a task that waits for it is suspended
// and blocks no thread. Waiters are served in the order they came. The holder's guard releases
// it; a task dropped while it waits (its frame destroyed at the end of the run) never takes it,
// and one dropped after it was handed the lock passes it on.
//
//   AsyncMutex::Guard held = co_await clipboard_lock().lock();

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace murmlet::shell {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or released; movable, a moved-from guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool holds() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes the calling task once it holds the lock.
  asio::awaitable<Guard> lock() {
    // Named before the co_await: see run_blocking on g++ 12 and lambdas inside co_await.
    auto initiation = [this](auto handler) { enqueue(std::move(handler)); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
    co_return Guard(this);
  }

  // The lock when it is free now, else a guard that holds nothing.
  Guard try_lock() {
    std::scoped_lock hold(mutex_);
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
  }

 private:
  // A queued waiter. Handed the lock, it resumes its task; destroyed before that it was handed
  // the lock, it passes the lock on so that no one waits for a task that is gone.
  class Waiter {
   public:
    Waiter(AsyncMutex* mutex, std::move_only_function<void()> resume) : mutex_(mutex), resume_(std::move(resume)) {}
    Waiter(Waiter&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          resume_(std::move(other.resume_)),
          owns_(std::exchange(other.owns_, false)) {}
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter() {
      if (owns_ && mutex_ != nullptr) mutex_->unlock();
    }
    void hand_lock() { owns_ = true; }
    void operator()() {
      owns_ = false;
      std::move(resume_)();
    }

   private:
    AsyncMutex* mutex_;
    std::move_only_function<void()> resume_;
    bool owns_ = false;
  };

  template <class Handler>
  void enqueue(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    std::move_only_function<void()> resume = [handler = std::move(handler)]() mutable { std::move(handler)(); };
    Waiter waiter(this, std::move(resume));
    std::unique_lock hold(mutex_);
    if (!held_) {
      held_ = true;
      hold.unlock();
      waiter.hand_lock();
      asio::post(executor, std::move(waiter));
      return;
    }
    waiters_.push_back(Queued{std::move(executor), std::move(waiter)});
  }

  void unlock() {
    std::unique_lock hold(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock goes straight to the first waiter: held_ stays set.
    Queued next = std::move(waiters_.front());
    waiters_.pop_front();
    hold.unlock();
    next.waiter.hand_lock();
    asio::post(next.executor, std::move(next.waiter));
  }

  struct Queued {
    asio::any_io_executor executor;
    Waiter waiter;
  };

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Queued> waiters_;
};

}  // namespace murmlet::shell
