#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/text_utf8.h"
#include "base/threads.h"

namespace murmlet::platform {

namespace {

// Counted across restarts of the owner, so that a count handed out once is never handed out
// again for another content.
std::atomic<std::uint32_t> change_count{0};

struct WriteRequest {
  std::string text;
  std::promise<Result<std::uint32_t>> answer;
};

// Everything the thread "clipboard" owns. Only that thread makes X calls on `display`; writers
// reach it through the request queue and the wake pipe.
struct X11Owner {
  // Held by a writer for its whole write and by stop, so that starting, stopping and writing
  // never overlap.
  std::mutex lifecycle;
  std::thread thread;
  int wake_read = -1;
  int wake_write = -1;

  std::mutex queue_mutex;  // guards the three members below
  std::deque<WriteRequest> requests;
  bool accepting = false;  // the thread runs and takes requests
  bool stopping = false;

  // The thread's own; nobody else touches them while it runs.
  Display* display = nullptr;
  Window window = None;
  Atom clipboard = None;
  Atom targets = None;
  Atom utf8_string = None;
  Atom text_atom = None;
  Atom stamp = None;
  std::size_t max_property_bytes = 0;
  std::string text;
  bool owning = false;
  Time owned_since = CurrentTime;
  std::atomic<bool> lost{false};

  ~X11Owner();
};

X11Owner& x11_owner() {
  static X11Owner owner;
  return owner;
}

std::atomic<Display*> owner_display{nullptr};
std::once_flag error_handler_once;
XErrorHandler previous_error_handler = nullptr;

// A client may ask for the text and destroy its window before we answer; the BadWindow that
// follows is expected on our connection and dropped. Errors of other connections go to whoever
// handled them before.
int drop_owner_errors(Display* display, XErrorEvent* error) {
  if (display == owner_display.load()) return 0;
  if (previous_error_handler != nullptr) return previous_error_handler(display, error);
  return 0;
}

XIOErrorHandler previous_io_error_handler = nullptr;

// The X server went away. Xlib's own handler ends the process; for our connection only the
// clipboard ends (note_connection_lost, called next), other connections keep their handler.
int survive_own_connection_loss(Display* display) {
  if (display == owner_display.load()) return 0;
  if (previous_io_error_handler == nullptr) return 0;
  // The previous handler ends the process with exit(). When the server goes, every connection's
  // thread gets here at once, and exit() run by two threads frees the exit handlers twice: the
  // first thread ends the process, any other waits here until it has.
  static std::mutex ending;
  ending.lock();
  return previous_io_error_handler(display);
}

void note_connection_lost(Display*, void* owner) { static_cast<X11Owner*>(owner)->lost.store(true); }

void wake(const X11Owner& owner) {
  char byte = 1;
  (void)!::write(owner.wake_write, &byte, 1);
}

void drain_wake_pipe(const X11Owner& owner) {
  char bytes[64];
  while (::read(owner.wake_read, bytes, sizeof bytes) > 0) {}
}

// ICCCM's STRING is Latin-1: characters outside it become "?".
std::string latin1_form(std::string_view utf8) {
  std::string out;
  for (char32_t c : code_points(utf8)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

bool open_connection(X11Owner& owner) {
  std::call_once(error_handler_once, [] {
    previous_error_handler = XSetErrorHandler(drop_owner_errors);
    previous_io_error_handler = XSetIOErrorHandler(survive_own_connection_loss);
  });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XSetIOErrorExitHandler(display, note_connection_lost, &owner);
  owner.display = display;
  owner_display.store(display);
  owner.lost.store(false);
  owner.window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, owner.window, PropertyChangeMask);
  owner.clipboard = XInternAtom(display, "CLIPBOARD", False);
  owner.targets = XInternAtom(display, "TARGETS", False);
  owner.utf8_string = XInternAtom(display, "UTF8_STRING", False);
  owner.text_atom = XInternAtom(display, "TEXT", False);
  owner.stamp = XInternAtom(display, "MURMLET_CLIPBOARD_TIME", False);
  // A property travels in one ChangeProperty request, whose fixed part is 24 bytes.
  long units = XExtendedMaxRequestSize(display);
  if (units == 0) units = XMaxRequestSize(display);
  owner.max_property_bytes = static_cast<std::size_t>(units) * 4 - 24;
  owner.text.clear();
  owner.owning = false;
  XFlush(display);
  return true;
}

void close_connection(X11Owner& owner) {
  owner_display.store(nullptr);
  // A dead connection gets no more requests, but it is closed all the same to free what Xlib
  // holds for it: once Xlib has marked the connection broken it sends and waits for nothing, so
  // the close cannot report the loss again.
  if (!owner.lost.load()) {
    if (owner.owning) XSetSelectionOwner(owner.display, owner.clipboard, None, owner.owned_since);
    XDestroyWindow(owner.display, owner.window);
  }
  XCloseDisplay(owner.display);
  owner.display = nullptr;
  owner.window = None;
  owner.owning = false;
  owner.text.clear();
}

// A server time for taking the selection (ICCCM asks for one instead of CurrentTime): the
// timestamp of the change notice of an empty append to a property of our window. None when the
// server does not answer or the connection is lost.
std::optional<Time> server_time(X11Owner& owner) {
  XChangeProperty(owner.display, owner.window, owner.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XFlush(owner.display);
  XEvent event;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!XCheckWindowEvent(owner.display, owner.window, PropertyChangeMask, &event)) {
    if (owner.lost.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd readable{ConnectionNumber(owner.display), POLLIN, 0};
    (void)::poll(&readable, 1, 100);
  }
  return event.xproperty.time;
}

Result<std::uint32_t> take_selection(X11Owner& owner, std::string text) {
  if (owner.lost.load()) return fail(std::string(kClipboardUnavailable));
  if (text.size() > owner.max_property_bytes) return fail(std::string(kClipboardTextTooLarge));
  std::optional<Time> stamp = server_time(owner);
  if (!stamp) return fail(std::string(kClipboardUnavailable));
  Time time = *stamp;
  XSetSelectionOwner(owner.display, owner.clipboard, owner.window, time);
  if (owner.lost.load()) return fail(std::string(kClipboardUnavailable));
  if (XGetSelectionOwner(owner.display, owner.clipboard) != owner.window) {
    owner.owning = false;
    return fail(std::string(kClipboardRefused));
  }
  owner.text = std::move(text);
  owner.owning = true;
  owner.owned_since = time;
  return change_count.fetch_add(1) + 1;
}

void answer_selection_request(X11Owner& owner, const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients of the old convention name no property; the target then serves as one.
  Atom property = request.property == None ? request.target : request.property;
  bool ours = owner.owning && request.selection == owner.clipboard &&
              (request.time == CurrentTime || request.time >= owner.owned_since);
  if (ours) {
    if (request.target == owner.targets) {
      Atom offered[] = {owner.targets, owner.utf8_string, XA_STRING, owner.text_atom};
      XChangeProperty(owner.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
      reply.property = property;
    } else if (request.target == owner.utf8_string || request.target == owner.text_atom) {
      // For TEXT the owner picks the encoding: UTF-8.
      XChangeProperty(owner.display, request.requestor, property, owner.utf8_string, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owner.text.data()), static_cast<int>(owner.text.size()));
      reply.property = property;
    } else if (request.target == XA_STRING) {
      std::string latin1 = latin1_form(owner.text);
      XChangeProperty(owner.display, request.requestor, property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
      reply.property = property;
    }
  }
  XSendEvent(owner.display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void handle_event(X11Owner& owner, XEvent& event) {
  if (event.type == SelectionRequest) {
    answer_selection_request(owner, event.xselectionrequest);
  } else if (event.type == SelectionClear) {
    const XSelectionClearEvent& clear = event.xselectionclear;
    // A notice older than our latest taking of the selection belongs to an earlier round. The
    // server's clock counts milliseconds, so a notice of another client's taking can carry the
    // same time as our taking back; the server's own answer tells the two apart.
    if (clear.selection == owner.clipboard && owner.owning && clear.time >= owner.owned_since &&
        XGetSelectionOwner(owner.display, owner.clipboard) != owner.window) {
      owner.owning = false;
      change_count.fetch_add(1);
    }
  }
}

void answer_requests(X11Owner& owner, std::deque<WriteRequest>& batch) {
  for (WriteRequest& request : batch) request.answer.set_value(take_selection(owner, std::move(request.text)));
  batch.clear();
}

void serve_clipboard(X11Owner* owner) {
  pollfd watched[2] = {{ConnectionNumber(owner->display), POLLIN, 0}, {owner->wake_read, POLLIN, 0}};
  for (;;) {
    std::deque<WriteRequest> batch;
    bool stop = false;
    {
      std::scoped_lock hold(owner->queue_mutex);
      batch.swap(owner->requests);
      stop = owner->stopping;
    }
    answer_requests(*owner, batch);
    while (!stop && !owner->lost.load() && XPending(owner->display) > 0) {
      XEvent event;
      XNextEvent(owner->display, &event);
      handle_event(*owner, event);
    }
    if (stop || owner->lost.load()) break;
    XFlush(owner->display);
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents != 0) drain_wake_pipe(*owner);
  }
  std::deque<WriteRequest> left;
  {
    std::scoped_lock hold(owner->queue_mutex);
    owner->accepting = false;
    left.swap(owner->requests);
  }
  for (WriteRequest& request : left) request.answer.set_value(fail(std::string(kClipboardUnavailable)));
  close_connection(*owner);
}

void stop_locked(X11Owner& owner) {
  if (!owner.thread.joinable()) return;
  // The process ending on the clipboard thread itself (some library calling exit there): it
  // cannot wait for itself (the rule in base/threads.h).
  if (owner.thread.get_id() == std::this_thread::get_id()) {
    owner.thread.detach();
    return;
  }
  {
    std::scoped_lock hold(owner.queue_mutex);
    owner.stopping = true;
  }
  wake(owner);
  owner.thread.join();
  owner.stopping = false;
}

Result<void> start_locked(X11Owner& owner) {
  // A thread that ended because its connection was lost is joined before a new one starts.
  if (owner.thread.joinable()) owner.thread.join();
  if (owner.wake_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string(kClipboardUnavailable));
    owner.wake_read = fds[0];
    owner.wake_write = fds[1];
  }
  drain_wake_pipe(owner);
  if (!open_connection(owner)) return fail(std::string(kClipboardUnavailable));
  {
    std::scoped_lock hold(owner.queue_mutex);
    owner.accepting = true;
    owner.stopping = false;
  }
  // The connection was opened here; from now on only the thread uses it.
  auto thread = spawn_named_thread("clipboard", [raw = &owner] { serve_clipboard(raw); });
  if (!thread) {
    {
      std::scoped_lock hold(owner.queue_mutex);
      owner.accepting = false;
    }
    close_connection(owner);
    return fail(std::string(kClipboardUnavailable));
  }
  owner.thread = std::move(*thread);
  return ok();
}

bool accepting(X11Owner& owner) {
  std::scoped_lock hold(owner.queue_mutex);
  return owner.accepting;
}

X11Owner::~X11Owner() {
  std::scoped_lock hold(lifecycle);
  stop_locked(*this);
  if (wake_read >= 0) ::close(wake_read);
  if (wake_write >= 0) ::close(wake_write);
}

Result<std::uint32_t> x11_write_text(const std::string& text) {
  X11Owner& owner = x11_owner();
  std::scoped_lock hold(owner.lifecycle);
  if (!accepting(owner)) {
    if (auto started = start_locked(owner); !started) return std::unexpected(started.error());
  }
  std::future<Result<std::uint32_t>> answer;
  {
    std::scoped_lock queue(owner.queue_mutex);
    if (!owner.accepting) return fail(std::string(kClipboardUnavailable));
    WriteRequest request{text, {}};
    answer = request.answer.get_future();
    owner.requests.push_back(std::move(request));
  }
  wake(owner);
  return answer.get();
}

// The count is ours to give only while the owner runs: without its connection nobody notes a
// taking of the selection, and the clipboard counts as unavailable.
std::optional<std::uint32_t> x11_change_count() {
  X11Owner& owner = x11_owner();
  if (!accepting(owner) || owner.lost.load()) return std::nullopt;
  return change_count.load();
}

// Asks for the selection as UTF8_STRING on a connection of its own, as any other client would,
// so that the answer is what a paste into another application would get: our owner thread
// answers while we hold the selection, another client once it has taken it.
std::optional<std::string> x11_read_text() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::string> text;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "MURMLET_CLIPBOARD_READ", False);
  Atom incr = XInternAtom(display, "INCR", False);
  XConvertSelection(display, clipboard, utf8_string, property, window, CurrentTime);
  XFlush(display);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  XEvent event;
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
      answered = true;
      break;
    }
    pollfd readable{ConnectionNumber(display), POLLIN, 0};
    (void)::poll(&readable, 1, 10);
  }
  if (answered && event.xselection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // Our owner never answers in pieces; a text sent incrementally (INCR) counts as none.
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                           &left, &data) == Success) {
      if (data != nullptr && format == 8 && type != incr) text.emplace(reinterpret_cast<const char*>(data), items);
      if (data != nullptr) XFree(data);
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

}  // namespace

ClipboardBackend x11_clipboard_backend() {
  return ClipboardBackend{.write_text = x11_write_text, .change_count = x11_change_count, .read_text = x11_read_text};
}

ProcessSlot<ClipboardBackend>& clipboard_backend_slot() {
  static ProcessSlot<ClipboardBackend> slot{x11_clipboard_backend()};
  return slot;
}

Result<std::uint32_t> write_general_pasteboard(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kClipboardNulText));
  if (!is_valid_utf8(text)) return fail(std::string(kClipboardTextUnprepared));
  ClipboardBackend backend = clipboard_backend_slot().get();
  if (!backend.write_text) return fail(std::string(kClipboardUnavailable));
  return backend.write_text(std::string(text));
}

std::optional<std::uint32_t> pasteboard_change_count_now() {
  ClipboardBackend backend = clipboard_backend_slot().get();
  if (!backend.change_count) return std::nullopt;
  return backend.change_count();
}

std::optional<std::string> read_general_pasteboard() {
  ClipboardBackend backend = clipboard_backend_slot().get();
  if (!backend.read_text) return std::nullopt;
  return backend.read_text();
}

void stop_clipboard_owner() {
  X11Owner& owner = x11_owner();
  std::scoped_lock hold(owner.lifecycle);
  stop_locked(owner);
}

}  // namespace murmlet::platform
