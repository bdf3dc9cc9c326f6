// The real program on a virtual X server with the built front end: the frame of the main window
// starts past its gates for someone who accepted the terms and finished the set-up, its start calls
// reach the core, and no page reports an uncaught error. What a page shows is read from the page
// itself, through the reports of a build with the test hooks; the screenshots kept beside the run
// are for a person to look at.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"
#include "meetings/meeting_record.h"
#include "setup/setup_progress.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/meeting_library.h"
#include "support/page_view.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "support/unix_client.h"
#include "support/x11_windows.h"
#include "support/xvfb_display.h"
#include "windows/menu_panel.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kProcessWaitBound;
using testing::PageView;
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
        {"MURMLET_TRACE_PAGE_VIEWS", "1"},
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

// Keeps a picture of the display beside the test run, for a person to look at what a page
// showed; nothing is read from it.
void keep_screenshot(const FrontEndSandbox& sandbox, const std::string& name) {
  std::filesystem::create_directories("front-end-screenshots");
  (void)testing::run_program("/usr/bin/import", {"import", "-display", sandbox.display.name(), "-window", "root",
                                                 "front-end-screenshots/" + name + ".png"});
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
      kProcessWaitBound, 20ms);
}

// Waits until the main window's page reports a view for which `shows` holds; `seen` is the last
// view it reported, for the failure message.
bool main_page_shows(testing::RunningProgram& program, const std::function<bool(const PageView&)>& shows,
                     PageView& seen) {
  return eventually(
      [&] {
        std::optional<PageView> view = testing::latest_page_view(program.standard_error_so_far());
        if (!view) return false;
        seen = std::move(*view);
        return shows(seen);
      },
      kProcessWaitBound, 50ms);
}

std::string describe(const PageView& view) {
  return "the page " + view.page.value_or("(none)") + " in \"" + view.area + "\" shows:\n" + view.text;
}

// The path of the control socket of the program started in `sandbox`, once it listens.
std::filesystem::path control_socket(const FrontEndSandbox& sandbox) {
  return sandbox.home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
}

// Ends the program with SIGTERM and checks that it exits cleanly, its pages having written nothing
// to the console; the ended run, for further checks.
std::optional<testing::ProgramRun> expect_clean_exit_on_sigterm(testing::RunningProgram& program) {
  program.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = program.wait_for_exit(kProcessWaitBound);
  EXPECT_TRUE(ended) << "the program did not exit after SIGTERM; " << program.standard_error_so_far();
  if (!ended) return ended;
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
  return ended;
}

// The Models page, opened through the control socket, asks the real bridge for the model library
// and shows its rows: every model of the library that is not deprecated, and for each row that
// cannot run on this computer the reason, as the core gives it.
TEST(DesktopFrontEnd, TheModelsPageShownThroughTheControlSocketReadsTheLibraryThroughTheBridge) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();

  // The Dictation page first, once its start calls are answered.
  const std::string started[] = {
      "Page call from main: get_pending_crash answered.",
      "Page call from main: get_ai_settings answered.",
      "Page call from main: get_model_library answered.",
  };
  ASSERT_TRUE(logged(program, started)) << program.standard_error_so_far();
  PageView seen;
  ASSERT_TRUE(main_page_shows(
      program, [](const PageView& view) { return view.page == "dictation"; }, seen))
      << "the Dictation page; " << describe(seen);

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

  // The library as the core gives it, read over the control socket.
  testing::RawExchange asked = testing::exchange_raw(control, R"({"version":1,"command":"get_model_library","args":{}})"
                                                              "\n");
  auto reply = json::parse_document(asked.reply, json::DuplicateKeys::KeepLast);
  ASSERT_TRUE(reply && reply->contains("result")) << asked.reply;
  std::vector<std::string> names;
  std::map<std::string, std::size_t> reasons;  // why a row cannot run here, and on how many rows
  for (const json::Value& model : reply->at("result").at("models")) {
    if (model.value("deprecated", false)) continue;
    names.push_back(model.at("name"));
    std::string reason = model.value("compatibility", std::string());
    if (reason.empty()) reason = "Unavailable on this computer.";
    if (!model.value("supported", true)) ++reasons[reason];
  }
  ASSERT_FALSE(names.empty()) << asked.reply;
  // This computer cannot run some rows of the real catalog (packages for Windows, among others).
  ASSERT_FALSE(reasons.empty()) << asked.reply;

  EXPECT_TRUE(main_page_shows(
      program,
      [&](const PageView& view) {
        return view.page == "setup" && view.text.find("Manage downloads") != std::string::npos &&
               std::ranges::all_of(
                   names, [&](const std::string& name) { return view.text.find(name) != std::string::npos; }) &&
               std::ranges::all_of(reasons, [&](const auto& reason) {
                 return testing::occurrences(view.text, reason.first) >= reason.second;
               });
      },
      seen))
      << "the library's " << names.size() << " rows with their reasons; " << describe(seen);
  keep_screenshot(sandbox, "models");

  expect_clean_exit_on_sigterm(program);
}

// The Dictation page, the first page of a finished set-up, asks the real bridge for the cloud AI
// settings and gets the real view: no ai-settings.json, so OpenRouter is local and not connected,
// and the page stops at "Connect OpenRouter to proofread dictations." without asking for the
// model catalog. Its preferences fill the page area.
TEST(DesktopFrontEnd, TheDictationPageAtStartReadsTheRealAiSettingsThroughTheBridge) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  ASSERT_FALSE(std::filesystem::exists(sandbox.data / "ai-settings.json"));
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();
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

  // The cleanup modes, the switches and the models in use, with the connection the view asks for.
  PageView seen;
  EXPECT_TRUE(main_page_shows(
      program,
      [](const PageView& view) {
        return view.page == "dictation" && view.text.find("Text cleanup") != std::string::npos &&
               view.text.find("Models in use") != std::string::npos &&
               view.text.find("Connect OpenRouter to proofread dictations.") != std::string::npos;
      },
      seen))
      << "the Dictation page's preferences; " << describe(seen);
  keep_screenshot(sandbox, "dictation");

  std::optional<testing::ProgramRun> ended = expect_clean_exit_on_sigterm(program);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->standard_error.find("Page call from main: list_ai_catalog"), std::string::npos)
      << ended->standard_error;
}

// The Meetings page, opened through the control socket, asks the real bridge for the library and
// lists the meeting whose record lies in the data folder, with its status, and no page error.
TEST(DesktopFrontEnd, TheMeetingsPageShownThroughTheControlSocketListsTheSavedMeeting) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  std::filesystem::create_directories(sandbox.data / "meetings");
  MeetingLibraryContext meetings{.store = make_data_store(std::filesystem::canonical(sandbox.data.path()))};
  MeetingRecord record = testing::meeting_in_status("meeting-display", "transcribed");
  record.detail.title = "Quarterly roadmap review";
  record.detail.has_transcript = true;
  record.detail.transcript = "[0:00] You: Let's look at the roadmap.";
  Result<void> written = write_meeting_record(meetings, record);
  ASSERT_TRUE(written.has_value()) << written.error().message;

  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();
  PageView seen;
  ASSERT_TRUE(main_page_shows(
      program, [](const PageView& view) { return view.page == "dictation"; }, seen))
      << "the Dictation page; " << describe(seen);

  const std::size_t log_before = program.standard_error_so_far().size();
  testing::RawExchange shown =
      testing::exchange_raw(control, R"({"version":1,"command":"show_page","args":{"page":"meetings"}})"
                                     "\n");
  EXPECT_EQ(shown.connect_errno, 0);
  EXPECT_NE(shown.reply.find("\"ok\":true"), std::string::npos) << shown.reply;
  const std::string expected[] = {"Page call from main: list_meetings answered."};
  ASSERT_TRUE(logged(program, expected, log_before)) << program.standard_error_so_far();
  EXPECT_TRUE(main_page_shows(
      program,
      [](const PageView& view) {
        return view.page == "meetings" && view.text.find("Your meetings") != std::string::npos &&
               view.text.find("Quarterly roadmap review") != std::string::npos &&
               view.text.find("Transcribed") != std::string::npos;
      },
      seen))
      << "the saved meeting in the list; " << describe(seen);
  keep_screenshot(sandbox, "meetings");

  expect_clean_exit_on_sigterm(program);
}

// The settings pages that the control socket can open each show their own content in place of the
// Dictation page, with no page error.
TEST(DesktopFrontEnd, ShowPageOpensEachSettingsPageThroughTheControlSocket) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();
  PageView seen;
  ASSERT_TRUE(main_page_shows(
      program, [](const PageView& view) { return view.page == "dictation"; }, seen))
      << "the Dictation page; " << describe(seen);

  struct Shown {
    std::string page;
    std::string heading;  // a heading of that page's own
  };
  const Shown pages[] = {
      {"microphone", "Your microphone"},
      {"shortcuts", "Your dictation shortcut"},
      {"appearance", "Screen tab and cursor"},
  };
  for (const Shown& expected : pages) {
    testing::RawExchange shown = testing::exchange_raw(
        control, R"({"version":1,"command":"show_page","args":{"page":")" + expected.page + "\"}}\n");
    EXPECT_EQ(shown.connect_errno, 0);
    EXPECT_NE(shown.reply.find("\"ok\":true"), std::string::npos) << expected.page << ": " << shown.reply;
    EXPECT_TRUE(main_page_shows(
        program,
        [&](const PageView& view) {
          return view.page == expected.page && view.text.find(expected.heading) != std::string::npos &&
                 std::ranges::none_of(pages, [&](const Shown& other) {
                   return other.page != expected.page && view.text.find(other.heading) != std::string::npos;
                 });
        },
        seen))
        << expected.page << " with \"" << expected.heading << "\"; " << describe(seen);
    keep_screenshot(sandbox, expected.page);
  }

  expect_clean_exit_on_sigterm(program);
}

TEST(DesktopFrontEnd, TheMainFrameStartsPastItsGatesWithItsStartCallsAnswered) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram first = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.data / "instance.sock"); }, kProcessWaitBound))
      << "the instance socket; " << first.standard_error_so_far();
  testing::ProgramRun second =
      testing::run_program(MURMLET_BINARY, {MURMLET_BINARY, "--startup"}, sandbox.environment());
  EXPECT_EQ(second.exit_status, 0) << second.standard_error;

  const std::string expected[] = {
      "Page call from main: get_snapshot answered.",
      "Page call from main: begin_onboarding answered.",
      "Page call from main: get_pending_crash answered.",
  };
  ASSERT_TRUE(logged(first, expected)) << first.standard_error_so_far();

  // Past the start and the terms: the page area holds the Dictation page, beside the navigation
  // with its pages (the text as drawn: a group's label shows in capitals).
  PageView seen;
  EXPECT_TRUE(main_page_shows(
      first,
      [](const PageView& view) {
        return view.page == "dictation" && view.area == "page-area" &&
               std::ranges::all_of(std::initializer_list<std::string_view>{"Meetings", "Microphone", "Models"},
                                   [&](std::string_view item) { return view.text.find(item) != std::string::npos; }) &&
               view.text.find("Starting Murmlet") == std::string::npos;
      },
      seen))
      << "the frame past its gates; " << describe(seen);
  keep_screenshot(sandbox, "frame");

  first.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = first.wait_for_exit(kProcessWaitBound);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  // WebKit writes every console message of the pages here; an uncaught error is one of them.
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

// The mapped top-level windows of the sandbox's display; empty when it cannot be reached.
std::vector<testing::X11WindowFrame> mapped_windows(const FrontEndSandbox& sandbox) {
  std::vector<testing::X11WindowFrame> mapped;
  for (testing::X11WindowFrame& frame :
       testing::top_level_windows(sandbox.display.name()).value_or(std::vector<testing::X11WindowFrame>{})) {
    if (frame.mapped) mapped.push_back(std::move(frame));
  }
  return mapped;
}

std::string describe(std::span<const testing::X11WindowFrame> frames) {
  std::string text;
  for (const testing::X11WindowFrame& frame : frames) {
    text += "\n  \"" + frame.title + "\" " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
            " at (" + std::to_string(frame.x) + ", " + std::to_string(frame.y) + ")";
  }
  return text.empty() ? "none" : text;
}

// The screen tab: the overlay window's page asks the real bridge for the snapshot, and a request
// through the control socket to show the tab draws its controls, with no page error, in a window
// that the X server has hanging below the status-bar icon.
TEST(DesktopFrontEnd, TheScreenTabShownThroughTheControlSocketDrawsItsControls) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();
  const std::string started[] = {"Page call from main: get_snapshot answered."};
  ASSERT_TRUE(logged(program, started)) << program.standard_error_so_far();
  // The main window is up; the tab's window is the one that appears with the request.
  std::vector<testing::X11WindowFrame> before;
  ASSERT_TRUE(eventually([&] { return !(before = mapped_windows(sandbox)).empty(); }, kProcessWaitBound))
      << "the main window on the display";

  testing::RawExchange shown = testing::exchange_raw(
      control, R"({"version":1,"command":"set_screen_tab","args":{"visible":true,"expanded":true}})"
               "\n");
  EXPECT_EQ(shown.connect_errno, 0);
  auto reply = json::parse_document(shown.reply, json::DuplicateKeys::KeepLast);
  ASSERT_TRUE(reply && reply->contains("result")) << shown.reply;
  EXPECT_TRUE(reply->at("result").value("tabVisible", false)) << shown.reply;

  // The overlay window's page starts and reads the snapshot through the real bridge.
  const std::string expected[] = {"Page call from overlay: get_snapshot answered."};
  ASSERT_TRUE(logged(program, expected)) << program.standard_error_so_far();
  std::optional<PageView> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = testing::latest_page_view(program.standard_error_so_far(), "overlay");
        return seen && seen->text.find("Hide panel; keep recording") != std::string::npos &&
               seen->text.find("Record meeting") != std::string::npos &&
               seen->text.find("Open app") != std::string::npos;
      },
      kProcessWaitBound, 50ms))
      << "the tab's controls; the overlay shows: " << (seen ? seen->text : std::string("nothing yet"));

  // The status-notifier protocol of this desktop never tells an item where its icon is drawn, so
  // the icon's place is the one the application takes for it: the top centre of the one screen.
  std::optional<testing::X11ScreenSize> screen = testing::screen_size(sandbox.display.name());
  ASSERT_TRUE(screen);
  const LogicalRect icon = default_tab_anchor(
      {DisplayInfo{.width = double(screen->width), .height = double(screen->height), .is_main = true}});
  std::vector<testing::X11WindowFrame> appeared;
  const auto hangs_below_icon = [&](const testing::X11WindowFrame& frame) {
    return frame.width == int(kPanelWidth) && frame.height == int(kPanelHeight) &&
           frame.x * 2 + frame.width == int(icon.x * 2 + icon.width) && frame.y == int(icon.y + icon.height);
  };
  EXPECT_TRUE(eventually(
      [&] {
        appeared.clear();
        for (testing::X11WindowFrame& frame : mapped_windows(sandbox)) {
          const bool known = std::ranges::any_of(before, [&](const auto& old) { return old.id == frame.id; });
          if (!known) appeared.push_back(std::move(frame));
        }
        return appeared.size() == 1 && hangs_below_icon(appeared.front());
      },
      kProcessWaitBound, 50ms))
      << "one new window of " << kPanelWidth << "x" << kPanelHeight << " centred below the icon at (" << icon.x << ", "
      << icon.y << ") " << icon.width << "x" << icon.height << "; new windows: " << describe(appeared)
      << "; before: " << describe(before);
  keep_screenshot(sandbox, "screen-tab");

  expect_clean_exit_on_sigterm(program);
}

// A run that ended without its orderly exit leaves its session marker; the next start finds the
// crash, opens Feedback for it and the page asks the real bridge to prepare the crash report. The
// control socket cannot open Feedback itself: only the crash does.
TEST(DesktopFrontEnd, ACrashLeftByAnUncleanRunOpensFeedbackWhichPreparesItsReport) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FrontEndSandbox sandbox;
  prepare_finished_setup(sandbox.data.path());
  testing::write_file(sandbox.data / "crash" / "session.json", R"({"pid":1,"version":"0.28.7","startedAt":""})");
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());

  const std::string expected[] = {
      "Page call from main: get_pending_crash answered.",
      "Page call from main: prepare_report answered.",
  };
  ASSERT_TRUE(logged(program, expected)) << program.standard_error_so_far();
  PageView seen;
  EXPECT_TRUE(main_page_shows(
      program,
      [](const PageView& view) {
        return view.page == "report" && view.text.find("Murmlet closed unexpectedly") != std::string::npos &&
               view.text.find("Show what will be sent") != std::string::npos;
      },
      seen))
      << "Feedback with the crash's report; " << describe(seen);
  keep_screenshot(sandbox, "feedback-crash");

  const std::filesystem::path control = control_socket(sandbox);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, kProcessWaitBound))
      << "the control socket; " << program.standard_error_so_far();
  testing::RawExchange refused =
      testing::exchange_raw(control, R"({"version":1,"command":"show_page","args":{"page":"report"}})"
                                     "\n");
  EXPECT_EQ(refused.connect_errno, 0);
  EXPECT_NE(refused.reply.find("\"ok\":false"), std::string::npos) << refused.reply;
  EXPECT_NE(refused.reply.find("Choose a settings page."), std::string::npos) << refused.reply;

  expect_clean_exit_on_sigterm(program);
}

}  // namespace
}  // namespace murmlet
