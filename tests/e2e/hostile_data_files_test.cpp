// The real application over a data folder where one file at a time is something other than the
// regular file its owner writes: a FIFO no one writes to, a link to /dev/zero, a link out of the
// folder, a folder. The start and every command that reads that file answer within their bounds
// (with a refusal or a default), and the application stays small and quits.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/placed_program.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Every file the data folder can hold that a start or a command reads, by its place in the folder.
const std::vector<std::string> kDataFileNames = {
    "settings.json",
    "setup-seen.json",
    "vocabulary.json",
    "learning.json",
    "ai-settings.json",
    "model-policy.json",
    "openrouter-key.keychain.json",
    "agent-integration.json",
    "agent-integration.lock",
    "last-published.json",
    "dictations/hostile.json",
    "meetings/hostile.json",
    "logs/delivery.jsonl",
    "diagnostics/recognition.jsonl",
    "crash/session.json",
    "crash/last-panic.json",
    "crash/pending.json",
    "models/paths.json",
    "models/converter.json",
    "models/.murmlet-verification-v1.json",
};

enum class Hostile { Fifo, LinkToDevZero, LinkOutOfTheFolder, Folder };

std::string hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::Fifo: return "Fifo";
    case Hostile::LinkToDevZero: return "LinkToDevZero";
    case Hostile::LinkOutOfTheFolder: return "LinkOutOfTheFolder";
    case Hostile::Folder: return "Folder";
  }
  return "";
}

// The highest resident size the process has reached, from /proc; 0 when it cannot be read.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A generous bound for one answer of the application on a heavily loaded machine.
constexpr auto kAnswerBound = 120s;
// A start that has read its whole data folder and still stays this small read no file whole
// from a source without an end.
constexpr std::uint64_t kResidentBound = 1024ull * 1024 * 1024;

class HostileDataFile : public ::testing::TestWithParam<Hostile> {
 protected:
  TempDir home;
  TempDir data;
  TempDir elsewhere;
  // The application and its tool as installed, so that the start's agent pass reads its marker
  // and takes its lock: from the build tree it does neither.
  TempDir installed;
  const fs::path application_path = testing::place_program(fs::canonical(MURMLET_BINARY), installed.path());
  const fs::path installed_tool = testing::place_program(fs::canonical(MURMLET_CLI_BINARY), installed.path());
  std::map<std::string, std::string> environment = {
      {"HOME", home.path().string()},
      {"MURMLET_DATA_DIR", data.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };

  void make_hostile(const std::string& name) {
    const fs::path path = data / name;
    fs::create_directories(path.parent_path());
    switch (GetParam()) {
      case Hostile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name; break;
      case Hostile::LinkToDevZero: fs::create_symlink("/dev/zero", path); break;
      case Hostile::LinkOutOfTheFolder: {
        const fs::path outside = elsewhere.path() / fs::path(name).filename();
        testing::write_file(outside, "{}");
        fs::create_symlink(outside, path);
        break;
      }
      case Hostile::Folder: fs::create_directories(path / "inside"); break;
    }
  }

  void empty_folders() {
    for (const auto& entry : fs::directory_iterator(data.path())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) fs::remove_all(entry.path());
    fs::remove_all(home / "Library");
  }

  // One run of murmlet-cli that must end within the bound; what it printed does not matter.
  void answers_within_bound(const std::vector<std::string>& words, const std::string& what) {
    std::vector<std::string> argv = {"murmlet-cli", "--no-launch"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = testing::start_program(MURMLET_CLI_BINARY, argv, environment);
    auto ended = run.wait_for_exit(kAnswerBound);
    EXPECT_TRUE(ended.has_value()) << what << " did not answer within " << kAnswerBound.count() << " s";
  }
};

TEST_P(HostileDataFile, StartAndCommandsAnswerAndTheApplicationQuits) {
  for (const std::string& name : kDataFileNames) {
    SCOPED_TRACE(name);
    empty_folders();
    make_hostile(name);
    if (HasFatalFailure()) return;

    auto application = testing::start_program(application_path, {"Murmlet"}, environment);
    // The start answers the tool, or refuses the data folder and ends; it never waits on the file.
    std::optional<testing::ProgramRun> ended;
    const bool settled = testing::eventually(
        [&] {
          auto ping = testing::run_program(MURMLET_CLI_BINARY, {"murmlet-cli", "--no-launch", "ping"}, environment);
          if (ping.exit_status == 0) return true;
          ended = application.wait_for_exit(0ms);
          return ended.has_value();
        },
        kAnswerBound, 100ms);
    ASSERT_TRUE(settled) << "the start neither served nor ended: " << application.standard_error_so_far();
    if (ended) continue;

    answers_within_bound({"snapshot"}, "get_snapshot");
    answers_within_bound({"settings", "get"}, "settings get");
    answers_within_bound({"models"}, "get_model_library");
    answers_within_bound({"ai"}, "get_ai_settings");
    answers_within_bound({"vocabulary"}, "get_vocabulary");
    answers_within_bound({"invoke", "get_learning"}, "get_learning");
    answers_within_bound({"invoke", "list_dictations", R"({"limit": 10})"}, "list_dictations");
    answers_within_bound({"invoke", "apply_setup_profile", R"({"profile": "light"})"}, "apply_setup_profile");
    answers_within_bound({"invoke", "complete_setup"}, "complete_setup");
    EXPECT_LT(peak_resident_bytes(application.pid()), kResidentBound);

    answers_within_bound({"quit"}, "quit");
    auto quit = application.wait_for_exit(kAnswerBound);
    ASSERT_TRUE(quit.has_value()) << "the quit did not finish: " << application.standard_error_so_far();
    EXPECT_EQ(quit->exit_status, 0) << quit->standard_error;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostileDataFile,
                         ::testing::Values(Hostile::Fifo, Hostile::LinkToDevZero, Hostile::LinkOutOfTheFolder,
                                           Hostile::Folder),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return hostile_name(info.param); });

}  // namespace
}  // namespace murmlet
