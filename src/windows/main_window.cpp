/*
 * Opens the main window, or brings the existing one forward, for the two entry points at the end.
 * Opening the dictation page publishes a failure as the app message, while a second launch does
 * the work in a blocking task and drops the result.
 */
#include "windows/main_window.h"

#include <array>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "platform/png_image.h"
#include "shell/async_runtime.h"
#include "shell/brand_icons.h"
#include "shell/windows.h"

namespace murmlet {
namespace {

struct PageAddress {
  std::string_view page;
  std::string_view address;
};

// A page without an entry, such as "dictation", gets the default address.
constexpr std::array<PageAddress, 6> kPageAddresses = {{
    {"setup", "index.html?page=setup"},
    {"report", "index.html?page=report"},
    {"meetings", "index.html?page=meetings"},
    {"shortcuts", "index.html?page=shortcuts"},
    {"appearance", "index.html?page=appearance"},
    {"microphone", "index.html?page=microphone"},
}};

constexpr std::string_view kDefaultAddress = "index.html";

constexpr std::string_view kSecondLaunchPage = "dictation";

Result<void> bring_forward(const shell::Window& window) {
  // Each step runs only if the one before succeeded, so a window that cannot be unminimized is
  // neither shown nor focused.
  MURMLET_TRY_VOID(shell::unminimize_window(window));
  MURMLET_TRY_VOID(shell::show_window(window));
  return shell::focus_window(window);
}

Result<shell::WindowIcon> main_window_icon() {
  platform::RgbaImage image = MURMLET_TRY(platform::decode_png(main_window_icon_png()));
  return shell::WindowIcon{image.width, image.height, std::move(image.pixels)};
}

}  // namespace

std::string_view main_window_address(std::string_view page) {
  for (const PageAddress& entry : kPageAddresses) {
    if (entry.page == page) return entry.address;
  }
  return kDefaultAddress;
}

Result<void> show_main_window(const shell::App& app, std::string_view page) {
  // The page matters only when a window is built: an existing one comes forward with whatever it
  // shows, so asking for "report" does not navigate it.
  if (std::optional<shell::Window> window = shell::find_window(app, kMainWindowLabel)) return bring_forward(*window);

  // An icon that fails to decode returns its error here, before any window is created.
  shell::WindowOptions options{
      .label = std::string(kMainWindowLabel),
      .url = std::string(main_window_address(page)),
      .title = std::string(kMainWindowTitle),
      .icon = MURMLET_TRY(main_window_icon()),
      .inner_size = shell::LogicalSize{kMainWindowWidth, kMainWindowHeight},
      .min_inner_size = shell::LogicalSize{kMainWindowMinWidth, kMainWindowMinHeight},
  };
  Result<shell::Window> built = shell::create_window(app, std::move(options));
  if (built) return ok();
  // Two callers may race to build the window (a second launch while the start-up task opens it):
  // the one that lost brings forward the window the other built instead of reporting a failure.
  if (std::optional<shell::Window> window = shell::find_window(app, kMainWindowLabel)) return bring_forward(*window);
  // With no window to be found, the creation error is the real cause and goes to the caller.
  return std::unexpected(built.error());
}

void open_dictation_page(const shell::App& app, Runtime& runtime) {
  Result<void> shown = show_main_window(app, "dictation");
  if (shown) return;
  set_app_message_and_publish(snapshot_sources(runtime), shell::event_sink(app), shown.error().message);
}

void on_second_launch(const shell::App& app, std::vector<std::string>, std::filesystem::path) {
  // The task captures its own copy, because it may still run after this call has returned and the
  // referenced `app` is gone.
  shell::App shared = app;
  (void)shell::spawn_blocking(app, [shared] { (void)show_main_window(shared, kSecondLaunchPage); });
}

}  // namespace murmlet
