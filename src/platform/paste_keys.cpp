/*
 * Finds the key code that types V and sends the paste chord, going through a replaceable table of
 * four functions whose default entries talk to the X server. A caller gets a code from
 * find_v_key_code, or from fallback_v_key_code when that has none, and passes it to
 * post_paste_chord. Each X11 function leaves its result empty or false until the display callback
 * fills it in, so a callback that returns early or is not run reads as failure.
 */
#include "platform/paste_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11_connection.h"

namespace murmlet::platform {

namespace {

// A fresh copy of the server's map on every call: the connection's cached one is renewed only
// when its mapping notices are read, and a changed layout must be seen at once.
template <class Body>
void with_fresh_xkb_map(Display* display, Body body) {
  // The body is skipped when no map comes back, and the map is freed right after it, so the body
  // must copy out what it needs.
  XkbDescPtr desc = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
  if (desc == nullptr) return;
  body(desc);
  XkbFreeKeyboard(desc, 0, True);
}

std::optional<KeyMap> x11_key_map() {
  std::optional<KeyMap> map;
  with_x11_display([&](Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
    with_fresh_xkb_map(display, [&](XkbDescPtr desc) {
      KeyMap found;
      found.min_code = desc->min_key_code;
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
        int groups = XkbKeyNumGroups(desc, code);
        KeySym keysym = NoSymbol;
        // The wrap keeps the group index in range: with the third group current (2), a key with
        // two groups uses 2 % 2 = 0, its first.
        if (groups > 0) {
          // A key with fewer groups than the current one wraps, as the server does by default.
          int group = state.group % groups;
          if (XkbKeyGroupWidth(desc, code, group) > 0) keysym = XkbKeySymEntry(desc, code, 0, group);
        }
        // Keys without a keysym are stored too, since an entry's index plus min_code is its key
        // code.
        found.base_keysyms.push_back(static_cast<std::uint32_t>(keysym));
      }
      map = std::move(found);
    });
  });
  return map;
}

std::optional<std::uint16_t> first_code_with_keysym(KeySym wanted) {
  std::optional<std::uint16_t> code_found;
  with_x11_display([&](Display* display) {
    with_fresh_xkb_map(display, [&](XkbDescPtr desc) {
      for (int code = desc->min_key_code; code <= desc->max_key_code && !code_found; ++code) {
        // This count spans all levels of all groups, so the flat scan also finds a V outside the
        // current group.
        int width = XkbKeyNumSyms(desc, code);
        KeySym* syms = XkbKeySymsPtr(desc, code);
        for (int i = 0; i < width; ++i) {
          if (syms[i] == wanted) {
            code_found = static_cast<std::uint16_t>(code);
            break;
          }
        }
      }
    });
  });
  return code_found;
}

bool x11_post_key_events(const std::vector<KeyEvent>& events) {
  bool sent = false;
  with_x11_display([&](Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return;
    sent = true;
    for (const KeyEvent& event : events) {
      // A failed event does not stop the loop, so later key releases are still attempted.
      if (XTestFakeKeyEvent(display, event.key_code, event.down ? True : False, CurrentTime) == 0) sent = false;
    }
    // The fake events may still sit in Xlib's buffer; XSync sends them and waits until the server
    // has handled them.
    XSync(display, False);
  });
  return sent;
}

}  // namespace

KeyboardInput x11_keyboard_input() {
  return KeyboardInput{
      .key_map = x11_key_map,
      .any_v_key_code = [] { return first_code_with_keysym(XK_v); },
      .paste_modifier_key_code = [] { return first_code_with_keysym(XK_Control_L); },
      .post_key_events = x11_post_key_events,
  };
}

ProcessSlot<KeyboardInput>& keyboard_input_slot() {
  static ProcessSlot<KeyboardInput> slot{x11_keyboard_input()};
  return slot;
}

std::optional<std::uint16_t> first_key_code_typing_v(const KeyMap& map) {
  for (std::size_t i = 0; i < map.base_keysyms.size(); ++i) {
    std::uint32_t keysym = map.base_keysyms[i];
    // With min_code 8, a match at index 47 gives key code 55.
    if (keysym == kKeysymLowerV || keysym == 0x56 /* XK_V */) return static_cast<std::uint16_t>(map.min_code + i);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> find_v_key_code() {
  KeyboardInput input = keyboard_input_slot().get();
  if (!input.key_map) return std::nullopt;
  std::optional<KeyMap> map = input.key_map();
  if (!map) return std::nullopt;
  return first_key_code_typing_v(*map);
}

std::optional<std::uint16_t> fallback_v_key_code() {
  KeyboardInput input = keyboard_input_slot().get();
  if (!input.any_v_key_code) return std::nullopt;
  return input.any_v_key_code();
}

bool post_paste_chord(std::uint16_t v_key_code) {
  KeyboardInput input = keyboard_input_slot().get();
  // Both functions are checked before use because calling an empty std::function throws.
  if (!input.paste_modifier_key_code || !input.post_key_events || v_key_code == 0) return false;
  std::optional<std::uint16_t> modifier = input.paste_modifier_key_code();
  if (!modifier) return false;
  return input.post_key_events({{*modifier, true}, {v_key_code, true}, {v_key_code, false}, {*modifier, false}});
}

}  // namespace murmlet::platform
