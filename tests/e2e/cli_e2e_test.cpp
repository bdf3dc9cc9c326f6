// The real programs over the control socket: Murmlet running headless, murmlet-cli driving it.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "json/json.h"
#include "meetings/meeting_record.h"
#include "support/eventually.h"
#include "support/meeting_library.h"
#include "support/placed_program.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

struct RunningApplication : ::testing::Test {
  TempDir home;
  TempDir data;
  std::map<std::string, std::string> environment = {
      {"HOME", home.path().string()},
      {"MURMLET_DATA_DIR", data.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };

  ProgramRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), "murmlet-cli");
    return testing::run_program(MURMLET_CLI_BINARY, args, environment);
  }

  fs::path socket_path() const { return home / "Library" / "Application Support" / "Murmlet" / "cli.sock"; }

  // Asks the application to quit and expects a clean exit.
  void quit(testing::RunningProgram& application) {
    EXPECT_EQ(cli({"quit"}).exit_status, 0);
    auto ended = application.wait_for_exit(testing::kProcessWaitBound);
    ASSERT_TRUE(ended.has_value()) << "the application to end after its quit";
    EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  }

  // Waits until the application answers ping without being started by the tool.
  bool wait_until_serving() {
    return testing::eventually(
        [&] {
          return cli({"--no-launch", "ping"}).exit_status == 0;
        },
        testing::kProcessWaitBound, std::chrono::milliseconds(50));
  }
};

TEST_F(RunningApplication, AnswersTheToolAndQuitsCleanly) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());

  ProgramRun ping = cli({"ping"});
  ASSERT_EQ(ping.exit_status, 0) << ping.standard_error;
  auto pong = json::parse_document(ping.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(pong.has_value()) << ping.standard_output;
  EXPECT_EQ((*pong)["pid"], application.pid());
  EXPECT_EQ((*pong)["protocol"], 1);
  EXPECT_EQ((*pong)["version"], MURMLET_VERSION);

  ProgramRun status = cli({"status"});
  EXPECT_EQ(status.exit_status, 0) << status.standard_error;
  ProgramRun settings = cli({"settings", "get"});
  ASSERT_EQ(settings.exit_status, 0) << settings.standard_error;
  auto values = json::parse_document(settings.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)["hotkey"], "Ctrl+Space");

  // The report comes as one JSON text holding the compact report.
  ProgramRun diagnostics = cli({"diagnostics"});
  ASSERT_EQ(diagnostics.exit_status, 0) << diagnostics.standard_error;
  auto report_text = json::parse_document(diagnostics.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(report_text.has_value() && report_text->is_string()) << diagnostics.standard_output;
  auto report = json::parse_document(report_text->get<std::string>(), json::DuplicateKeys::Refuse);
  ASSERT_TRUE(report.has_value()) << diagnostics.standard_output;
  EXPECT_EQ((*report)["state"], "idle");
  EXPECT_EQ((*report)["meetingCount"], 0);

  ProgramRun quit = cli({"quit"});
  EXPECT_EQ(quit.exit_status, 0) << quit.standard_error;
  // The answer comes first; the quit sequence then runs to its exit.
  EXPECT_NE(quit.standard_output.find("quitting"), std::string::npos) << quit.standard_output;
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value()) << "the application to end after its quit";
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  std::string log = testing::read_file(data / "diagnostics" / "recognition.jsonl");
  EXPECT_NE(log.find("\"event\":\"desktop-start\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"event\":\"cli-quit-requested\""), std::string::npos) << log;
  EXPECT_LT(log.find("\"event\":\"cli-quit-requested\""), log.find("\"event\":\"shutdown-complete\"")) << log;
  EXPECT_TRUE(fs::exists(data / "crash")) << "the crash monitor prepared its folder";
  EXPECT_FALSE(fs::exists(data / "crash" / "session.json")) << "a quit is a clean exit";
}

TEST_F(RunningApplication, CopiesThroughTheSocketAndSaysWhyWithoutAClipboard) {
  fs::create_directories(data / "dictations");
  testing::write_file(
      data / "dictations" / "saved.json",
      R"({"id": "saved", "createdAt": "2026-01-05T09:03:07Z", "raw": "raw words", "published": "Words."})");
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());
  const fs::path socket = home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  auto ask = [&](std::string_view request) { return testing::exchange_raw(socket, request).reply; };

  // No display here: the copy reaches the clipboard and is told there is none.
  std::string copied = ask(R"({"version":1,"command":"copy_history","args":{"id":"saved","original":true}})"
                           "\n");
  EXPECT_NE(copied.find("Could not copy text to the clipboard: The clipboard is unavailable."), std::string::npos)
      << copied;
  std::string last = ask(R"({"version":1,"command":"copy_last_dictation"})"
                         "\n");
  EXPECT_NE(last.find("Finish a dictation before copying its text."), std::string::npos) << last;

  EXPECT_EQ(cli({"quit"}).exit_status, 0);
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value()) << "the application to end after its quit";
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

TEST_F(RunningApplication, PrintsTheSnapshotAndOpensASettingsPage) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());

  ProgramRun snapshot = cli({"snapshot"});
  ASSERT_EQ(snapshot.exit_status, 0) << snapshot.standard_error;
  auto state = json::parse_document(snapshot.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(state.has_value()) << snapshot.standard_output;
  EXPECT_EQ((*state)["settings"]["hotkey"], "Ctrl+Space");
  EXPECT_TRUE((*state)["devices"].is_array()) << snapshot.standard_output;

  ProgramRun opened = cli({"open", "meetings"});
  EXPECT_EQ(opened.exit_status, 0) << opened.standard_error << opened.standard_output;
  ProgramRun refused = cli({"open", "report"});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE((refused.standard_error + refused.standard_output).find("Choose a settings page."), std::string::npos)
      << refused.standard_error << refused.standard_output;

  EXPECT_EQ(cli({"quit"}).exit_status, 0);
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value()) << "the application to end after its quit";
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

// Detached meeting jobs followed with `meetings wait`: a job refused before its operation began
// is answered with its error, and one that fails once begun is started, and the wait then fails.
// A fresh data folder has no speech model, so every transcription that begins fails.
TEST_F(RunningApplication, FollowsDetachedTranscriptionsToTheirOutcome) {
  const std::string without_audio = "a1000000000000000000000000000000";
  const std::string never_transcribed = "a2000000000000000000000000000000";
  const std::string transcribed = "a3000000000000000000000000000000";
  {
    MeetingLibraryContext meetings{.store = make_data_store(data.path())};
    fs::create_directories(data / "meetings");
    MeetingRecord ready = testing::meeting_in_status(without_audio, "ready");
    ASSERT_TRUE(write_meeting_record(meetings, ready).has_value());
    ready.detail.id = never_transcribed;
    ASSERT_TRUE(write_meeting_record(meetings, ready).has_value());
    MeetingRecord done = testing::meeting_in_status(transcribed, "transcribed");
    done.detail.transcript = "Earlier words.";
    ASSERT_TRUE(write_meeting_record(meetings, done).has_value());
    for (const std::string& id : {never_transcribed, transcribed}) {
      std::vector<double> samples(16'000, 0.25);
      testing::write_wav_file(data / "meetings" / (id + ".wav"), 16'000, 1, testing::WavEncoding::Pcm16, samples);
    }
  }
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());

  ProgramRun refused = cli({"meetings", "transcribe", without_audio, "--detach"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.standard_output, "");
  EXPECT_EQ(refused.standard_error, "error: This meeting has no saved audio for the selected source.\n");

  struct Job {
    std::string id;
    std::string status_after;
  };
  for (const Job& job : {Job{never_transcribed, "failed"}, Job{transcribed, "transcribed"}}) {
    SCOPED_TRACE(job.id);
    ProgramRun started = cli({"meetings", "transcribe", job.id, "--detach"});
    EXPECT_EQ(started.exit_status, 0) << started.standard_error;
    EXPECT_EQ(started.standard_output, "{\n  \"started\": true\n}\n");

    ProgramRun waited = cli({"meetings", "wait", job.id.substr(0, 2)});
    EXPECT_EQ(waited.exit_status, 1) << waited.standard_output;
    auto brief = json::parse_document(waited.standard_output, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(brief.has_value()) << waited.standard_output << waited.standard_error;
    EXPECT_EQ((*brief)["id"], job.id);
    EXPECT_EQ((*brief)["status"], job.status_after);
    ASSERT_TRUE((*brief)["error"].is_string()) << waited.standard_output;
    const std::string error = (*brief)["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(waited.standard_error, "error: " + error + "\n");
  }
  quit(application);
}

// A home folder so deep that the control socket's path does not fit a socket address, with the
// data folder in its default place below it: the application starts and runs on without the
// control socket, and the tool says it is not running.
TEST(LongHomeFolder, ApplicationRunsOnWithoutItsControlSocket) {
  TempDir base;
  const fs::path home = base / std::string(80, 'h');
  const fs::path data = home / "Library" / "Application Support" / "Murmlet";
  fs::create_directories(home);
  ASSERT_GT((data / "cli.sock").native().size(), 103u);
  const std::map<std::string, std::string> environment = {
      {"HOME", home.string()},
      {"MURMLET_DATA_DIR", data.string()},
      {"XDG_CONFIG_HOME", (base / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  const fs::path log_path = data / "diagnostics" / "recognition.jsonl";
  auto log_has = [&](std::string_view event) {
    return fs::exists(log_path) &&
           testing::read_file(log_path).find("\"event\":\"" + std::string(event) + "\"") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return log_has("cli-server-stopped"); }, testing::kProcessWaitBound))
      << application.standard_error_so_far();

  // Still running, and still the one instance of its data folder: a second launch hands over.
  ASSERT_TRUE(application.wait_until_catching(SIGTERM, testing::kProcessWaitBound))
      << application.standard_error_so_far();
  auto second = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  auto handed_over = second.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(handed_over.has_value()) << "the second launch ran as an instance of its own";
  EXPECT_EQ(handed_over->exit_status, 0) << handed_over->standard_error;

  ProgramRun ping = testing::run_program(MURMLET_CLI_BINARY, {"murmlet-cli", "--no-launch", "ping"}, environment);
  EXPECT_EQ(ping.exit_status, 3) << ping.standard_error;
  EXPECT_NE(ping.standard_error.find("Murmlet is not running ("), std::string::npos) << ping.standard_error;

  application.send(SIGTERM);
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value()) << "the application to end on SIGTERM";
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

// Whatever stands at settings.json, the start goes on with the defaults, says why in the one
// message of the snapshot, and the next save lands as a regular file.
TEST_F(RunningApplication, StartsWhateverStandsAtTheSettingsFileAndSavesAFreshOne) {
  TempDir elsewhere;
  const fs::path settings_json = data / "settings.json";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(settings_json.c_str(), 0600), 0); }},
      {"link out of the data folder",
       [&] {
         testing::write_file(elsewhere / "settings.json", R"({"schemaVersion": 1, "settings": {}})");
         fs::create_symlink(elsewhere / "settings.json", settings_json);
       }},
      {"folder", [&] { fs::create_directories(settings_json / "inside"); }},
      {"dangling link", [&] { fs::create_symlink(data / "gone.json", settings_json); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(data.path())) fs::remove_all(entry.path());
    c.make();
    auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
    ASSERT_TRUE(wait_until_serving()) << application.standard_error_so_far();

    // The state as the start left it (a snapshot would first look for microphones, and without an
    // audio server say so instead).
    const std::string reply = testing::exchange_raw(socket_path(), "{\"version\":1,\"command\":\"get_state\"}\n").reply;
    auto answer = json::parse_document(reply, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(answer.has_value()) << reply;
    const json::Value& state = (*answer)["result"];
    ASSERT_TRUE(state["error"].is_string()) << reply;
    const std::string message = state["error"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Murmlet started with default settings because settings.json could not be used ("))
        << message;
    EXPECT_NE(message.find("); the old file was kept as settings.json.invalid-"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(".")) << message;
    EXPECT_EQ(state["settings"]["hotkey"], "Ctrl+Space");

    ProgramRun saved = cli({"settings", "set", "autoStopSeconds=5"});
    EXPECT_EQ(saved.exit_status, 0) << saved.standard_error << saved.standard_output;
    EXPECT_EQ(fs::symlink_status(settings_json).type(), fs::file_type::regular);
    EXPECT_NE(testing::read_file(settings_json).find("\"autoStopSeconds\": 5"), std::string::npos);
    quit(application);
  }
  EXPECT_EQ(testing::read_file(elsewhere / "settings.json"), R"({"schemaVersion": 1, "settings": {}})");
}

// Whether the peer of connection `fd` has neither closed it nor written to it: asked at once,
// without waiting.
bool connection_untouched(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) == 0;
}

// Two hundred clients that connect and never send a line do not keep the tool out: the answer
// comes while the newest silent client is still connected, before the server's half minute for a
// silent client has run out on any of the newest.
TEST_F(RunningApplication, AnswersTheToolWhileTwoHundredClientsStaySilent) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::open_silent_connection(socket_path());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }

  auto begin = std::chrono::steady_clock::now();
  ProgramRun status = cli({"status"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(status.exit_status, 0) << status.standard_error;
  EXPECT_TRUE(connection_untouched(silent.back()))
      << "the answer waited until the server gave up on a silent client (" << seconds << " s)";
  std::printf("status with 200 silent clients: %.3f s\n", seconds);

  for (int fd : silent) ::close(fd);
  quit(application);
}

std::size_t resident_bytes(pid_t pid) {
  std::string status = testing::read_file(fs::path("/proc") / std::to_string(pid) / "status");
  std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;  // "VmRSS:   123456 kB"
}

// Bursts of large hostile lines from several clients at once: once each burst is over, the
// memory comes back, round after round. (With glibc's own moving thresholds the program stays at
// two to three times its idle size after such a burst.)
TEST_F(RunningApplication, GivesMemoryBackAfterBurstsOfLargeRequests) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());
  std::string numbers;
  for (int i = 0; i < 600'000; ++i) numbers += "1,";
  const std::vector<std::string> large = {
      "x" + std::string(10 << 20, 'a') + "\n",                          // cut at 8 MiB, refused at its first byte
      R"({"version":1,"command":"ping","args":[)" + numbers + "1]}\n",  // a whole request of many values
  };
  const std::vector<std::string> small = {"\xFF\n", "{\"version\":2}\n", std::string(200, '[') + "\n",
                                          "{\"version\":1,\"command\":\"nope\"}\n"};
  for (int i = 0; i < 3; ++i) cli({"--no-launch", "ping"});
  const std::size_t idle = resident_bytes(application.pid());
  ASSERT_GT(idle, 0u);

  for (int round = 1; round <= 6; ++round) {
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        for (std::size_t i = 0; i < large.size(); ++i) {
          std::string reply = testing::exchange_raw(socket_path(), large[(c + i) % large.size()]).reply;
          EXPECT_TRUE(reply.starts_with("{\"ok\":")) << reply.substr(0, 200);
        }
        for (std::size_t i = 0; i < 12; ++i) (void)testing::exchange_raw(socket_path(), small[i % small.size()]);
      });
    }
    for (auto& client : clients) client.join();
    // The free heap is handed back on the blocking pool just after the last large reply.
    const bool given_back = testing::eventually([&] { return resident_bytes(application.pid()) <= 2 * idle; },
                                                testing::kProcessWaitBound, std::chrono::milliseconds(50));
    const std::size_t after = resident_bytes(application.pid());
    std::printf("round %d: resident %.1f MiB, idle %.1f MiB\n", round, after / 1048576.0, idle / 1048576.0);
    EXPECT_TRUE(given_back) << "the memory to come back after round " << round << ": resident " << after
                            << " bytes, idle " << idle;
  }
  EXPECT_EQ(cli({"--no-launch", "ping"}).exit_status, 0);
  quit(application);
}

// Under a file-creation mask of 000 the first start leaves nothing that others could write to,
// the folder it puts on PATH included.
TEST_F(RunningApplication, StartUnderAnOpenMaskLeavesNothingWritableByOthers) {
  environment["PATH"] = "/usr/bin:/bin";
  // The application and its tool as installed: from the build tree the start installs nothing.
  TempDir installed;
  const fs::path placed = testing::place_program(fs::canonical(MURMLET_BINARY), installed.path());
  testing::place_program(fs::canonical(MURMLET_CLI_BINARY), installed.path());
  std::optional<testing::RunningProgram> application;
  {
    testing::ScopedUmask open_mask(0);
    application.emplace(testing::start_program(placed, {"Murmlet"}, environment));
  }
  ASSERT_TRUE(wait_until_serving());
  const fs::path link = home / ".local" / "bin" / "murmlet-cli";
  ASSERT_TRUE(testing::eventually([&] { return fs::is_symlink(link); }, testing::kProcessWaitBound))
      << "the start puts the tool on PATH";
  ASSERT_TRUE(
      testing::eventually([&] { return fs::exists(data / "agent-integration.json"); }, testing::kProcessWaitBound))
      << "the start's agent pass to write its marker";
  quit(*application);

  std::vector<std::string> writable;
  for (const fs::path& root : {home.path(), data.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      if (!S_ISLNK(info.st_mode) && (info.st_mode & S_IWOTH)) writable.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(writable, std::vector<std::string>{});
  struct stat bin {};
  ASSERT_EQ(::stat((home / ".local" / "bin").c_str(), &bin), 0);
  EXPECT_EQ(bin.st_mode & 07777, 0755u);
}

TEST_F(RunningApplication, ToolReportsNotRunningWithoutLaunching) {
  ProgramRun ping = cli({"--no-launch", "ping"});
  EXPECT_EQ(ping.exit_status, 3) << ping.standard_error;
}

}  // namespace
}  // namespace murmlet
