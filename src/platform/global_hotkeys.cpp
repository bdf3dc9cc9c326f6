#include "platform/global_hotkeys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "base/threads.h"

namespace murmlet::platform {

namespace {

// The grab, when taken, belongs to one connection and one thread that reads its key events.
struct X11Grab {
  Display* display = nullptr;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;

  // Whoever drops the grab, a release or the static holder when the process ends, stops its
  // reader (a joinable thread would end the process) and closes its connection, which frees
  // what Xlib holds for it and gives up the grabs with it.
  ~X11Grab() {
    if (reader.joinable()) {
      char wake = 1;
      (void)!::write(wake_write, &wake, 1);
      reader.join();
    }
    if (display != nullptr) XCloseDisplay(display);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
};

struct X11State {
  std::mutex mutex;
  std::unique_ptr<X11Grab> grab;
};

X11State& x11_state() {
  static X11State state;
  return state;
}

std::atomic<bool> grab_refused{false};

// The X library reports a refused grab (another client holds the chord) as an asynchronous
// error; XSync right after the grab brings it here.
int note_grab_error(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) grab_refused.store(true);
  return 0;
}

unsigned int x11_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kHotkeyShift) mask |= ShiftMask;
  if (modifiers & kHotkeyControl) mask |= ControlMask;
  if (modifiers & kHotkeyAlt) mask |= Mod1Mask;
  if (modifiers & kHotkeySuper) mask |= Mod4Mask;
  return mask;
}

// Num Lock and Caps Lock count as modifiers to the X server: the chord is grabbed with each of
// their combinations so it works whichever lock is on.
constexpr unsigned int kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

void ungrab_all(X11Grab& grab) {
  Window root = DefaultRootWindow(grab.display);
  for (unsigned int lock : kLockMasks) XUngrabKey(grab.display, grab.keycode, grab.modifiers | lock, root);
  XSync(grab.display, False);
}

void read_key_events(X11Grab* grab, HotkeyHandler handler) {
  pollfd watched[2] = {{ConnectionNumber(grab->display), POLLIN, 0}, {grab->wake_read, POLLIN, 0}};
  // With detectable auto-repeat a held key repeats as presses alone: only the first of them is
  // the user's.
  bool held = false;
  for (;;) {
    while (XPending(grab->display) > 0) {
      XEvent event;
      XNextEvent(grab->display, &event);
      if (event.type == KeyPress && !held) {
        held = true;
        handler(HotkeyAction::Pressed);
      }
      if (event.type == KeyRelease) {
        held = false;
        handler(HotkeyAction::Released);
      }
    }
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
  }
}

// Ungrabs at once, so the chord is free before the connection goes with the grab.
void stop_grab(std::unique_ptr<X11Grab> grab) {
  if (!grab) return;
  if (grab->reader.joinable()) {
    char wake = 1;
    (void)!::write(grab->wake_write, &wake, 1);
    grab->reader.join();
  }
  ungrab_all(*grab);
}

Result<void> x11_grab(const HotkeyChord& chord, const std::string&, HotkeyHandler handler) {
  // The grab's connection is used from the caller's thread and from the reader's.
  static const bool threads_ready = XInitThreads() != 0;
  (void)threads_ready;
  std::scoped_lock hold(x11_state().mutex);
  stop_grab(std::move(x11_state().grab));
  auto grab = std::make_unique<X11Grab>();
  grab->display = XOpenDisplay(nullptr);
  if (grab->display == nullptr) return fail("no display is available.");
  KeySym keysym = XStringToKeysym(chord.key.c_str());
  grab->keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(grab->display, keysym);
  // The grab goes with its connection, which the grab's owner closes.
  if (grab->keycode == 0) return fail("this keyboard has no such key.");
  // Without this the server repeats a held key as release and press pairs, and a held shortcut
  // in hold mode would stop and start again; detectable, a held key is one press and one release.
  Bool repeat_detectable = False;
  XkbSetDetectableAutoRepeat(grab->display, True, &repeat_detectable);
  grab->modifiers = x11_modifiers(chord.modifiers);
  Window root = DefaultRootWindow(grab->display);
  XSync(grab->display, False);
  grab_refused.store(false);
  auto previous = XSetErrorHandler(note_grab_error);
  for (unsigned int lock : kLockMasks) {
    XGrabKey(grab->display, grab->keycode, grab->modifiers | lock, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(grab->display, False);
  XSetErrorHandler(previous);
  if (grab_refused.load()) {
    ungrab_all(*grab);
    return fail("another application already grabbed this key combination (BadAccess).");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ungrab_all(*grab);
    return fail("the shortcut listener could not start.");
  }
  grab->wake_read = wake[0];
  grab->wake_write = wake[1];
  X11Grab* raw = grab.get();
  auto reader = spawn_named_thread("global-hotkeys",
                                   [raw, handler = std::move(handler)]() mutable { read_key_events(raw, handler); });
  if (!reader) {
    stop_grab(std::move(grab));
    return fail("the shortcut listener could not start.");
  }
  grab->reader = std::move(*reader);
  x11_state().grab = std::move(grab);
  return ok();
}

void x11_release() {
  std::scoped_lock hold(x11_state().mutex);
  stop_grab(std::move(x11_state().grab));
}

bool x11_available() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace

HotkeyBackend x11_hotkey_backend() { return HotkeyBackend{x11_available, x11_grab, x11_release}; }

ProcessSlot<HotkeyBackend>& hotkey_backend_slot() {
  static ProcessSlot<HotkeyBackend> slot{x11_hotkey_backend()};
  return slot;
}

bool is_known_key_name(const std::string& key) { return XStringToKeysym(key.c_str()) != NoSymbol; }

}  // namespace murmlet::platform
