// The first run of the real program on a virtual X server, walked as a person walks it: the
// pointer over the window and the keyboard (xdotool), reading what the page shows from the page's
// own reports. A fresh data folder opens the flow in place of the pages; walking it to its end
// leaves the terms, the profile and the finished set-up in the data folder, and the next start
// opens the Dictation page.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/eventually.h"
#include "support/page_view.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "support/unix_client.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kProcessWaitBound;
using testing::PageView;
using testing::TempDir;

constexpr const char* kXdotool = "/usr/bin/xdotool";
// More than every control of a step, the window's own buttons included.
constexpr int kMostTabsPerControl = 80;

struct FirstRunSandbox {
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
  std::filesystem::path control_socket() const {
    return home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  }
};

std::string describe_view(const PageView& view) {
  return "the page " + view.page.value_or("(none)") + " in \"" + view.area + "\" with the focus on \"" + view.focus +
         "\" shows:\n" + view.text;
}

// One run of xdotool on the sandbox's display; its standard output, or none when it failed.
std::optional<std::string> run_xdotool(const FirstRunSandbox& sandbox, std::vector<std::string> words) {
  words.insert(words.begin(), "xdotool");
  testing::ProgramRun run = testing::run_program(kXdotool, words, {{"DISPLAY", sandbox.display.name()}});
  if (run.exit_status != 0) return std::nullopt;
  return run.standard_output;
}

// Waits until the main window's page reports a view for which `shows` holds.
bool first_run_page_shows(testing::RunningProgram& program, const std::function<bool(const PageView&)>& shows,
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

bool contains(const PageView& view, std::string_view text) { return view.text.find(text) != std::string::npos; }

// The flow on its step `number`, with its dwell passed (no "Continue in" left).
bool on_step(testing::RunningProgram& program, int number, PageView& seen) {
  const std::string header = "Step " + std::to_string(number) + " of 11";
  return first_run_page_shows(
      program,
      [&](const PageView& view) {
        return view.area == "page-area flow" && contains(view, header) && !contains(view, "Continue in ");
      },
      seen);
}

// Puts the pointer over the main window and gives it the keyboard, as a person clicking into the
// window would: on the page area's margin, where no control lies.
bool take_keyboard(const FirstRunSandbox& sandbox) {
  std::optional<std::string> windows =
      run_xdotool(sandbox, {"search", "--sync", "--onlyvisible", "--name", "^Murmlet$"});
  if (!windows) return false;
  std::istringstream ids(*windows);
  std::string window;
  if (!(ids >> window)) return false;
  return run_xdotool(sandbox, {"mousemove", "--sync", "--window", window, "8", "400", "click", "1"}) &&
         run_xdotool(sandbox, {"windowfocus", "--sync", window});
}

// Presses Tab until the focus is on the control whose text is `label`, each press awaited
// through the page's report of the focus move.
bool tab_to(const FirstRunSandbox& sandbox, testing::RunningProgram& program, std::string_view label, PageView& seen) {
  for (int press = 0; press < kMostTabsPerControl; ++press) {
    std::optional<PageView> before = testing::latest_page_view(program.standard_error_so_far());
    const std::size_t moves = before ? before->focus_count : 0;
    if (!run_xdotool(sandbox, {"key", "--clearmodifiers", "Tab"})) return false;
    // Every press is reported, so that the next one is pressed only once this one has moved the
    // focus: a Tab past the page's last control leaves the page and reports no focus, and the
    // next one comes back.
    const bool moved = eventually(
        [&] {
          std::optional<PageView> view = testing::latest_page_view(program.standard_error_so_far());
          if (!view || view->focus_count <= moves) return false;
          seen = std::move(*view);
          return true;
        },
        kProcessWaitBound, 20ms);
    if (!moved) return false;
    if (seen.focus == label) return true;
  }
  return false;
}

bool press(const FirstRunSandbox& sandbox, std::string_view key) {
  return run_xdotool(sandbox, {"key", "--clearmodifiers", std::string(key)}).has_value();
}

std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  auto value = json::parse_document(text.str(), json::DuplicateKeys::KeepLast);
  if (!value) return std::nullopt;
  return *value;
}

// A control-socket command's result, or none.
std::optional<json::Value> socket_result(const FirstRunSandbox& sandbox, std::string_view command) {
  testing::RawExchange asked = testing::exchange_raw(
      sandbox.control_socket(), "{\"version\":1,\"command\":\"" + std::string(command) + "\",\"args\":{}}\n");
  auto reply = json::parse_document(asked.reply, json::DuplicateKeys::KeepLast);
  if (!reply || !reply->contains("result")) return std::nullopt;
  return reply->at("result");
}

void end_program(testing::RunningProgram& program) {
  program.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = program.wait_for_exit(kProcessWaitBound);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  // WebKit writes every console message of the pages here; an uncaught error is one of them.
  EXPECT_EQ(ended->standard_output.find("CONSOLE"), std::string::npos) << ended->standard_output;
}

TEST(FirstRunWindow, AFreshDataFolderShowsTheFlowsTermsStepAndRefusesNavigation) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  if (!std::filesystem::exists(kXdotool)) GTEST_SKIP() << "Needs xdotool (scripts/install-deps installs it).";
  FirstRunSandbox sandbox;
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());

  PageView seen;
  ASSERT_TRUE(on_step(program, 1, seen)) << "the welcome step; " << describe_view(seen);
  EXPECT_TRUE(contains(seen, "Welcome to Murmlet") && contains(seen, "First-time setup")) << describe_view(seen);
  ASSERT_TRUE(take_keyboard(sandbox)) << "the main window under the pointer";
  ASSERT_TRUE(tab_to(sandbox, program, "Continue", seen)) << describe_view(seen);
  ASSERT_TRUE(press(sandbox, "Return"));

  ASSERT_TRUE(on_step(program, 2, seen)) << "the terms step; " << describe_view(seen);
  EXPECT_TRUE(contains(seen, "Terms of Use") && contains(seen, "I agree to the Murmlet Terms of Use") &&
              contains(seen, "This text only holds the place of the maker's Terms of Use"))
      << describe_view(seen);

  // A page asked for through the control socket does not open while the flow is shown.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.control_socket()); }, kProcessWaitBound));
  testing::RawExchange shown =
      testing::exchange_raw(sandbox.control_socket(), R"({"version":1,"command":"show_page","args":{"page":"setup"}})"
                                                      "\n");
  EXPECT_NE(shown.reply.find("\"ok\":true"), std::string::npos) << shown.reply;
  // The event reached the page before the keys that follow it: what the page reports after
  // them is still the flow.
  ASSERT_TRUE(tab_to(sandbox, program, "I agree to the Murmlet Terms of Use", seen)) << describe_view(seen);
  EXPECT_EQ(seen.area, "page-area flow") << describe_view(seen);
  EXPECT_FALSE(seen.page.has_value()) << describe_view(seen);
  EXPECT_TRUE(contains(seen, "Step 2 of 11")) << describe_view(seen);

  // Nothing is saved before the agreement.
  std::optional<json::Value> settings = read_json_file(sandbox.data / "settings.json");
  if (settings) {
    EXPECT_EQ(settings->at("settings").value("termsAcceptedVersion", 0), 0) << settings->dump();
  }
  end_program(program);
}

TEST(FirstRunWindow, WalkingTheFlowToItsEndSavesTheChoicesAndTheNextStartOpensDictation) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  if (!std::filesystem::exists(kXdotool)) GTEST_SKIP() << "Needs xdotool (scripts/install-deps installs it).";
  FirstRunSandbox sandbox;
  testing::RunningProgram program = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  PageView seen;
  ASSERT_TRUE(on_step(program, 1, seen)) << "the welcome step; " << describe_view(seen);
  ASSERT_TRUE(take_keyboard(sandbox)) << "the main window under the pointer";
  const auto continue_from = [&](int step, std::string_view button = "Continue") {
    EXPECT_TRUE(on_step(program, step, seen)) << "step " << step << "; " << describe_view(seen);
    EXPECT_TRUE(tab_to(sandbox, program, button, seen)) << describe_view(seen);
    EXPECT_TRUE(press(sandbox, "Return"));
  };
  continue_from(1);

  // The terms: the box with the space bar, then the agreement.
  ASSERT_TRUE(on_step(program, 2, seen)) << describe_view(seen);
  ASSERT_TRUE(tab_to(sandbox, program, "I agree to the Murmlet Terms of Use", seen)) << describe_view(seen);
  ASSERT_TRUE(press(sandbox, "space"));
  continue_from(2, "Agree and continue");
  continue_from(3);

  // The microphone: this sandbox has no sound server, so the check cannot hear; confirm by hand.
  ASSERT_TRUE(on_step(program, 4, seen)) << describe_view(seen);
  ASSERT_TRUE(tab_to(sandbox, program, "It's working", seen)) << describe_view(seen);
  ASSERT_TRUE(press(sandbox, "Return"));
  ASSERT_TRUE(first_run_page_shows(
      program, [](const PageView& view) { return contains(view, "Microphone confirmed. You can continue."); }, seen))
      << describe_view(seen);
  continue_from(4);
  continue_from(5);
  continue_from(6);
  continue_from(7);

  // The downloads: every row that would download is unchecked, so that nothing leaves this
  // computer; the profile is applied with its models skipped.
  ASSERT_TRUE(on_step(program, 8, seen)) << describe_view(seen);
  std::optional<json::Value> profile = socket_result(sandbox, "get_hardware_profile");
  std::optional<json::Value> library = socket_result(sandbox, "get_model_library");
  ASSERT_TRUE(profile && library);
  const json::Value& balanced = profile->at("recommendations").at("balanced");
  const std::vector<std::string> ids = {balanced.at("asrModel").get<std::string>(), "murmlet-punct-v2",
                                        balanced.at("notesModel").get<std::string>(), "moonshine-tiny-streaming",
                                        "nemotron-3-diarization"};
  std::vector<std::string> rows;
  for (const json::Value& model : library->at("models")) {
    const std::string id = model.at("id").get<std::string>();
    const std::string name = model.at("name").get<std::string>();
    if (std::ranges::find(ids, id) != ids.end() && contains(seen, name)) rows.push_back(name);
  }
  if (contains(seen, "FFmpeg")) rows.push_back("FFmpeg");
  ASSERT_FALSE(rows.empty()) << describe_view(seen);
  for (const std::string& name : rows) {
    ASSERT_TRUE(tab_to(sandbox, program, name, seen)) << name << "; " << describe_view(seen);
    ASSERT_TRUE(press(sandbox, "space"));
  }
  continue_from(8, "Download and continue");
  continue_from(9);
  continue_from(10);
  ASSERT_TRUE(on_step(program, 11, seen)) << "the ready step; " << describe_view(seen);
  continue_from(11, "Go to Murmlet");
  ASSERT_TRUE(first_run_page_shows(
      program, [](const PageView& view) { return view.page == "dictation" && view.area == "page-area"; }, seen))
      << "the Dictation page after the flow; " << describe_view(seen);

  std::optional<json::Value> settings = read_json_file(sandbox.data / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("settings").value("termsAcceptedVersion", 0), 1) << settings->dump();
  EXPECT_FALSE(settings->at("settings").value("termsAcceptedAt", std::string()).empty()) << settings->dump();
  EXPECT_EQ(settings->at("settings").value("setupProfile", std::string()), "balanced") << settings->dump();
  std::optional<json::Value> progress = read_json_file(sandbox.data / "setup-seen.json");
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->value("seen", false)) << progress->dump();
  end_program(program);

  // The next start goes past every gate to the Dictation page.
  testing::RunningProgram next = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  EXPECT_TRUE(first_run_page_shows(
      next, [](const PageView& view) { return view.page == "dictation" && view.area == "page-area"; }, seen))
      << "the Dictation page on the next start; " << describe_view(seen);
  end_program(next);
}

}  // namespace
}  // namespace murmlet
