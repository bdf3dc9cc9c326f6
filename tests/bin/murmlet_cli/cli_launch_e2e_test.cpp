// How murmlet-cli reaches an application that is not running: a copy of the tool beside a
// script named as the application, which runs this test binary as a stand-in application.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/threads.h"
#include "bin/murmlet_cli/fake_cli_server.h"
#include "bin/murmlet_cli/launch.h"
#include "bin/murmlet_cli/socket_client.h"
#include "json/json.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCliServer;
using testing::ok_reply;
using testing::ProgramRun;
using testing::TempDir;

long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_null_device(int fd) {
  struct stat stream {};
  struct stat null_device {};
  return fstat(fd, &stream) == 0 && stat("/dev/null", &null_device) == 0 && stream.st_rdev == null_device.st_rdev &&
         S_ISCHR(stream.st_mode);
}

// The stand-in application: arguments are the delay before it listens, its behaviour, then what
// the tool passed. It notes how it was started in $HOME/launched.json, answers ping and
// get_state, and ends once it has answered the tool's probe and its command ("serve"), or with
// the socket gone right after answering the probe ("vanish"). It writes what it served, and
// when it first served (steady time, which all processes share), to $HOME/served.json.
MURMLET_CHILD_ROUTINE(fake_murmlet_application) {
  fs::path home = std::getenv("HOME");
  int delay_ms = std::stoi(argv[0]);
  std::string behaviour = argv[1];
  json::Value launched = {
      {"pid", getpid()},
      {"ownProcessGroup", getpgrp() == getpid()},
      {"nullStreams", is_null_device(0) && is_null_device(1) && is_null_device(2)},
      {"arguments", std::vector<std::string>(argv + 2, argv + argc)},
  };
  testing::write_file(home / "launched.json", launched.dump());

  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  json::Value state = {{"state", "idle"}, {"settings", {{"asrModel", "m"}}}};
  std::size_t requests = behaviour == "vanish" ? 1 : 2;
  std::vector<std::string> served;
  long long first_request_ms = -1;
  {
    FakeCliServer server(cli::cli_socket_path(),
                         {{"ping", ok_reply({{"pid", getpid()}, {"protocol", 1}, {"version", "0.28.8"}})},
                          {"get_state", ok_reply(state)}},
                         requests);
    // Ends by itself, should the tool never come: after the longest wait of a test for a
    // process, longer than the tool's own wait for a start.
    (void)testing::eventually(
        [&] {
          served = server.commands();
          if (!served.empty() && first_request_ms < 0) first_request_ms = monotonic_ms();
          return served.size() >= requests;
        },
        testing::kProcessWaitBound, 10ms);
  }
  json::Value record = {{"served", served}, {"firstRequestMs", first_request_ms}};
  testing::write_file(home / "served.json", record.dump());
  return 0;
}

// A folder with a copy of the tool and, when asked, a script under an application's name.
class ApplicationLaunch : public ::testing::Test {
 public:
  void SetUp() override {
    // The started application outlives the tool; as the subreaper this test inherits it and
    // can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tool = install / "murmlet-cli";
    fs::copy_file(MURMLET_CLI_BINARY, tool);
    fs::permissions(tool, fs::perms::owner_all);
  }

  void TearDown() override {
    if (auto pid = launched_pid()) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  void write_application(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    testing::write_file(install / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(install / name, mode);
  }

  void write_fake_application(const std::string& name, int delay_ms, const std::string& behaviour) {
    write_application(name, "exec '" + testing::test_binary_path() + "' --child=fake_murmlet_application " +
                                std::to_string(delay_ms) + " " + behaviour + " \"$@\"");
  }

  ProgramRun run(const fs::path& program, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), program.string());
    return testing::run_program(program, arguments,
                                {{"HOME", home.path().string()}, {"MURMLET_DATA_DIR", data.path().string()}});
  }

  std::optional<pid_t> launched_pid() const {
    if (!fs::exists(home / "launched.json")) return std::nullopt;
    return json::Value::parse(testing::read_file(home / "launched.json"))["pid"].get<pid_t>();
  }

  json::Value launched() const { return json::Value::parse(testing::read_file(home / "launched.json")); }

  // What the stand-in served, once it has ended.
  json::Value served() {
    auto pid = launched_pid();
    if (!pid) return nullptr;
    waitpid(*pid, nullptr, 0);
    return json::Value::parse(testing::read_file(home / "served.json"));
  }

  TempDir install;
  TempDir home;
  TempDir data;
  fs::path tool;
};

TEST_F(ApplicationLaunch, StartsTheApplicationHiddenAndSendsTheCommandOnceItAnswers) {
  write_fake_application("Murmlet", 700, "serve");
  ProgramRun run = this->run(tool, {"status"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_error, "");
  auto status = json::Value::parse(run.standard_output);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["dictationModel"], "m");
  EXPECT_EQ(status["cli"], tool.string());

  json::Value start = launched();
  EXPECT_EQ(start["arguments"], json::Value::array({"--startup"}));
  EXPECT_EQ(start["ownProcessGroup"], true);
  EXPECT_EQ(start["nullStreams"], true);
  // The probes before the stand-in listened found nothing; one answered probe, then the
  // command once more.
  EXPECT_EQ(served()["served"], json::Value::array({"ping", "get_state"}));
}

TEST_F(ApplicationLaunch, StartsTheLowerCaseNameBesideTheFileALinkLeadsTo) {
  // A link to the tool in another folder, as one on the PATH would be: the application is
  // looked for beside the tool's own file.
  TempDir path_folder;
  fs::create_symlink(tool, path_folder / "murmlet-cli");
  write_fake_application("murmlet", 0, "serve");
  long long run_started_ms = monotonic_ms();
  ProgramRun run = this->run(path_folder / "murmlet-cli", {"ping"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(json::Value::parse(run.standard_output)["protocol"], 1);
  json::Value record = served();
  EXPECT_EQ(record["served"], json::Value::array({"ping", "ping"}));
  // The stand-in listened at once, but the first probe waits one interval.
  EXPECT_GE(record["firstRequestMs"].get<long long>() - run_started_ms, 500);
}

TEST_F(ApplicationLaunch, ReportsEachWayTheStartCanFail) {
  struct Case {
    std::string name;
    std::function<void(ApplicationLaunch&)> prepare;
    std::vector<std::string> arguments;
    int exit_status;
    std::string error;
    bool stand_in_started = false;
  };
  const Case cases[] = {
      {"no application beside the tool",
       [](ApplicationLaunch&) {},
       {"ping"},
       3,
       "error: Murmlet is not running, and the app was not found beside " + tool.string() + ".\n"},
      {"a folder under the application's name",
       [](ApplicationLaunch& test) { fs::create_directory(test.install / "Murmlet"); },
       {"ping"},
       3,
       "error: Murmlet is not running, and the app was not found beside " + tool.string() + ".\n"},
      {"an application file that cannot be run",
       [](ApplicationLaunch& test) { test.write_application("Murmlet", "exit 0", fs::perms::owner_read); },
       {"ping"},
       1,
       "error: Cannot start " + (install / "Murmlet").string() + ": Permission denied\n"},
      {"an application that ends at once",
       [](ApplicationLaunch& test) { test.write_application("Murmlet", "exit 0"); },
       {"ping"},
       3,
       "error: Murmlet is running but does not accept CLI commands. Update Murmlet, or quit and reopen it, then try "
       "again.\n"},
      {"an application that goes away after answering the probe",
       [](ApplicationLaunch& test) { test.write_fake_application("Murmlet", 0, "vanish"); },
       {"ping"},
       3,
       "error: Murmlet started but is not answering: No such file or directory\n",
       true},
      {"--no-launch",
       [](ApplicationLaunch& test) { test.write_fake_application("Murmlet", 0, "serve"); },
       {"ping", "--no-launch"},
       3,
       "error: Murmlet is not running (No such file or directory).\n"},
      {"quit",
       [](ApplicationLaunch& test) { test.write_fake_application("Murmlet", 0, "serve"); },
       {"quit"},
       3,
       "error: Murmlet is not running (No such file or directory).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& name : {install / "Murmlet", install / "murmlet"}) fs::remove_all(name);
    fs::remove(home / "launched.json");
    c.prepare(*this);
    auto started = std::chrono::steady_clock::now();
    ProgramRun run = this->run(tool, c.arguments);
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, c.error);
    // The tool gave up on its own, not at the end of its wait for a start (the probes after a
    // start that ended are counted on a manual clock in ApplicationStartWait).
    EXPECT_LT(std::chrono::steady_clock::now() - started, cli::kStartLimit);
    EXPECT_EQ(fs::exists(home / "launched.json"), c.stand_in_started);
    if (launched_pid()) served();
  }
}

TEST_F(ApplicationLaunch, SaysAtOnceThatASocketPathTooLongToBindCannotAnswerAndStartsNothing) {
  // A home folder so deep that the control socket's path cannot fit a socket address: no
  // application started now could ever answer on it.
  const fs::path long_home = home / std::string(100, 'h');
  fs::create_directories(long_home);
  const fs::path socket_path = long_home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  ASSERT_GT(socket_path.native().size(), cli::kMaxSocketPathBytes);
  write_fake_application("Murmlet", 0, "serve");
  ProgramRun run = testing::run_program(tool, {tool.string(), "ping"},
                                        {{"HOME", long_home.string()}, {"MURMLET_DATA_DIR", data.path().string()}});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "error: Murmlet is not running (The socket path " + socket_path.string() +
                                    " is longer than 103 bytes.).\n");
  EXPECT_FALSE(fs::exists(long_home / "launched.json")) << "an application was started";
}

}  // namespace
}  // namespace murmlet
