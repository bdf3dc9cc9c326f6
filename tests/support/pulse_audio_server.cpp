/*
 * Runs a PulseAudio server of its own for each test and directs this process to it through
 * environment variables. SetUp makes the folders, spawns the server, sets the variables and polls
 * until a device listing succeeds; a step that shows no server can run skips the test. The
 * server's pid is the state that links the two halves: it is -1 unless a child is left for
 * TearDown to stop and reap.
 */
#include "support/pulse_audio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "platform/audio_backend.h"
#include "support/eventually.h"
#include "support/program_run.h"

namespace murmlet::testing {

using namespace std::chrono_literals;

// The folders are tried in this order and the first executable hit wins; PATH is not consulted.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void PulseAudioServerTest::SetUp() {
  std::optional<std::filesystem::path> program = find_program("pulseaudio");
  if (!program) GTEST_SKIP() << "No PulseAudio server can run here: the pulseaudio program is not installed.";
  std::filesystem::create_directories(folder / "home");
  std::filesystem::create_directories(folder / "config");
  std::filesystem::create_directories(folder / "run");
  // The XDG base directory specification wants the runtime folder open to its owner alone.
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
  std::string socket = (folder / "native").string();

  // With -n the server skips its default start-up script and loads just the modules named here.
  // Staying in the foreground keeps it a direct child, so the pid from the spawn is the one to
  // wait for and signal, and the idle time of -1 stops it from quitting while no client is
  // connected.
  std::vector<std::string> arguments = {
      program->string(),
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "--realtime=no",
      "--high-priority=no",
      "--log-target=stderr",
      // Shared-memory blocks trip an assertion of the server's own under load (it aborts in
      // memblock_replace_import after "Cannot send block reference with non-registered memfd
      // ID"); copying the blocks over the socket avoids it and changes nothing that is heard.
      "--disable-shm=yes",
  };
  for (const std::string& module : server_modules()) {
    arguments.push_back("-L");
    arguments.push_back(module);
  }
  // The socket opens last, so that the first client to get an answer finds every device the
  // test asked for already there.
  arguments.push_back("-L");
  arguments.push_back("module-native-protocol-unix socket=" + socket + " auth-anonymous=1");
  // This is the server's entire environment, not an addition to ours, so sound or session
  // variables of the desktop don't reach it.
  std::vector<std::string> environment = {"HOME=" + (folder / "home").string(),
                                          "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                          "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                                          "PULSE_RUNTIME_PATH=" + (folder / "run").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string log = (folder / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error duplicates the descriptor of the log instead of opening the file again, so both
  // streams share one offset and don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int spawned = posix_spawn(&server, program->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified, and TearDown acts on any value above zero.
    server = -1;
    GTEST_SKIP() << "No PulseAudio server can run here: it could not be started (" << std::strerror(spawned) << ").";
  }

  // This process talks to that server only, with a home and data folder of its own.
  pulse_server.emplace("PULSE_SERVER", ("unix:" + socket).c_str());
  home.emplace("HOME", (folder / "home").c_str());
  config_home.emplace("XDG_CONFIG_HOME", (folder / "config").c_str());
  runtime_dir.emplace("XDG_RUNTIME_DIR", (folder / "run").c_str());
  data_dir.emplace("MURMLET_DATA_DIR", (folder / "data").c_str());

  platform::AudioBackend backend = platform::pulse_audio_backend();
  bool ended = false;
  const std::chrono::steady_clock clock;
  // The poll stops for either outcome, an answer or the server's exit. It returns true for both,
  // which is why `ended` has to be looked at before `answered`.
  const bool answered = poll_until(clock, clock.now() + kProcessWaitBound, 20ms, [&] {
    if (backend.list_devices()) return true;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, and that
    // second result also reaps it.
    ended = waitpid(server, &status, WNOHANG) == server;
    return ended;
  });
  if (ended) {
    // The child is already reaped and its pid may be given to another process, so TearDown must
    // not signal it.
    server = -1;
    GTEST_SKIP() << "No PulseAudio server can run here; it ended at once:\n" << read_file(folder / "server.log");
  }
  if (answered) return;
  // Here the pid is kept: the server still runs, and googletest calls TearDown after a skip in
  // SetUp as well.
  GTEST_SKIP() << "No PulseAudio server can run here: it did not answer within "
               << std::chrono::duration_cast<std::chrono::seconds>(kProcessWaitBound).count() << " seconds.\n"
               << read_file(folder / "server.log");
}

void PulseAudioServerTest::TearDown() {
  // This guard matters beyond saving work: kill with -1 would signal every process this user may
  // signal, and with 0 the whole process group.
  if (server <= 0) return;
  // The server's own account of a failed test, before its folder goes.
  if (HasFailure())
    std::fprintf(stderr, "The PulseAudio server's log:\n%s\n", read_file(folder / "server.log").c_str());
  kill(server, SIGTERM);
  // The server gets two seconds to end by itself, checked every 10 ms, and the successful check
  // reaps it. After that SIGKILL, which can't be caught, makes the blocking wait below a short
  // one.
  if (eventually([&] { return waitpid(server, nullptr, WNOHANG) == server; }, 2s, 10ms)) return;
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}

// These match what SetUp sets for this process, apart from the data folder, and are in the form
// run_program takes as overrides.
std::map<std::string, std::string> PulseAudioServerTest::client_environment() const {
  return {{"PULSE_SERVER", "unix:" + (folder / "native").string()},
          {"HOME", (folder / "home").string()},
          {"XDG_CONFIG_HOME", (folder / "config").string()},
          {"XDG_RUNTIME_DIR", (folder / "run").string()}};
}

}  // namespace murmlet::testing
