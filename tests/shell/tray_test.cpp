/*
 * Takes a status-bar item through its life, from creation and read-back through menu and tooltip
 * changes to removal, and feeds it injected menu and icon events. Each test starts its own
 * RunningShell and hands the item handlers that write into a SeenTrayEvents recorder. Those
 * handlers keep a pointer to the recorder, so it must stay in place for as long as events can
 * arrive. A popup menu in a window uses the same menu and handler types without any item.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "shell/brand_icons.h"
#include "shell/events.h"
#include "support/running_shell.h"

namespace murmlet::shell {
namespace {

using testing::RunningShell;

// Has two enabled entries and one disabled one, "original", which the tests use to provoke a
// refusal.
TrayMenu sample_menu() {
  return TrayMenu{{TrayMenuItem{"settings", "Open Murmlet"}, TrayMenuItem{"original", "Copy original dictation", false},
                   TrayMenuSeparator{}, TrayMenuItem{"quit", "Quit Murmlet"}}};
}

// What the handlers saw, and whether they ran on the main thread.
struct SeenTrayEvents {
  // Handlers write on the main thread while the test body runs on another, so the lists need a
  // lock.
  std::mutex mutex;
  std::vector<TrayMenuEvent> menu;
  std::vector<TrayIconEvent> icon;
  // Once false it stays false, so a single call on the wrong thread is enough. It is also true
  // when nothing ran, which is why the event lists are compared too.
  bool all_on_main = true;

  TrayMenuHandler menu_handler() {
    return [this](const App& app, const TrayMenuEvent& event) {
      std::scoped_lock hold(mutex);
      all_on_main = all_on_main && is_main_thread(app);
      menu.push_back(event);
    };
  }
  TrayIconHandler icon_handler() {
    return [this](const App& app, const TrayIconEvent& event) {
      std::scoped_lock hold(mutex);
      all_on_main = all_on_main && is_main_thread(app);
      icon.push_back(event);
    };
  }
};

TrayItemOptions sample_item(SeenTrayEvents& seen) {
  return TrayItemOptions{
      .id = "murmlet",
      .icon_png = std::string(tray_icon_png()),
      .icon_is_template = true,
      .tooltip = "Murmlet · local dictation",
      .menu = sample_menu(),
      .menu_on_left_click = false,
      .on_menu_event = seen.menu_handler(),
      .on_icon_event = seen.icon_handler(),
  };
}

TEST(Tray, KeepsTheItemAndReplacesMenusAndItemsWhole) {
  RunningShell shell;
  const App& app = shell.app();
  SeenTrayEvents seen;
  ASSERT_TRUE(create_tray_item(app, sample_item(seen)));

  std::optional<TrayItemRecord> item = tray_item(app, "murmlet");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->icon_png, tray_icon_png());
  EXPECT_TRUE(item->icon_is_template);
  EXPECT_EQ(item->tooltip, "Murmlet · local dictation");
  EXPECT_EQ(item->menu, sample_menu());
  EXPECT_FALSE(item->menu_on_left_click);

  TrayMenu shorter{{TrayMenuItem{"quit", "Quit Murmlet"}}};
  ASSERT_TRUE(set_tray_menu(app, "murmlet", shorter));
  EXPECT_EQ(tray_item(app, "murmlet")->menu, shorter);
  // Passing no menu detaches the current one and keeps the item.
  ASSERT_TRUE(set_tray_menu(app, "murmlet", std::nullopt));
  EXPECT_EQ(tray_item(app, "murmlet")->menu, std::nullopt);

  // Creating the same id again replaces everything, the handlers included.
  SeenTrayEvents later;
  // A second recorder shows which set of handlers is live: the event must reach this one and leave
  // the first empty.
  TrayItemOptions replacement = sample_item(later);
  replacement.tooltip = "Murmlet";
  ASSERT_TRUE(create_tray_item(app, std::move(replacement)));
  EXPECT_EQ(tray_item(app, "murmlet")->tooltip, "Murmlet");
  EXPECT_EQ(tray_item(app, "murmlet")->menu, sample_menu());
  // The lists are read straight after this call, so it may return only once the handler has run.
  ASSERT_TRUE(inject_tray_menu_event(app, "murmlet", {"quit"}));
  EXPECT_TRUE(seen.menu.empty());
  EXPECT_EQ(later.menu, std::vector<TrayMenuEvent>{{"quit"}});

  ASSERT_TRUE(remove_tray_item(app, "murmlet"));
  EXPECT_FALSE(tray_item(app, "murmlet"));
  // Removing an item twice is an error, not a silent success.
  EXPECT_EQ(remove_tray_item(app, "murmlet").error().message, "The status-bar item murmlet does not exist.");
}

TEST(Tray, RefusesItemsWithoutIdOrWithABrokenIcon) {
  RunningShell shell;
  const App& app = shell.app();
  SeenTrayEvents seen;
  TrayItemOptions no_id = sample_item(seen);
  no_id.id.clear();
  EXPECT_EQ(create_tray_item(app, std::move(no_id)).error().message, "A status-bar item needs an id.");

  TrayItemOptions broken = sample_item(seen);
  // A PNG signature takes 8 bytes and the header chunk 25, so 40 bytes hold an intact header and 7
  // bytes of what follows. Checking the header alone would accept this image.
  broken.icon_png = std::string(tray_icon_png().substr(0, 40));
  Result<void> refused = create_tray_item(app, std::move(broken));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("The image could not be decoded: ")) << refused.error().message;
  EXPECT_FALSE(tray_item(app, "murmlet"));
}

TEST(Tray, TooltipFromTheEventSinkReachesTheItemFromAnyThread) {
  RunningShell shell;
  const App& app = shell.app();
  // The sink is taken before the item exists and used again afterwards, so the id has to be looked
  // up at each call.
  EventSink sink = event_sink(app);
  EXPECT_EQ(set_tray_tooltip(sink, "murmlet", "x").error().message, "The status-bar item murmlet does not exist.");

  SeenTrayEvents seen;
  ASSERT_TRUE(create_tray_item(app, sample_item(seen)));
  std::thread publisher([&] { EXPECT_TRUE(set_tray_tooltip(sink, "murmlet", "Murmlet · Alt+Space · Idle")); });
  // Joining first guarantees that the call has finished before the tooltip is read.
  publisher.join();
  EXPECT_EQ(tray_item(app, "murmlet")->tooltip, "Murmlet · Alt+Space · Idle");
}

TEST(Tray, InjectedEventsRunTheHandlersOnTheMainThread) {
  RunningShell shell;
  const App& app = shell.app();
  SeenTrayEvents seen;
  ASSERT_TRUE(create_tray_item(app, sample_item(seen)));

  ASSERT_TRUE(inject_tray_menu_event(app, "murmlet", {"settings"}));
  // The button state is Released, and a click is delivered as one event with its position and
  // button.
  const TrayIconEvent click{"murmlet", TrayRect{1800, 0, 32, 24},
                            TrayClick{MouseButton::Left, MouseButtonState::Released}};
  const TrayIconEvent hover{"murmlet", TrayRect{1800, 0, 32, 24}, TrayPointerEntered{}};
  ASSERT_TRUE(inject_tray_icon_event(app, click));
  ASSERT_TRUE(inject_tray_icon_event(app, hover));

  // Entries that are not in the menu, or disabled, cannot be chosen; nor can a detached menu.
  EXPECT_EQ(inject_tray_menu_event(app, "murmlet", {"original"}).error().message,
            "The menu of murmlet has no enabled entry original.");
  EXPECT_FALSE(inject_tray_menu_event(app, "murmlet", {"nothing"}));
  EXPECT_FALSE(inject_tray_icon_event(app, TrayIconEvent{"other", {}, TrayPointerLeft{}}));
  ASSERT_TRUE(set_tray_menu(app, "murmlet", std::nullopt));
  EXPECT_FALSE(inject_tray_menu_event(app, "murmlet", {"settings"}));

  // Locked only after the last injection. Holding the mutex during one would block the handler on
  // the main thread.
  std::scoped_lock hold(seen.mutex);
  EXPECT_EQ(seen.menu, std::vector<TrayMenuEvent>{{"settings"}});
  // Events arrive in the order they were injected, and the refused ones leave no trace.
  EXPECT_EQ(seen.icon, (std::vector<TrayIconEvent>{click, hover}));
  EXPECT_TRUE(seen.all_on_main);
}

TEST(Tray, PopupMenuInAWindowClosesWhenAnEntryIsChosen) {
  RunningShell shell;
  const App& app = shell.app();
  Window host = create_window(app, WindowOptions{.label = "overlay", .url = "index.html?view=overlay"}).value();
  SeenTrayEvents seen;
  ASSERT_TRUE(popup_menu(host, sample_menu(), seen.menu_handler()));
  std::optional<PopupMenuRecord> open = open_popup_menu(app);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->host_label, "overlay");
  EXPECT_EQ(open->menu, sample_menu());

  // A refused choice must leave the menu open, as the next line depends on it.
  EXPECT_FALSE(inject_popup_menu_choice(app, {"original"}));  // disabled
  ASSERT_TRUE(inject_popup_menu_choice(app, {"quit"}));
  EXPECT_FALSE(open_popup_menu(app));
  EXPECT_EQ(inject_popup_menu_choice(app, {"quit"}).error().message, "No menu is open.");
  EXPECT_EQ(seen.menu, std::vector<TrayMenuEvent>{{"quit"}});

  ASSERT_TRUE(destroy_window(host));
  // The handle still knows its label after the window is destroyed, and the refusal comes from the
  // closed window.
  EXPECT_EQ(popup_menu(host, sample_menu(), {}).error().message, "The window overlay is not open.");
}

}  // namespace
}  // namespace murmlet::shell
