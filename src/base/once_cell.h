#pragma once
// A value computed once, on first use, by whichever thread needs it first.
//
//   OnceCell<Catalog> catalog;
//   const Catalog& c = catalog.get_or_init([] { return load_catalog(); });
//
// Concurrent first callers: one runs the initialiser, the others wait for it and then read the
// same value. If the initialiser throws, nothing is kept and the next caller tries again.
// The initialiser must not ask the same cell for its value.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace murmlet {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The kept value, or null while none has been computed.
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <class F>
  T& get_or_init(F&& initialise) {
    if (T* value = get()) return *value;
    // Holding the mutex through the initialiser is what makes the other first callers wait.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(initialise)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace murmlet
