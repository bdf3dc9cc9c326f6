/*
 * Answers the calls that web pages make into the application. A call is brought to the main thread
 * if it arrives elsewhere, then checked for the page's origin and an open window before its name
 * decides the route. Names containing a bar are shell operations, looked up in a fixed table and
 * subject to the window's grants; other names go to the application's command handler, and only
 * from a fixed set of windows. Shell operations return a JSON value or an error, which is turned
 * into text for the reply.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

#include "shell/core.h"
#include "shell/grants.h"
#include "shell/navigation.h"
#include "shell/windows.h"

namespace murmlet::shell {
namespace {

using detail::ShellCore;

// The windows whose pages may send application commands. A window with another label can still use
// the shell operations granted to it.
constexpr std::array<std::string_view, 4> kApplicationWindows = {"main", "cursor", "overlay", "permission-helper"};

// An unknown shell operation, one that is not granted and a command from the wrong window all get
// this same text, so the page cannot tell them apart.
Error not_allowed(std::string_view name, std::string_view label) {
  return Error{fmt::format("{} is not allowed in the window {}.", name, label)};
}

// A missing key and a value of another type give the same error; an empty string is accepted.
Result<std::string> text_argument(const json::Value& args, std::string_view operation, std::string_view key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return fail(fmt::format("The shell operation {} needs the text argument {}.", operation, key));
  }
  return found->get<std::string>();
}

// An event emitted without a payload carries "null", the same text as one whose payload is an
// explicit null.
std::string payload_text(const json::Value& args) {
  auto found = args.find("payload");
  if (found == args.end()) return "null";
  // A payload that came in as JSON always writes back out.
  return json::write_compact(*found).value_or("null");
}

// ---- The operations ----------------------------------------------------------------------

using Operation = Result<json::Value> (*)(const App& app, const Window& caller, std::string_view name,
                                          const json::Value& args);

// The unnamed parameters are unused but needed: each function in the table must have the Operation
// signature.
Result<json::Value> app_name(const App& app, const Window&, std::string_view, const json::Value&) {
  return app_context(app).identity.product_name;
}
Result<json::Value> app_version(const App& app, const Window&, std::string_view, const json::Value&) {
  return app_context(app).identity.version;
}
Result<json::Value> app_identifier(const App& app, const Window&, std::string_view, const json::Value&) {
  return app_context(app).identity.identifier;
}

// Ids are counted per window, so two windows may hold the same number. The page hands the returned
// id back as `eventId` to stop listening.
Result<json::Value> event_listen(const App& app, const Window& caller, std::string_view name, const json::Value& args) {
  std::string event = MURMLET_TRY(text_argument(args, name, "event"));
  MURMLET_TRY_VOID(check_event_name(event));
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  // The record is looked up by id under the lock and used only while the lock is held; a window
  // without a record gives an error instead of an id.
  detail::WindowRecord* record = detail::find_record(core, caller.id);
  if (record == nullptr) return std::unexpected(detail::window_not_open(caller.label));
  std::uint64_t id = record->next_page_listener_id++;
  record->page_listeners[event].insert(id);
  return id;
}

// Well-formed arguments always succeed: a closed window, an event nobody listens to or an id
// already removed changes nothing and still answers null.
Result<json::Value> event_unlisten(const App& app, const Window& caller, std::string_view name,
                                   const json::Value& args) {
  std::string event = MURMLET_TRY(text_argument(args, name, "event"));
  auto id = args.find("eventId");
  // A negative number or a number sent as text is refused here, before the conversion to an
  // unsigned 64-bit id below.
  if (id == args.end() || !id->is_number_unsigned()) {
    return fail(fmt::format("The shell operation {} needs the number argument eventId.", name));
  }
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  if (detail::WindowRecord* record = detail::find_record(core, caller.id)) {
    auto listening = record->page_listeners.find(event);
    if (listening != record->page_listeners.end()) listening->second.erase(id->get<std::uint64_t>());
  }
  return nullptr;
}

Result<json::Value> event_emit(const App& app, const Window&, std::string_view name, const json::Value& args) {
  std::string event = MURMLET_TRY(text_argument(args, name, "event"));
  MURMLET_TRY_VOID(emit_event(event_sink(app), event, payload_text(args)));
  return nullptr;
}

Result<json::Value> event_emit_to(const App& app, const Window&, std::string_view name, const json::Value& args) {
  std::string target = MURMLET_TRY(text_argument(args, name, "target"));
  std::string event = MURMLET_TRY(text_argument(args, name, "event"));
  MURMLET_TRY_VOID(emit_event_to(event_sink(app), target, event, payload_text(args)));
  return nullptr;
}

// Makes one table function per `Read`, a captureless lambda given as a template argument. It reads
// the state of the calling window only; no argument can name another one.
template <auto Read>
Result<json::Value> window_query(const App&, const Window& caller, std::string_view, const json::Value&) {
  WindowState state = MURMLET_TRY(window_state(caller));
  return Read(state);
}

// The page receives x and y alone, without being told which kind of position the variant held.
json::Value position_value(const WindowPosition& position) {
  return std::visit([](const auto& at) { return json::Value{{"x", at.x}, {"y", at.y}}; }, position);
}

// `Act` is fixed at compile time and, like the queries, applies to the calling window only.
// Success answers null.
template <Result<void> (*Act)(const Window&)>
Result<json::Value> window_action(const App&, const Window& caller, std::string_view, const json::Value&) {
  MURMLET_TRY_VOID(Act(caller));
  return nullptr;
}

// Two conditions apply beyond the grant: the dialog service must be registered, and the backend
// must have a display.
Result<json::Value> file_dialog(const App& app, const Window& caller, std::string_view name, const json::Value& args) {
  const auto& services = registered_services(app);
  if (std::ranges::none_of(services,
                           [](const ShellService& s) { return std::holds_alternative<NativeDialogsService>(s); })) {
    return fail("The dialog service is not registered.");
  }
  // The table sends just two names here, so whatever is not "dialog|save" is an open dialog; a
  // third name would need its own case.
  const auto kind = name == "dialog|save" ? detail::FileDialogKind::Save : detail::FileDialogKind::Open;
  return std::visit(
      detail::Overloaded{
          [](detail::HeadlessLoop&) -> Result<json::Value> { return fail("File dialogs need a display."); },
          [&](detail::GtkLoop& loop) { return detail::gtk_file_dialog(loop, caller.id, kind, args); },
      },
      detail::core_of(app).backend);
}

struct OperationEntry {
  std::string_view name;
  Operation run;
};

// Adding an operation takes an entry here, a larger count and a grant for the windows that call
// it. Too many entries do not compile, but too few leave one with an empty name and a null
// function.
const std::array<OperationEntry, 20> kOperationTable = {{
    {"app|name", app_name},
    {"app|version", app_version},
    {"app|identifier", app_identifier},
    {"event|listen", event_listen},
    {"event|unlisten", event_unlisten},
    {"event|emit", event_emit},
    {"event|emit_to", event_emit_to},
    {"window|is_maximized", window_query<[](const WindowState& s) { return json::Value(s.maximized); }>},
    {"window|is_minimized", window_query<[](const WindowState& s) { return json::Value(s.minimized); }>},
    {"window|is_visible", window_query<[](const WindowState& s) { return json::Value(s.visible); }>},
    {"window|is_focused", window_query<[](const WindowState& s) { return json::Value(s.focused); }>},
    {"window|title", window_query<[](const WindowState& s) { return json::Value(s.title); }>},
    {"window|inner_size", window_query<[](const WindowState& s) {
       return json::Value{{"width", s.inner_size.width}, {"height", s.inner_size.height}};
     }>},
    {"window|outer_position", window_query<[](const WindowState& s) { return position_value(s.position); }>},
    {"window|close", window_action<close_window>},
    {"window|minimize", window_action<minimize_window>},
    {"window|toggle_maximize", window_action<toggle_maximize_window>},
    {"window|start_dragging", window_action<start_window_drag>},
    {"dialog|open", file_dialog},
    {"dialog|save", file_dialog},
}};

// The pointer refers to the constant table, so it stays valid for the whole run; null means that
// no name matches exactly.
const OperationEntry* find_operation(std::string_view name) {
  auto found = std::ranges::find(kOperationTable, name, &OperationEntry::name);
  return found == kOperationTable.end() ? nullptr : &*found;
}

// Errors pass through unchanged and values become JSON text: the product name Murmlet is sent with
// its quotation marks, and an action's nullptr as null.
Result<std::string> as_text(Result<json::Value> value) {
  if (!value) return std::unexpected(value.error());
  auto text = json::write_compact(*value);
  if (!text) return fail("The answer could not be written as JSON.");
  return std::move(*text);
}

// On the main thread.
void answer_page_call(const App& app, PageCall call, CallReply reply) {
  // Nothing of the application is open to pages of another origin, even inside its windows.
  if (!is_app_page_url(call.page_url)) {
    reply(fail(fmt::format("{} is not allowed from a page outside the application.", call.name)));
    return;
  }
  // A queued call may reach the main thread after its window has closed, so the label is resolved
  // only now.
  std::optional<Window> caller = find_window(app, call.window_label);
  if (!caller) {
    reply(std::unexpected(detail::window_not_open(call.window_label)));
    return;
  }

  // The bar alone chooses the route: a name that has one never reaches the command handler, even
  // when the table lacks it.
  if (is_shell_operation_name(call.name)) {
    const OperationEntry* operation = find_operation(call.name);
    // The null test comes first, and both tests precede `run`, since the operations do not check
    // grants themselves.
    if (operation == nullptr || !is_operation_granted(app_context(app).grants, call.name, call.window_label)) {
      reply(std::unexpected(not_allowed(call.name, call.window_label)));
      return;
    }
    reply(as_text(operation->run(app, *caller, call.name, call.args)));
    return;
  }

  if (!is_application_window_label(call.window_label)) {
    reply(std::unexpected(not_allowed(call.name, call.window_label)));
    return;
  }
  ShellCore& core = detail::core_of(app);
  CommandCall command{call.window_label, call.name, std::move(call.args)};
  // After Handled, answering is the handler's duty. With any other outcome the reply is used
  // below, so the handler must not have called or consumed it.
  if (core.command_handler && core.command_handler(app, command, reply) == CommandHandling::Handled) return;
  reply(fail(fmt::format("Command {} not found", command.command)));
}

}  // namespace

bool is_shell_operation_name(std::string_view name) { return name.find('|') != std::string_view::npos; }

// Tells only that the table has the operation, not that a window may call it.
bool is_known_shell_operation(std::string_view operation) { return find_operation(operation) != nullptr; }

bool is_application_window_label(std::string_view label) {
  return std::ranges::find(kApplicationWindows, label) != kApplicationWindows.end();
}

// On the main thread the call is dispatched before this returns; from another thread it is only
// queued, and the reply is then called later on the main thread.
void handle_page_call(const App& app, PageCall call, CallReply reply) {
  if (is_main_thread(app)) {
    answer_page_call(app, std::move(call), std::move(reply));
    return;
  }
  // The reply is shared so that it is still there to report a run that has ended.
  auto shared_reply = std::make_shared<CallReply>(std::move(reply));
  // The job is mutable because it moves the call and the reply out of its captures, which is sound
  // as it runs at most once.
  auto queued = run_on_main(app, [app, call = std::move(call), shared_reply]() mutable {
    answer_page_call(app, std::move(call), std::move(*shared_reply));
  });
  if (!queued) (*shared_reply)(std::unexpected(queued.error()));
}

}  // namespace murmlet::shell
