/*
 * Replaces the clipboard backend in its slot with callbacks over a shared state, and puts the
 * earlier backend back on destruction. Writes, reads and the test's own calls meet under the
 * state's mutex, and a held write sleeps on the condition variable. The callbacks share ownership
 * of the state, so a write still under way when the fake goes keeps it alive.
 */
#include "support/fake_clipboard.h"

#include <stdexcept>

namespace murmlet::testing {

FakeClipboard::FakeClipboard() : state_(std::make_shared<State>()) {
  platform::ClipboardBackend fake{.write_text = [state = state_](const std::string& text) -> Result<std::uint32_t> {
    std::unique_lock hold(state->mutex);
    // Counted and announced before the hold, so a test can wait for a write to arrive and then
    // change the mode, which is read only after the release. Two writes held together make
    // most_running 2.
    ++state->started;
    ++state->running;
    state->most_running = std::max(state->most_running, state->running);
    state->changed.notify_all();
    state->changed.wait(hold, [&] { return !state->holding; });
    // Counted out before the mode is looked at, so a write that fails or throws does not stay in
    // the count.
    --state->running;
    switch (state->mode) {
      case Mode::Unavailable: return fail(std::string(platform::kClipboardUnavailable));
      case Mode::Refuses: return fail(std::string(platform::kClipboardRefused));
      case Mode::Throws: throw std::runtime_error("the clipboard job broke");
      case Mode::Accepts: break;
    }
    state->texts.push_back(text);
    state->current = text;
    // A refused write leaves the count alone; an accepted one, as the first change, returns 101.
    return ++state->change_count;
  }};
  fake.change_count = [state = state_]() -> std::optional<std::uint32_t> {
    std::scoped_lock hold(state->mutex);
    if (state->mode == Mode::Unavailable) return std::nullopt;
    return state->change_count;
  };
  fake.read_text = [state = state_]() -> std::optional<std::string> {
    std::scoped_lock hold(state->mutex);
    // Reading ignores the mode: even an unavailable clipboard gives its last text.
    return state->current;
  };
  previous_ = platform::clipboard_backend_slot().replace(std::move(fake));
}

FakeClipboard::~FakeClipboard() {
  // Comes first, since a write still held would otherwise wait on with no fake left to release it.
  release_writes();
  platform::clipboard_backend_slot().replace(std::move(previous_));
}

void FakeClipboard::set_mode(Mode mode) {
  std::scoped_lock hold(state_->mutex);
  state_->mode = mode;
}

void FakeClipboard::hold_writes() {
  std::scoped_lock hold(state_->mutex);
  state_->holding = true;
}

void FakeClipboard::release_writes() {
  std::scoped_lock hold(state_->mutex);
  state_->holding = false;
  state_->changed.notify_all();
}

void FakeClipboard::copy_from_another_application(const std::string& text) {
  std::scoped_lock hold(state_->mutex);
  state_->current = text;
  ++state_->change_count;
}

void FakeClipboard::replace_text_keeping_count(const std::string& text) {
  std::scoped_lock hold(state_->mutex);
  state_->current = text;
}

std::uint32_t FakeClipboard::change_count() const {
  std::scoped_lock hold(state_->mutex);
  return state_->change_count;
}

std::vector<std::string> FakeClipboard::texts() const {
  std::scoped_lock hold(state_->mutex);
  return state_->texts;
}

std::size_t FakeClipboard::writes_started() const {
  std::scoped_lock hold(state_->mutex);
  return state_->started;
}

std::size_t FakeClipboard::most_writes_at_once() const {
  std::scoped_lock hold(state_->mutex);
  return state_->most_running;
}

bool FakeClipboard::wait_for_writes_started(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(state_->mutex);
  // The started count does not go down, so writes that have already finished count as well.
  return state_->changed.wait_for(hold, timeout, [&] { return state_->started >= count; });
}

}  // namespace murmlet::testing
