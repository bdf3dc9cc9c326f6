#pragma once
// A value the whole process shares and tests replace: a platform backend, a clock, a set of
// probes. Each module keeps its slot in a function-local static, made on first use with the real
// value, and offers the slot itself to its tests:
//
//   ProcessSlot<ClipboardBackend>& clipboard_backend_slot() {
//     static ProcessSlot<ClipboardBackend> slot{x11_clipboard_backend()};
//     return slot;
//   }
//
//   ScopedSlotValue fake(clipboard_backend_slot(), fake_clipboard.backend());  // in a test
//
// `get` hands out a copy, so a caller never holds the lock while it uses the value and a
// replacement never changes a value under a caller. Values that are large or costly to copy are
// kept as std::shared_ptr<const T>.

#include <mutex>
#include <utility>

namespace murmlet {

template <class T>
class ProcessSlot {
 public:
  ProcessSlot() = default;
  explicit ProcessSlot(T value) : value_(std::move(value)) {}
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;

  T get() const {
    std::scoped_lock hold(mutex_);
    return value_;
  }

  // Puts `value` in and gives back the value it replaces.
  T replace(T value) {
    std::scoped_lock hold(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Puts a value into a slot for its own lifetime and the previous value back when it goes.
template <class T>
class ScopedSlotValue {
 public:
  ScopedSlotValue(ProcessSlot<T>& slot, T value) : slot_(slot), previous_(slot.replace(std::move(value))) {}
  ~ScopedSlotValue() { slot_.replace(std::move(previous_)); }
  ScopedSlotValue(const ScopedSlotValue&) = delete;
  ScopedSlotValue& operator=(const ScopedSlotValue&) = delete;

 private:
  ProcessSlot<T>& slot_;
  T previous_;
};

template <class T, class U>
ScopedSlotValue(ProcessSlot<T>&, U) -> ScopedSlotValue<T>;

}  // namespace murmlet
