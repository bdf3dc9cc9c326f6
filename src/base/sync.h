#pragma once
// The one lock type of the program: a mutex around its data that can be poisoned.
//
// A holder that leaves its guard because an exception unwinds through it may have left the
// data half changed. The guard then marks the mutex poisoned, and every later `lock` or
// `try_lock` answers `Poisoned` instead of handing out the data; each caller turns that into
// its own sentence. The mutex itself is always released, so no one deadlocks.
//
//   PoisonableMutex<Settings> settings;
//   auto guard = lock(settings);
//   if (!guard) return fail("The settings could not be read after an earlier failure.");
//   (*guard)->language = "de";
//
// A guard is BasicLockable, so a std::condition_variable_any can wait on it directly.
//
// The locks of the application's shared state take lock_or_fail, which turns the poisoned
// answer into the one sentence the user is shown. Only a reader that must report what a record
// holds after a failure elsewhere (a capture's summary) takes lock_ignoring_poison.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace murmlet {

// What a lock of the running application answers once an earlier holder broke it.
inline constexpr std::string_view kInterruptedOperationMessage =
    "An operation was interrupted. Restart Murmlet before continuing.";

struct Poisoned {};

// The place of a lock in the order of the application's locks: higher levels are taken later.
// Level 0 is unranked. Two locks of one level are never held together.
struct LockRank {
  int level = 0;
  const char* name = "";
};

namespace detail {
#ifndef NDEBUG
// The bookkeeping of the ranks a thread holds (sync.cpp); an unranked mutex costs one compare.
void check_ranked_lock_order(const void* mutex, const LockRank& rank);
void note_ranked_lock_held(const void* mutex, const LockRank& rank);
void note_ranked_lock_released(const void* mutex, const LockRank& rank);
inline void check_lock_order(const void* mutex, const LockRank& rank) {
  if (rank.level != 0) check_ranked_lock_order(mutex, rank);
}
inline void note_lock_held(const void* mutex, const LockRank& rank) {
  if (rank.level != 0) note_ranked_lock_held(mutex, rank);
}
inline void note_lock_released(const void* mutex, const LockRank& rank) {
  if (rank.level != 0) note_ranked_lock_released(mutex, rank);
}
#else
inline void check_lock_order(const void*, const LockRank&) {}
inline void note_lock_held(const void*, const LockRank&) {}
inline void note_lock_released(const void*, const LockRank&) {}
#endif
}  // namespace detail

enum class TryLockFailure {
  Busy,      // another thread holds the lock
  Poisoned,  // an earlier holder unwound through its guard
};

template <class T>
class LockGuard;

namespace detail {
struct MutexAccess;
}

template <class T = std::monostate>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T data) : data_(std::move(data)) {}
  template <class... Args>
  explicit PoisonableMutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  explicit PoisonableMutex(LockRank rank) : rank_(rank) {}
  PoisonableMutex(LockRank rank, T data) : rank_(rank), data_(std::move(data)) {}

  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

 private:
  friend class LockGuard<T>;
  friend struct detail::MutexAccess;

  std::mutex mutex_;
  LockRank rank_;
  // Written only with mutex_ held; atomic so that is_poisoned may read it without the lock.
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// Access to the data while the mutex is held. Movable, so that it can travel inside
// std::expected; a moved-from guard holds nothing.
template <class T>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_lock_(other.exceptions_at_lock_) {}
  LockGuard& operator=(LockGuard&&) = delete;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  ~LockGuard() {
    // More exceptions in flight than when the lock was taken means one is unwinding through
    // this guard; a guard made and dropped inside a destructor during unwinding compares equal
    // and leaves the mutex clean.
    if (mutex_ != nullptr && lock_.owns_lock()) {
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        mutex_->poisoned_.store(true, std::memory_order_release);
      }
      detail::note_lock_released(mutex_, mutex_->rank_);
    }
  }

  T& operator*() const { return mutex_->data_; }
  T* operator->() const { return &mutex_->data_; }

  // BasicLockable, for condition_variable_any. The guard keeps the data it had before the
  // wait even if another holder poisoned the mutex meanwhile; check is_poisoned to tell.
  void lock() {
    detail::check_lock_order(mutex_, mutex_->rank_);
    lock_.lock();
    detail::note_lock_held(mutex_, mutex_->rank_);
  }
  void unlock() {
    detail::note_lock_released(mutex_, mutex_->rank_);
    lock_.unlock();
  }

 private:
  friend struct detail::MutexAccess;

  LockGuard(PoisonableMutex<T>& mutex, std::unique_lock<std::mutex> lock)
      : mutex_(&mutex), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {
    detail::note_lock_held(mutex_, mutex_->rank_);
  }

  PoisonableMutex<T>* mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

namespace detail {

struct MutexAccess {
  template <class T>
  static std::mutex& mutex(PoisonableMutex<T>& m) {
    return m.mutex_;
  }
  template <class T>
  static const LockRank& rank(const PoisonableMutex<T>& m) {
    return m.rank_;
  }
  template <class T>
  static bool poisoned(const PoisonableMutex<T>& m) {
    return m.poisoned_.load(std::memory_order_acquire);
  }
  template <class T>
  static LockGuard<T> guard(PoisonableMutex<T>& m, std::unique_lock<std::mutex> lock) {
    return LockGuard<T>(m, std::move(lock));
  }
};

}  // namespace detail

// Blocks until the mutex is free; Poisoned (with the mutex released) once a holder has unwound
// through its guard.
template <class T>
std::expected<LockGuard<T>, Poisoned> lock(PoisonableMutex<T>& mutex) {
  detail::check_lock_order(&mutex, detail::MutexAccess::rank(mutex));
  std::unique_lock<std::mutex> held(detail::MutexAccess::mutex(mutex));
  if (detail::MutexAccess::poisoned(mutex)) return std::unexpected(Poisoned{});
  return detail::MutexAccess::guard(mutex, std::move(held));
}

// As lock, but answers Busy at once when another thread holds the mutex.
template <class T>
std::expected<LockGuard<T>, TryLockFailure> try_lock(PoisonableMutex<T>& mutex) {
  std::unique_lock<std::mutex> held(detail::MutexAccess::mutex(mutex), std::try_to_lock);
  if (!held.owns_lock()) return std::unexpected(TryLockFailure::Busy);
  if (detail::MutexAccess::poisoned(mutex)) return std::unexpected(TryLockFailure::Poisoned);
  return detail::MutexAccess::guard(mutex, std::move(held));
}

template <class T>
bool is_poisoned(const PoisonableMutex<T>& mutex) {
  return detail::MutexAccess::poisoned(mutex);
}

// As lock, but a poisoned mutex fails with kInterruptedOperationMessage: it stays broken for
// the rest of the run, and every attempt answers the same (the mutex is already released).
template <class T>
Result<LockGuard<T>> lock_or_fail(PoisonableMutex<T>& mutex) {
  auto guard = lock(mutex);
  if (!guard) return fail(std::string(kInterruptedOperationMessage));
  return std::move(*guard);
}

// Blocks until the mutex is free and hands out the data whether or not an earlier holder
// poisoned it, for a reader that reports what the record holds; never for a change.
template <class T>
LockGuard<T> lock_ignoring_poison(PoisonableMutex<T>& mutex) {
  detail::check_lock_order(&mutex, detail::MutexAccess::rank(mutex));
  std::unique_lock<std::mutex> held(detail::MutexAccess::mutex(mutex));
  return detail::MutexAccess::guard(mutex, std::move(held));
}

}  // namespace murmlet
