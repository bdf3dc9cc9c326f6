/*
 * Routes the program's keyboard input through closures over one mutex-guarded state that a test
 * sets and reads. The constructor fills that state before it replaces the global slot, the setters
 * change what later calls answer, and sent() copies out the recorded events. The closures hold the
 * state weakly, so once the object is gone they answer nothing, or false for a post.
 */
#include "support/fake_keyboard.h"

namespace murmlet::testing {

FakeKeyboard::FakeKeyboard() {
  put_v_on(kFakeVKey);
  state->control = kFakeControlKey;
  std::weak_ptr<FakeKeyboardState> weak = state;
  platform::keyboard_input_slot().replace(platform::KeyboardInput{
      .key_map = [weak]() -> std::optional<platform::KeyMap> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        return alive->map;
      },
      .any_v_key_code = [weak]() -> std::optional<std::uint16_t> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        return alive->any_v;
      },
      .paste_modifier_key_code = [weak]() -> std::optional<std::uint16_t> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        std::scoped_lock hold(alive->mutex);
        return alive->control;
      },
      .post_key_events =
          [weak](const std::vector<platform::KeyEvent>& events) {
            auto alive = weak.lock();
            if (!alive) return false;
            std::scoped_lock hold(alive->mutex);
            // A refusal returns before the insert, so sent() shows none of the refused events.
            if (alive->refuses) return false;
            alive->sent.insert(alive->sent.end(), events.begin(), events.end());
            return true;
          },
  });
}

// Puts the X11 input in the slot, whatever the slot held before the constructor ran.
FakeKeyboard::~FakeKeyboard() { platform::keyboard_input_slot().replace(platform::x11_keyboard_input()); }

void FakeKeyboard::put_v_on(std::uint16_t code) {
  platform::KeyMap map;
  map.min_code = 8;
  map.base_keysyms.assign(248, 0);
  // Index 0 stands for code 8 and index 247 for code 255, so `code` must lie in 8 to 255. Code 55
  // lands at index 47.
  map.base_keysyms[code - 8] = platform::kKeysymLowerV;
  std::scoped_lock hold(state->mutex);
  state->map = std::move(map);
  state->any_v = code;
}

void FakeKeyboard::set_map(std::optional<platform::KeyMap> map) {
  std::scoped_lock hold(state->mutex);
  // Leaves any_v as it was, unlike put_v_on, so a test can make the two answers differ.
  state->map = std::move(map);
}

void FakeKeyboard::set_control(std::optional<std::uint16_t> code) {
  std::scoped_lock hold(state->mutex);
  state->control = code;
}

void FakeKeyboard::set_refuses(bool refuses) {
  std::scoped_lock hold(state->mutex);
  state->refuses = refuses;
}

std::vector<platform::KeyEvent> FakeKeyboard::sent() const {
  std::scoped_lock hold(state->mutex);
  return state->sent;
}

std::vector<platform::KeyEvent> paste_chord(std::uint16_t v_code, std::uint16_t control) {
  return {{control, true}, {v_code, true}, {v_code, false}, {control, false}};
}

}  // namespace murmlet::testing
