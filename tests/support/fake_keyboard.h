#pragma once
// A keyboard of the test's own for the life of the object: a key-map table the test can change
// and a recorder of every key event sent. The real table goes back when it goes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/paste_keys.h"

namespace murmlet::testing {

// Key codes of the fake map: Control_L on 37 and "v" on 55, as on a usual US map.
inline constexpr std::uint16_t kFakeControlKey = 37;
inline constexpr std::uint16_t kFakeVKey = 55;

struct FakeKeyboardState {
  std::mutex mutex;
  std::optional<platform::KeyMap> map;
  std::optional<std::uint16_t> any_v;
  std::optional<std::uint16_t> control;
  std::vector<platform::KeyEvent> sent;
  bool refuses = false;
};

struct FakeKeyboard {
  std::shared_ptr<FakeKeyboardState> state = std::make_shared<FakeKeyboardState>();

  FakeKeyboard();
  ~FakeKeyboard();
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  // Puts "v" on `code` (and nothing else that types it) in the current group.
  void put_v_on(std::uint16_t code);
  void set_map(std::optional<platform::KeyMap> map);
  void set_control(std::optional<std::uint16_t> code);
  void set_refuses(bool refuses);
  std::vector<platform::KeyEvent> sent() const;
};

// The four events of a paste with V on `v_code`.
std::vector<platform::KeyEvent> paste_chord(std::uint16_t v_code, std::uint16_t control = kFakeControlKey);

}  // namespace murmlet::testing
