/*
 * Keeps the status-bar items and the one open popup menu as records in the core, and brings the
 * backend in line with them. The operations share a pattern: change or copy a record under the
 * core's mutex, let go of the mutex, then call the backend or a handler. Nearly all of this runs
 * on the main thread; a tooltip change writes its record on the calling thread, and the read
 * functions return copies from wherever they are called. The inject functions check an event
 * against the records before they run the handler stored with them.
 */
#include "shell/tray.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "platform/png_image.h"
#include "shell/core.h"

namespace murmlet::shell {
namespace detail {

// The headless backend has nothing to draw, so the record in the core is the whole result and
// applying it succeeds.
Result<void> apply_native_tray_item(ShellCore& core, const App&, const TrayItemRecord& item) {
  return std::visit(Overloaded{
                        [](HeadlessLoop&) -> Result<void> { return ok(); },
                        [&](GtkLoop& loop) { return gtk_apply_tray_item(loop, item); },
                    },
                    core.backend);
}

void remove_native_tray_item(ShellCore& core, std::string_view item_id) {
  std::visit(Overloaded{
                 [](HeadlessLoop&) {},
                 [&](GtkLoop& loop) { gtk_remove_tray_item(loop, item_id); },
             },
             core.backend);
}

Result<void> popup_native_menu(ShellCore& core, const App&, std::uint64_t window_id, const TrayMenu& menu) {
  return std::visit(Overloaded{
                        [](HeadlessLoop&) -> Result<void> { return ok(); },
                        [&](GtkLoop& loop) { return gtk_popup_menu(loop, window_id, menu); },
                    },
                    core.backend);
}

}  // namespace detail

namespace {

using detail::ShellCore;
using detail::TrayRecord;

Error no_tray_item(std::string_view id) { return Error{fmt::format("The status-bar item {} does not exist.", id)}; }

// Call with the core's mutex held. The pointer leads into core.trays, so it must not be used after
// the lock is released or after an item is added or removed.
TrayRecord* find_tray(ShellCore& core, std::string_view id) {
  auto found =
      std::ranges::find(core.trays, id, [](const TrayRecord& record) -> const std::string& { return record.item.id; });
  return found == core.trays.end() ? nullptr : &*found;
}

// Applies the item's record to the backend; main thread.
Result<void> refresh_native(const App& app, std::string_view id) {
  ShellCore& core = detail::core_of(app);
  std::optional<TrayItemRecord> item;
  {
    // The item is copied so that the backend is called without the mutex. It may also have been
    // removed since the caller changed it, which is why a missing record is reported here again.
    std::scoped_lock hold(core.mutex);
    if (TrayRecord* record = find_tray(core, id)) item = record->item;
  }
  if (!item) return std::unexpected(no_tray_item(id));
  return detail::apply_native_tray_item(core, app, *item);
}

// An entry matches only when it is a TrayMenuItem, enabled, and has this id; other kinds of entry
// are skipped, and a disabled item counts as absent.
bool has_enabled_entry(const TrayMenu& menu, std::string_view entry_id) {
  return std::ranges::any_of(menu.entries, [entry_id](const TrayMenuEntry& entry) {
    const auto* item = std::get_if<TrayMenuItem>(&entry);
    return item != nullptr && item->enabled && item->id == entry_id;
  });
}

}  // namespace

Result<void> create_tray_item(const App& app, TrayItemOptions options) {
  if (options.id.empty()) return fail("A status-bar item needs an id.");
  // Checked here so that a broken icon fails the caller, not the backend later.
  MURMLET_TRY(platform::decode_png(options.icon_png));
  return run_result_on_main(app, [app, options = std::move(options)]() mutable -> Result<void> {
    ShellCore& core = detail::core_of(app);
    // options.id is copied while the other fields are moved, because the lookup, the refresh and
    // the clean-up below still need it.
    TrayRecord fresh{TrayItemRecord{options.id, std::move(options.icon_png), options.icon_is_template,
                                    std::move(options.tooltip), std::move(options.menu), options.menu_on_left_click},
                     std::move(options.on_menu_event), std::move(options.on_icon_event)};
    TrayRecord replaced;
    {
      std::scoped_lock hold(core.mutex);
      // An id that is already taken is no error: the new record takes the old one's place in the
      // list, so ids stay unique and find_tray has one match at most.
      if (TrayRecord* existing = find_tray(core, options.id)) {
        replaced = std::exchange(*existing, std::move(fresh));
      } else {
        core.trays.push_back(std::move(fresh));
      }
    }
    // The replaced handlers are released here, outside the lock: they may hold the shell.
    replaced = TrayRecord{};
    Result<void> shown = refresh_native(app, options.id);
    // A failed apply leaves no record under this id, so later calls report the item as missing.
    // That includes the case where an earlier item was replaced; its record does not come back.
    if (!shown) {
      std::scoped_lock hold(core.mutex);
      std::erase_if(core.trays, [&](const TrayRecord& record) { return record.item.id == options.id; });
    }
    return shown;
  });
}

Result<void> set_tray_menu(const App& app, std::string_view item_id, std::optional<TrayMenu> menu) {
  return run_result_on_main(app, [app, id = std::string(item_id), menu = std::move(menu)]() mutable -> Result<void> {
    ShellCore& core = detail::core_of(app);
    {
      std::scoped_lock hold(core.mutex);
      TrayRecord* record = find_tray(core, id);
      if (record == nullptr) return std::unexpected(no_tray_item(id));
      // The whole menu is replaced, and none takes it away; inject_tray_menu_event then refuses
      // every entry of this item.
      record->item.menu = std::move(menu);
    }
    return refresh_native(app, id);
  });
}

Result<void> set_tray_item_tooltip(const App& app, std::string_view item_id, std::string text) {
  ShellCore& core = detail::core_of(app);
  {
    std::scoped_lock hold(core.mutex);
    TrayRecord* record = find_tray(core, item_id);
    if (record == nullptr) return std::unexpected(no_tray_item(item_id));
    record->item.tooltip = std::move(text);
  }
  // The state publisher sets the tooltip from whatever thread publishes: the record changes at
  // once and the backend follows on the main thread, so no publisher ever waits for the loop.
  if (is_main_thread(app)) return refresh_native(app, item_id);
  // Success here means that the refresh was queued, and its own result is dropped. The refresh
  // reads the record when it runs, so after two quick changes both refreshes apply the newer text
  // rather than bringing back the older one. The id is copied because the caller's view may be
  // gone by then.
  return run_on_main(app, [app, id = std::string(item_id)] { (void)refresh_native(app, id); });
}

Result<void> remove_tray_item(const App& app, std::string_view item_id) {
  return run_result_on_main(app, [app, id = std::string(item_id)]() -> Result<void> {
    ShellCore& core = detail::core_of(app);
    // Declared outside the locked block so that the item's handlers are destroyed after the mutex
    // is released, as in create_tray_item.
    TrayRecord removed;
    {
      std::scoped_lock hold(core.mutex);
      auto found = std::ranges::find(core.trays, id,
                                     [](const TrayRecord& record) -> const std::string& { return record.item.id; });
      if (found == core.trays.end()) return std::unexpected(no_tray_item(id));
      removed = std::move(*found);
      core.trays.erase(found);
    }
    detail::remove_native_tray_item(core, id);
    return ok();
  });
}

Result<void> popup_menu(const Window& host, TrayMenu menu, TrayMenuHandler on_choice) {
  return run_result_on_main(
      host.app, [host, menu = std::move(menu), on_choice = std::move(on_choice)]() mutable -> Result<void> {
        ShellCore& core = detail::core_of(host.app);
        std::optional<detail::PopupRecord> replaced;
        {
          std::scoped_lock hold(core.mutex);
          // Checked before the exchange, so a request for a closed window leaves the popup that is
          // already recorded untouched.
          if (detail::find_record(core, host.id) == nullptr)
            return std::unexpected(detail::window_not_open(host.label));
          // The core holds a single popup, so a new one displaces the last, whose on_choice is
          // then never called. The menu is copied into the record because the backend call below
          // still needs it.
          replaced =
              std::exchange(core.popup, detail::PopupRecord{PopupMenuRecord{host.label, menu}, std::move(on_choice)});
        }
        // Destroys the displaced handler while the mutex is free, since releasing what it holds
        // could lead back into the shell.
        replaced.reset();
        return detail::popup_native_menu(core, host.app, host.id, menu);
      });
}

std::optional<TrayItemRecord> tray_item(const App& app, std::string_view item_id) {
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  TrayRecord* record = find_tray(core, item_id);
  if (record == nullptr) return std::nullopt;
  return record->item;
}

std::optional<PopupMenuRecord> open_popup_menu(const App& app) {
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  if (!core.popup) return std::nullopt;
  // Only the menu record is returned, as a copy; the choice handler stays in the core.
  return core.popup->menu;
}

Result<void> inject_tray_menu_event(const App& app, std::string_view item_id, TrayMenuEvent event) {
  return run_result_on_main(app, [app, id = std::string(item_id), event = std::move(event)]() -> Result<void> {
    ShellCore& core = detail::core_of(app);
    TrayMenuHandler handler;
    {
      std::scoped_lock hold(core.mutex);
      TrayRecord* record = find_tray(core, id);
      if (record == nullptr) return std::unexpected(no_tray_item(id));
      // An item without a menu fails in the same way as an unknown or disabled entry, so the
      // handler only sees ids that could have been chosen.
      if (!record->item.menu || !has_enabled_entry(*record->item.menu, event.entry_id)) {
        return fail(fmt::format("The menu of {} has no enabled entry {}.", id, event.entry_id));
      }
      // The handler is copied and called after the lock is released. It may change or even remove
      // this very item, which would otherwise destroy the function while it runs.
      handler = record->on_menu_event;
    }
    // An item without a handler accepts the event, and the call still succeeds.
    if (handler) handler(app, event);
    return ok();
  });
}

Result<void> inject_tray_icon_event(const App& app, TrayIconEvent event) {
  return run_result_on_main(app, [app, event = std::move(event)]() -> Result<void> {
    ShellCore& core = detail::core_of(app);
    TrayIconHandler handler;
    {
      std::scoped_lock hold(core.mutex);
      // The item is named by the event itself, and neither its menu nor its menu_on_left_click
      // setting is consulted.
      TrayRecord* record = find_tray(core, event.item_id);
      if (record == nullptr) return std::unexpected(no_tray_item(event.item_id));
      handler = record->on_icon_event;
    }
    if (handler) handler(app, event);
    return ok();
  });
}

Result<void> inject_popup_menu_choice(const App& app, TrayMenuEvent event) {
  return run_result_on_main(app, [app, event = std::move(event)]() -> Result<void> {
    ShellCore& core = detail::core_of(app);
    std::optional<detail::PopupRecord> chosen;
    {
      std::scoped_lock hold(core.mutex);
      if (!core.popup) return fail("No menu is open.");
      // A refused entry returns before the exchange, so the menu stays open and another choice can
      // follow.
      if (!has_enabled_entry(core.popup->menu.menu, event.entry_id)) {
        return fail(fmt::format("The open menu has no enabled entry {}.", event.entry_id));
      }
      // A popup menu closes when one of its entries is chosen.
      chosen = std::exchange(core.popup, std::nullopt);
    }
    // The popup was cleared before this call, so the handler can open a new menu without having it
    // wiped afterwards. A second choice from the old menu fails with "No menu is open." unless
    // another has been opened.
    if (chosen->on_choice) chosen->on_choice(app, event);
    return ok();
  });
}

}  // namespace murmlet::shell
