#pragma once
// A clipboard of the test's own in place of the X server's for the life of the object: it
// records every text written, can be set to be missing or to refuse, and can hold writes until
// the test lets them go.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "support/eventually.h"

namespace murmlet::testing {

class FakeClipboard {
 public:
  enum class Mode { Accepts, Unavailable, Refuses, Throws };

  FakeClipboard();
  ~FakeClipboard();
  FakeClipboard(const FakeClipboard&) = delete;
  FakeClipboard& operator=(const FakeClipboard&) = delete;

  void set_mode(Mode mode);
  // Writes wait in the backend from now on until release_writes.
  void hold_writes();
  void release_writes();

  // Another application takes the clipboard with `text`: the count moves on.
  void copy_from_another_application(const std::string& text);
  // The clipboard's text becomes `text` while its count stays (a client that answers with other
  // bytes than it was given).
  void replace_text_keeping_count(const std::string& text);
  std::uint32_t change_count() const;

  // Every text the clipboard accepted, in order.
  std::vector<std::string> texts() const;
  // Writes that reached the backend (accepted or not), and the most that ran at once.
  std::size_t writes_started() const;
  std::size_t most_writes_at_once() const;
  // Waits up to `timeout` until `count` writes reached the backend.
  bool wait_for_writes_started(std::size_t count, std::chrono::milliseconds timeout = kThreadWaitBound) const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Mode mode = Mode::Accepts;
    bool holding = false;
    std::vector<std::string> texts;
    std::size_t started = 0;
    std::size_t running = 0;
    std::size_t most_running = 0;
    std::uint32_t change_count = 100;
    std::optional<std::string> current;
  };
  std::shared_ptr<State> state_;
  platform::ClipboardBackend previous_;
};

}  // namespace murmlet::testing
