// The real program on a virtual X server with the built front end: the frame of the main window
// starts past its gates for someone who accepted the terms and finished the set-up, its start calls
// reach the core, and no page reports an uncaught error.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/png_image.h"
#include "setup/setup_progress.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "support/x11_pointer.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

struct FrontEndSandbox {
  testing::XvfbDisplay display;
  testing::SessionBus bus;
  TempDir home;
  TempDir data;

  std::map<std::string, std::string> environment() const {
    return {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"MURMLET_DATA_DIR", data.path().string()},
        {"DISPLAY", display.name()},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"NO_AT_BRIDGE", "1"},
        {"MURMLET_TRACE_PAGE_CALLS", "1"},
        {"MURMLET_WEBKIT_CONSOLE_TO_STDOUT", "1"},
    };
  }
};

// Terms accepted, a profile chosen and the set-up seen: nothing stands before the pages.
void prepare_finished_setup(const std::filesystem::path& data_folder) {
  std::filesystem::create_directories(data_folder / "logs");
  DataStore store = make_data_store(std::filesystem::canonical(data_folder));
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-17T10:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  Result<void> stored = store_settings(store, settings);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  SetupProgress progress;
  progress.seen = true;
  progress.profile = SetupProfile::Balanced;
  Result<void> written = write_setup_progress(data_root(store), progress);
  ASSERT_TRUE(written.has_value()) << written.error().message;
}

platform::RgbaImage page_screenshot(const FrontEndSandbox& sandbox) {
  testing::ProgramRun shot = testing::run_program(
      "/usr/bin/import", {"import", "-display", sandbox.display.name(), "-window", "root", "png:-"});
  EXPECT_EQ(shot.exit_status, 0) << shot.standard_error;
  return platform::decode_png(shot.standard_output).value_or(platform::RgbaImage{});
}

std::uint32_t luminance(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) + (std::size_t(y) * image.width + x) * 4;
  return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
}

bool is_red(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) + (std::size_t(y) * image.width + x) * 4;
  return p[0] > p[1] + 60 && p[0] > p[2] + 60;
}

// The bounds of the window's light pixels: the window on the display's black.
struct LightArea {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

LightArea light_area(const platform::RgbaImage& image) {
  LightArea area{image.width, 0, image.height, 0};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (luminance(image, x, y) > 225) {
        area.left = std::min(area.left, x), area.right = std::max(area.right, x);
        area.top = std::min(area.top, y), area.bottom = std::max(area.bottom, y);
      }
    }
  }
  return area;
}

// Dark pixels in the navigation's column of the window: the page's light area is the window,
// and the frame's navigation fills its left 200 points below the title area, where the start's
// "Starting Murmlet…" (centred) has none.
std::size_t navigation_ink(const platform::RgbaImage& image) {
  const LightArea area = light_area(image);
  std::size_t ink = 0;
  for (std::uint32_t y = area.top + 60; y < std::min(area.bottom, area.top + 420); ++y) {
    for (std::uint32_t x = area.left + 10; x < std::min(image.width, area.left + 200); ++x) {
      ink += luminance(image, x, y) < 120 ? 1 : 0;
    }
  }
  return ink;
}

// Dark pixels of the page area right of the navigation, in the window's upper part.
std::size_t page_area_ink(const platform::RgbaImage& image) {
  const LightArea area = light_area(image);
  std::size_t ink = 0;
  for (std::uint32_t y = area.top + 120; y < std::min(area.bottom, area.top + 700); ++y) {
    for (std::uint32_t x = area.left + 240; x < area.right; ++x) ink += luminance(image, x, y) < 120 ? 1 : 0;
  }
  return ink;
}

// Lines of red text in the page area. Of the Models page only the catalog's rows write in red
// here: the notes of entries that cannot run on this computer ("This package requires Windows;
// …"). A line is a run of at least 4 pixel rows with 20 or more red pixels each, so the thin
// borders of an error banner count for none.
std::size_t red_text_lines(const platform::RgbaImage& image) {
  const LightArea area = light_area(image);
  std::size_t lines = 0;
  std::size_t run = 0;
  for (std::uint32_t y = area.top + 60; y <= area.bottom; ++y) {
    std::size_t red = 0;
    for (std::uint32_t x = area.left + 240; x < area.right; ++x) red += is_red(image, x, y) ? 1 : 0;
    if (red >= 20) {
      ++run;
      continue;
    }
    lines += run >= 4 ? 1 : 0;
    run = 0;
  }
  return lines + (run >= 4 ? 1 : 0);
}

// Waits until every line of `expected` is in the program's standard error, past its first `from`
// bytes.
bool logged(testing::RunningProgram& program, std::span<const std::string> expected, std::size_t from = 0) {
  return eventually(
      [&] {
        const std::string log = program.standard_error_so_far();
        return std::ranges::all_of(expected,
                                   [&](const std::string& line) { return log.find(line, from) != std::string::npos; });
      },
      30s);
}

// How many pixels of two screenshots of one display differ.
std::size_t differing_pixels(const platform::RgbaImage& a, const platform::RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return std::max(a.pixels.size(), b.pixels.size()) / 4;
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 4 <= a.pixels.size(); i += 4) {
    differing += a.pixels.compare(i, 4, b.pixels, i, 4) != 0 ? 1 : 0;
  }
  return differing;
}

// A screenshot once two taken in a row are alike: what the page shows has settled.
platform::RgbaImage settled_screenshot(const FrontEndSandbox& sandbox) {
  platform::RgbaImage last = page_screenshot(sandbox);
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(100ms);
    platform::RgbaImage next = page_screenshot(sandbox);
    if (differing_pixels(next, last) == 0) return next;
    last = std::move(next);
  }
  return last;
}

TEST(DesktopFrontEnd, TheModelsPageShownThroughTheControlSocketReadsTheLibraryThroughTheBridge) {
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = sandbox.home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, 20s)) << program.standard_error_so_far();

  // The Meetings page, which shows only its heading yet, once the Dictation page's start calls are
  // answered and both have settled: the measure the Models page is compared with.
  const std::string started[] = {
      "Page call from main: get_pending_crash answered.",
      "Page call from main: get_ai_settings answered.",
      "Page call from main: get_model_library answered.",
  };
  ASSERT_TRUE(logged(program, started)) << program.standard_error_so_far();
  ASSERT_TRUE(eventually([&] { return navigation_ink(page_screenshot(sandbox)) > 300; }, 10s, 100ms));
  const platform::RgbaImage dictation = settled_screenshot(sandbox);
  testing::RawExchange meetings =
      testing::exchange_raw(control, R"({"version":1,"command":"show_page","args":{"page":"meetings"}})"
                                     "\n");
  EXPECT_NE(meetings.reply.find("\"ok\":true"), std::string::npos) << meetings.reply;
  ASSERT_TRUE(eventually([&] { return differing_pixels(page_screenshot(sandbox), dictation) > 2000; }, 10s, 100ms));
  const std::size_t before = page_area_ink(settled_screenshot(sandbox));

  // The Dictation page asked for the same two at start: only the Models page's own calls count.
  const std::size_t log_before = program.standard_error_so_far().size();
  testing::RawExchange shown =
      testing::exchange_raw(control, R"({"version":1,"command":"show_page","args":{"page":"setup"}})"
                                     "\n");
  EXPECT_EQ(shown.connect_errno, 0);
  EXPECT_NE(shown.reply.find("\"ok\":true"), std::string::npos) << shown.reply;
  const std::string expected[] = {
      "Page call from main: get_model_library answered.",
      "Page call from main: get_ai_settings answered.",
  };
  ASSERT_TRUE(logged(program, expected, log_before)) << program.standard_error_so_far();

  // The library's rows of the real catalog fill the page area with text.
  std::size_t ink = 0;
  EXPECT_TRUE(eventually(
      [&] {
        ink = page_area_ink(page_screenshot(sandbox));
        return ink > before * 2 + 2000;
      },
      10s, 100ms))
      << ink << " dark pixels where the Models page shows, " << before << " on the Meetings page";

  // Further down, as the user scrolls with the wheel at the page area's right edge (no control
  // there), the catalog's rows come into view. Each turn is given time to be drawn before the next,
  // so that a slow page is not scrolled past the rows before they were ever looked at.
  std::size_t red_lines = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const LightArea area = light_area(page_screenshot(sandbox));
        EXPECT_TRUE(testing::turn_wheel_at(sandbox.display.name(), static_cast<int>(area.right) - 12,
                                           static_cast<int>(area.top) + 400, 2));
        return eventually(
            [&] {
              red_lines = red_text_lines(page_screenshot(sandbox));
              return red_lines >= 3;
            },
            1500ms, 150ms);
      },
      60s, 100ms))
      << red_lines << " lines of red text in the page area";

  program.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = program.wait_for_exit(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

// The Dictation page, the first page of a finished set-up, asks the real bridge for the cloud AI
// settings and gets the real view: no ai-settings.json, so OpenRouter is local and not connected,
// and the page stops at "Connect OpenRouter to proofread dictations." without asking for the
// model catalog. Its preferences fill the page area.
TEST(DesktopFrontEnd, TheDictationPageAtStartReadsTheRealAiSettingsThroughTheBridge) {
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  ASSERT_FALSE(std::filesystem::exists(sandbox.data / "ai-settings.json"));
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = sandbox.home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, 20s)) << program.standard_error_so_far();
  const std::string expected[] = {
      "Page call from main: get_pending_crash answered.",
      "Page call from main: get_ai_settings answered.",
      "Page call from main: get_model_library answered.",
      "Page call from main: onboarding_paste_permission answered.",
  };
  ASSERT_TRUE(logged(program, expected)) << program.standard_error_so_far();

  testing::RawExchange settings =
      testing::exchange_raw(control, R"({"version":1,"command":"get_ai_settings","args":{}})"
                                     "\n");
  EXPECT_EQ(settings.connect_errno, 0);
  EXPECT_NE(settings.reply.find(R"("backend":"local")"), std::string::npos) << settings.reply;
  EXPECT_NE(settings.reply.find(R"("connected":false)"), std::string::npos) << settings.reply;
  EXPECT_NE(settings.reply.find(R"("supported":true)"), std::string::npos) << settings.reply;

  // The cleanup modes, the switches and the models in use: far more text than the navigation's.
  std::size_t ink = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const platform::RgbaImage image = page_screenshot(sandbox);
        ink = page_area_ink(image);
        return ink > 3 * navigation_ink(image);
      },
      10s, 100ms))
      << ink << " dark pixels where the Dictation page shows";
  std::filesystem::create_directories("front-end-screenshots");
  testing::ProgramRun kept = testing::run_program(
      "/usr/bin/import",
      {"import", "-display", sandbox.display.name(), "-window", "root", "front-end-screenshots/dictation.png"});
  EXPECT_EQ(kept.exit_status, 0) << kept.standard_error;

  program.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = program.wait_for_exit(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_EQ(ended->standard_error.find("Page call from main: list_ai_catalog"), std::string::npos)
      << ended->standard_error;
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

// The settings pages that the control socket can open each show their own content in place of the
// Dictation page, with no page error.
TEST(DesktopFrontEnd, ShowPageOpensEachSettingsPageThroughTheControlSocket) {
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = sandbox.home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, 20s)) << program.standard_error_so_far();
  const std::string started[] = {"Page call from main: get_pending_crash answered."};
  ASSERT_TRUE(logged(program, started)) << program.standard_error_so_far();
  ASSERT_TRUE(eventually([&] { return navigation_ink(page_screenshot(sandbox)) > 300; }, 10s, 100ms));
  // The frame settles before its picture is kept.
  std::this_thread::sleep_for(500ms);
  const platform::RgbaImage dictation = page_screenshot(sandbox);

  std::vector<platform::RgbaImage> pages;
  for (const std::string page : {"microphone", "shortcuts", "appearance"}) {
    testing::RawExchange shown =
        testing::exchange_raw(control, R"({"version":1,"command":"show_page","args":{"page":")" + page + "\"}}\n");
    EXPECT_EQ(shown.connect_errno, 0);
    EXPECT_NE(shown.reply.find("\"ok\":true"), std::string::npos) << page << ": " << shown.reply;
    platform::RgbaImage image;
    EXPECT_TRUE(eventually(
        [&] {
          image = page_screenshot(sandbox);
          return differing_pixels(image, dictation) > 2000 &&
                 std::ranges::all_of(pages, [&](const auto& other) { return differing_pixels(image, other) > 2000; });
        },
        10s, 200ms))
        << page << " looks like the Dictation page or an earlier page: " << differing_pixels(image, dictation)
        << " pixels differ from the Dictation page's";
    pages.push_back(std::move(image));
    // Kept beside the test run for a look at what each page showed.
    std::filesystem::create_directories("front-end-screenshots");
    testing::ProgramRun kept = testing::run_program(
        "/usr/bin/import",
        {"import", "-display", sandbox.display.name(), "-window", "root", "front-end-screenshots/" + page + ".png"});
    EXPECT_EQ(kept.exit_status, 0) << kept.standard_error;
  }

  program.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = program.wait_for_exit(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

TEST(DesktopFrontEnd, TheMainFrameStartsPastItsGatesWithItsStartCallsAnswered) {
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram first = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.data / "instance.sock"); }, 20s))
      << first.standard_error_so_far();
  testing::ProgramRun second =
      testing::run_program(MURMLET_BINARY, {MURMLET_BINARY, "--startup"}, sandbox.environment());
  EXPECT_EQ(second.exit_status, 0) << second.standard_error;

  const std::string expected[] = {
      "Page call from main: get_snapshot answered.",
      "Page call from main: begin_onboarding answered.",
      "Page call from main: get_pending_crash answered.",
  };
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = first.standard_error_so_far();
        return std::ranges::all_of(expected,
                                   [&](const std::string& line) { return log.find(line) != std::string::npos; });
      },
      30s))
      << first.standard_error_so_far();

  std::size_t ink = 0;
  EXPECT_TRUE(eventually(
      [&] {
        ink = navigation_ink(page_screenshot(sandbox));
        return ink > 300;
      },
      10s, 100ms))
      << ink << " dark pixels where the navigation shows";

  first.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = first.wait_for_exit(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  // WebKit writes every console message of the pages here; an uncaught error is one of them.
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

}  // namespace
}  // namespace murmlet
