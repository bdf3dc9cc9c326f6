#pragma once
// Channels between threads whose ends can tell that the other side has gone.
//
//   auto [sender, receiver] = make_bounded_channel<AudioChunk>(64);
//   Result<std::thread> worker = spawn_named_thread("dictation-recognition",
//       [receiver = std::move(receiver)]() mutable {
//         while (std::optional<AudioChunk> chunk = receiver.recv()) recognise(*chunk);
//       });                               // recv answers nothing once every sender is gone
//
// Senders are copyable: each copy is one more producer, and the receiver sees the channel
// disconnected only when the last copy is destroyed, after it has received every value sent
// before that. The receiver is move-only: one consumer. Once it is destroyed, sends fail and
// hand the value back, and values still queued are destroyed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace murmlet {

// The receiver is gone; the value that could not be delivered.
template <class T>
struct SendError {
  T value;
};

enum class TrySendFailure {
  Full,          // a bounded channel holds its capacity
  Disconnected,  // the receiver is gone
};

template <class T>
struct TrySendError {
  TrySendFailure reason;
  T value;
};

enum class TryRecvFailure {
  Empty,         // nothing queued, senders remain
  Disconnected,  // nothing queued and every sender is gone
};

enum class RecvUntilFailure {
  Timeout,       // the deadline passed with nothing queued
  Disconnected,  // nothing queued and every sender is gone
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable_any readable;  // a value arrived or the last sender went
  std::condition_variable_any writable;  // a slot freed or the receiver went
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
  }

  // Queues `value`, blocking while a bounded channel is full; hands the value back once the
  // receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    push(std::move(value));
    return {};
  }

  // Queues `value` if there is room now.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (!state_->receiver_alive) {
      return std::unexpected(TrySendError<T>{TrySendFailure::Disconnected, std::move(value)});
    }
    if (state_->full()) {
      return std::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(value)});
    }
    push(std::move(value));
    return {};
  }

  // Whether the receiver is gone, so a producer can stop before making its next value.
  bool is_disconnected() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void push(T&& value) const {
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null only after a move
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver dropped(std::move(*this));
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->writable.notify_all();
    }
    // The undelivered values are destroyed outside the lock: a value may itself own a sender
    // of this channel.
  }

  // The next value, waiting for one; nothing once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    return pop();
  }

  std::expected<T, TryRecvFailure> try_recv() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (!state_->queue.empty()) return pop();
    if (state_->senders == 0) return std::unexpected(TryRecvFailure::Disconnected);
    return std::unexpected(TryRecvFailure::Empty);
  }

  // The next value, waiting for one until `deadline` on `clock`.
  std::expected<T, RecvUntilFailure> recv_until(const Clock& clock, Instant deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    bool ready = wait_until(clock, state_->readable, lock, deadline,
                            [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) return pop();
    if (ready) return std::unexpected(RecvUntilFailure::Disconnected);
    return std::unexpected(RecvUntilFailure::Timeout);
  }

 private:
  T pop() {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null only after a move
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` values; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace murmlet
