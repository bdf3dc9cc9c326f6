// The local speech server under its real /bin/sh supervisor, with the test tree's stand-in for
// llama-server (tests/fakes/fake_llama_server.cpp) where the real server cannot show a fault:
// scripted /health, offload lines, a foreign listener on the port, odd completion replies.
#include "recognition/engines/llama_asr.h"

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "recognition/shared/worker_mode.h"
#include "support/child_routines.h"
#include "support/cpu_affinity.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMetalModel = "qwen3-asr-1.7b-q8-metal";

// A file that cannot be opened gives an empty string, so a test for missing text needs a test for
// present text beside it. The fields of cmdline and environ are separated by NUL bytes, which the
// string keeps.
std::string read_proc(int pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SpeechServerInstall : testing::FakeTextServerInstall {
  testing::TempDir files;
  // Orphaned descendants are handed to the test process, which lets the owner test wait for a
  // worker whose parent it has killed.
  testing::ScopedSubreaper subreaper;

  // The two model files hold a plain word each, which is enough because the launches under the id
  // test-model never have them loaded by a real server.
  SpeechServerInstall() {
    install_runtime();
    testing::write_file(files / "model.gguf", "model");
    testing::write_file(files / "projector.gguf", "projector");
  }

  // The metal model's decoder and projector in its folder, pinned, and the pins in force.
  void install_speech_model(std::string_view id = kMetalModel) {
    // An unknown id throws here, so a test cannot go on with a half-made install.
    GgufSpeechModel model = find_qwen3_gguf_model(id).value();
    const fs::path folder = optional_model_dir(models.path(), id);
    // The pin is keyed by repository key and file name, and comes from the very bytes written.
    // Decoder and projector get different seeds, so their contents differ.
    pins.files[model.decoder.repository_key + "/" + model.decoder.file_name] =
        testing::write_model_file(folder / model.decoder.file_name, testing::model_bytes(2048, 3));
    pins.files[model.projector.repository_key + "/" + model.projector.file_name] =
        testing::write_model_file(folder / model.projector.file_name, testing::model_bytes(2048, 4));
    // Must follow both pins, which come into force here.
    activate();
  }

  // The load limit of a start that must succeed is a child process's bound: such a start ends as
  // soon as the server is ready, and a starved machine starts the stand-in slowly.
  SpeechServerLaunch launch(SpeechBackend backend, std::chrono::milliseconds limit = testing::kProcessWaitBound) const {
    return {.models_root = models.path(),
            .model_id = "test-model",
            .backend = backend,
            .executable = runtime_dir() / "llama-server",
            .model_file = files / "model.gguf",
            .projector_file = files / "projector.gguf",
            .load_limit = limit};
  }

  // What concerns the start, such as log lines or an exit code, must be written before the launch.
  // A completion reply can be changed while the server runs, as RunningSpeechServer does.
  void script(const json::Value& value) const { write_script(runtime_dir(), value); }
};

TEST(SpeechOffloadLog, ReadsTheOffloadedLayersOfALogLine) {
  // An empty layers value means that the line does not confirm an offload.
  struct Case {
    std::string_view line;
    std::optional<std::uint32_t> layers;
  };
  // The count must lie between 1 and the total, so 0/33 and 34/33 are refused. A plus sign and
  // spaces around the whole fraction are accepted, but spaces around the slash are not. The line
  // with 3/4 fails for want of the closing "to GPU".
  const Case cases[] = {
      {"load_tensors: offloaded 33/33 layers to GPU", 33},
      {"load_tensors: offloaded 0/33 layers to GPU", std::nullopt},
      {"load_tensors: offloaded +5/+33 layers to GPU", 5},
      {"load_tensors: offloaded  7 / 33  layers to GPU", std::nullopt},
      {"load_tensors: offloaded  7/33  layers to GPU", 7},
      {"load_tensors: offloaded 34/33 layers to GPU", std::nullopt},
      {"load_tensors: offloaded x/33 layers to GPU", std::nullopt},
      {"load_tensors: offloaded 33 layers to GPU", std::nullopt},
      {"offloaded 3/4 layers", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gpu_offload_log_line(c.line), c.layers) << c.line;
}

TEST(SpeechServerPid, AcceptsOnlyAnotherProcessAboveOne) {
  struct Case {
    std::string script;
    std::optional<std::uint32_t> pid;
  };
  // The PID is later used for signals, where 0 would mean the caller's own group and 1 is init.
  // The shell's $$ is the supervisor's own PID and so not a separate server. 4294967296 is 2 to
  // the power 32, one more than the 32-bit type holds, and "true" closes the pipe without writing
  // anything. The line end is optional, as the printf of 4244 shows.
  const Case cases[] = {
      {"echo 4242", 4242},
      {"printf ' +4243 \\n'", 4243},
      {"printf 4244", 4244},
      {"echo 0", std::nullopt},
      {"echo 1", std::nullopt},
      {"echo $$", std::nullopt},
      {"echo not-a-number", std::nullopt},
      {"echo 4294967296", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    auto child = platform::spawn_child(
        {.program = "/bin/sh", .arguments = {"-c", c.script}, .standard_output = platform::ChildStream::Pipe});
    ASSERT_TRUE(child);
    auto pid = read_speech_server_pid(*child);
    if (c.pid) {
      ASSERT_TRUE(pid) << c.script << ": " << pid.error().message;
      EXPECT_EQ(*pid, *c.pid);
    } else {
      ASSERT_FALSE(pid) << c.script;
      EXPECT_EQ(pid.error().message, "Invalid speech server PID from supervisor.") << c.script;
    }
    EXPECT_LT(child->standard_output.fd, 0) << "the PID pipe is taken and closed";
  }
  // A default child has no output pipe, which must give an error of its own and not a failed read.
  platform::ChildProcess without_pipe;
  EXPECT_EQ(read_speech_server_pid(without_pipe).error().message, "Missing speech server PID pipe.");
  // Octal 377 is the byte 0xFF, which never occurs in valid UTF-8. It therefore fails as a read
  // error, before any attempt to parse a number.
  auto invalid = platform::spawn_child(
      {.program = "/bin/sh", .arguments = {"-c", "printf '\\377\\n'"}, .standard_output = platform::ChildStream::Pipe});
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(read_speech_server_pid(*invalid).error().message.starts_with("Cannot read speech server PID: "));
}

TEST(LocalSpeechServer, StartsTheInstalledMetalModelWithItsArgumentsAndKey) {
  SpeechServerInstall install;
  install.install_speech_model();
  // Pinned to one processor, the server is told to run one thread for generation and batches.
  std::optional<testing::ScopedAffinity> one_cpu(std::in_place, 1);
  // The expected thread counts below hold for one processor, so the test cannot go on unpinned.
  ASSERT_TRUE(one_cpu->pinned);
  auto server = start_local_speech_server(install.models.path(), kMetalModel);
  // The pin is needed during the start alone and is dropped before the remaining checks.
  one_cpu.reset();
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->backend, "metal");
  EXPECT_TRUE(server->base_url.starts_with("http://127.0.0.1:"));
  // A UUID in text form has 36 characters, and the version digit follows 8 digits, a hyphen, 4
  // digits and another hyphen, at index 14.
  EXPECT_EQ(server->api_key.size(), 36u);
  EXPECT_EQ(server->api_key[14], '4');
  EXPECT_FALSE(server->owner_watch_end.fd >= 0) << "no owner watch outside a recognition worker";

  const GgufSpeechModel model = find_qwen3_gguf_model(kMetalModel).value();
  // The server is given resolved paths, so the expected ones are resolved too; a temporary folder
  // behind a symbolic link would otherwise not match.
  const fs::path folder = fs::canonical(optional_model_dir(install.models.path(), kMetalModel));
  // The port is chosen at launch, so the expected list takes it from the URL.
  const std::string port = server->base_url.substr(std::string_view("http://127.0.0.1:").size());
  // The comparison covers order as well as content: an added, dropped or moved argument fails
  // here.
  json::Value expected = {"-m",
                          (folder / model.decoder.file_name).string(),
                          "--mmproj",
                          (folder / model.projector.file_name).string(),
                          "--host",
                          "127.0.0.1",
                          "--port",
                          port,
                          "--ctx-size",
                          "2048",
                          "--threads",
                          "1",
                          "--threads-batch",
                          "1",
                          "--parallel",
                          "1",
                          "--n-gpu-layers",
                          "0",
                          "--load-mode",
                          "none",
                          "--no-webui",
                          "--cache-ram",
                          "0",
                          "--log-colors",
                          "off",
                          "--log-verbosity",
                          "4"};
  EXPECT_EQ(install.arguments(install.runtime_dir()), expected);
  EXPECT_EQ(testing::read_file(install.runtime_dir() / "api_key.txt"), server->api_key);

  // The supervisor is named in the process list, the server is its own child, and the key is on
  // neither command line.
  const std::string supervisor_line = read_proc(server->supervisor.pid, "cmdline");
  EXPECT_TRUE(supervisor_line.starts_with("murmlet-speech-supervisor")) << supervisor_line;
  EXPECT_EQ(supervisor_line.find(server->api_key), std::string::npos);
  const std::string server_line = read_proc(static_cast<int>(server->server_pid), "cmdline");
  // Shows that the command line was really read; on an empty string the key's absence in the next
  // check would prove nothing.
  EXPECT_NE(server_line.find("--mmproj"), std::string::npos);
  EXPECT_EQ(server_line.find(server->api_key), std::string::npos);
  // Server and supervisor share the group led by the supervisor, so one signal to the group
  // reaches both, and the group's id is the supervisor's PID.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(server->server_pid)), server->supervisor.pid);
  EXPECT_EQ(::getpgid(server->supervisor.pid), server->supervisor.pid);

  // The key is in the server's environment, which another user cannot read.
  EXPECT_NE(read_proc(static_cast<int>(server->server_pid), "environ").find("LLAMA_API_KEY=" + server->api_key),
            std::string::npos);
  // The read is attempted as user and group 65534 with no supplementary groups, once for each
  // process, since both have an environment of their own.
  for (int pid : {server->supervisor.pid, static_cast<int>(server->server_pid)}) {
    auto reader = platform::spawn_child({.program = "setpriv",
                                         .arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                                                       "/proc/" + std::to_string(pid) + "/environ"},
                                         .standard_output = platform::ChildStream::Pipe});
    ASSERT_TRUE(reader);
    std::string seen;
    // The pipe is drained to its end before the wait, so the reader cannot block on a full pipe. A
    // read error also counts as the end.
    for (bool ended = false; !ended;) {
      ASSERT_TRUE(platform::wait_until_readable(reader->standard_output, testing::kProcessWaitBound).value_or(false));
      ended = platform::read_available(reader->standard_output, seen, 1 << 20).value_or(true);
    }
    auto exit = platform::wait_for_child(*reader);
    ASSERT_TRUE(exit);
    // The exit code is optional and empty after a signal, so this accepts a non-zero code as well
    // as a signal.
    EXPECT_NE(exit->exit_code, std::optional<int>(0)) << "another user read the environment of " << pid;
    EXPECT_EQ(seen.find(server->api_key), std::string::npos);
  }
  // Taken before the handle is moved away, because the group is looked up after the stop.
  const pid_t group = server->supervisor.pid;
  stop_local_speech_server(std::move(*server));
  EXPECT_TRUE(testing::process_group_gone(group));
}

TEST(LocalSpeechServer, RefusesModelsThatAreNotInstalled) {
  SpeechServerInstall install;
  // An id missing from the model table has its own message; the known ids below get as far as the
  // check for installed files.
  EXPECT_EQ(start_local_speech_server(install.models.path(), "qwen3-asr-9b").error().message,
            "Unknown llama.cpp speech model.");
  EXPECT_EQ(start_local_speech_server(install.models.path(), kMetalModel).error().message,
            std::string(kMetalModel) + " is not installed with its required speech runtime.");
  // The cpu and cuda kinds are not installable on this platform.
  EXPECT_EQ(start_local_speech_server(install.models.path(), "qwen3-asr-0.6b-q8-cpu").error().message,
            "qwen3-asr-0.6b-q8-cpu is not installed with its required speech runtime.");
  install.install_speech_model();
  const GgufSpeechModel model = find_qwen3_gguf_model(kMetalModel).value();
  // Replaces the projector after its pin was made and leaves the decoder intact: one file that no
  // longer matches is enough for a refusal.
  testing::write_file(optional_model_dir(install.models.path(), kMetalModel) / model.projector.file_name, "altered");
  EXPECT_EQ(start_local_speech_server(install.models.path(), kMetalModel).error().message,
            std::string(kMetalModel) + " is not installed with its required speech runtime.");
  EXPECT_FALSE(fs::exists(install.runtime_dir() / "arguments.json")) << "no server was started";
}

TEST(LocalSpeechServer, RefusesAnAlteredServerFromAPathsOverrideBeforeItStarts) {
  SpeechServerInstall install;
  const fs::path override_folder = install.files / "cuda";
  fs::create_directories(override_folder);
  fs::copy_file(install.runtime_dir() / "llama-server", override_folder / "llama-server.exe");
  // The pin is made for the copy at its override path, under the name of the usual server program.
  install.pin_stand_in(override_folder / "llama-server.exe", "llama-b10964/llama-server");
  install.activate();
  testing::write_file(install.models / "paths.json",
                      json::Value{{"llama_server_cuda_exe", (override_folder / "llama-server.exe").string()}}.dump());
  SpeechServerLaunch launch = install.launch(SpeechBackend::Cuda);
  // The last argument is a fallback path that does not exist here. Getting the override's path
  // back shows that paths.json was used.
  launch.executable = fs::canonical(
      read_paths_json_override(install.models.path(), kLlamaServerCudaExeKey, "llama.cpp/missing/llama-server.exe"));
  EXPECT_EQ(launch.executable, fs::canonical(override_folder / "llama-server.exe"));
  // The id appears in the refusal's text below.
  launch.model_id = "qwen3-asr-1.7b-q8-cuda";

  // The pinned file passes the check (and then waits for an offload report it never gets).
  install.write_script(override_folder, {{"log", {"load_tensors: offloaded 33/33 layers to GPU"}}});
  // The script beside the copied program logs 33 of 33 layers, the confirmation a cuda start needs
  // before it counts as ready.
  auto pinned = launch_local_speech_server(launch);
  ASSERT_TRUE(pinned) << pinned.error().message;
  stop_local_speech_server(std::move(*pinned));
  // Removes the trace of the successful start, so a file found at the end could only come from the
  // altered program.
  fs::remove(override_folder / "arguments.json");

  // Appending leaves the original bytes in place and changes just the file's length and digest, so
  // the refusal has to come from the comparison with the pin.
  std::ofstream(override_folder / "llama-server.exe", std::ios::app) << "tail";
  auto altered = launch_local_speech_server(launch);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message, "qwen3-asr-1.7b-q8-cuda is not installed with its required speech runtime.");
  EXPECT_FALSE(fs::exists(override_folder / "arguments.json")) << "the altered program was started";
}

TEST(LocalSpeechServer, ReadinessFollowsTheBackend) {
  SpeechServerInstall install;
  // In the script an empty object means default behaviour. The limit is real time for a start that
  // must succeed and manual clock time for one that must fail.
  struct Case {
    std::string_view name;
    SpeechBackend backend;
    json::Value script;
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // nothing: ready
    std::string gpu_layers;
  };
  // Here the report begins after 4,096 filler bytes and is out of reach. The shorter line has
  // 4,000 filler bytes and 44 of report, so it ends at byte 4,044, within the limit.
  const std::string long_line = std::string(4096, 'x') + " load_tensors: offloaded 33/33 layers to GPU";
  const std::string short_line = std::string(4000, 'x') + " load_tensors: offloaded 33/33 layers to GPU";
  // Cpu and metal are ready at the first healthy answer, whereas cuda must also have logged at
  // least one offloaded layer. A healthy cuda server without that line gets the offload message,
  // and a server never seen healthy gets the loading message. The 120 seconds in that text are
  // fixed wording and do not follow the case's limit.
  const Case cases[] = {
      {"cpu at the first 200",
       SpeechBackend::Cpu,
       {{"health_503_ms", 300}},
       testing::kProcessWaitBound,
       std::nullopt,
       "0"},
      {"metal at the first 200", SpeechBackend::Metal, json::Value::object(), testing::kProcessWaitBound, std::nullopt,
       "0"},
      {"cuda with an offload line",
       SpeechBackend::Cuda,
       {{"log", {"offloaded 2/28 layers to GPU"}}},
       testing::kProcessWaitBound,
       std::nullopt,
       "999"},
      {"cuda with the offload line within 4,096 bytes",
       SpeechBackend::Cuda,
       {{"log", {short_line}}},
       testing::kProcessWaitBound,
       std::nullopt,
       "999"},
      {"cuda without an offload line",
       SpeechBackend::Cuda,
       {{"log", {"offloaded 0/28 layers to GPU"}}},
       1500ms,
       "Local speech server did not confirm cuda layer offload.",
       "999"},
      {"cuda with the offload report past byte 4,096",
       SpeechBackend::Cuda,
       {{"log", {long_line}}},
       1500ms,
       "Local speech server did not confirm cuda layer offload.",
       "999"},
      {"never healthy",
       SpeechBackend::Cpu,
       {{"never_ready", true}},
       1000ms,
       "Local speech model did not load within 120 seconds.",
       "0"},
      {"slow health answers",
       SpeechBackend::Cpu,
       {{"health_delay_ms", 600}},
       1000ms,
       "Local speech model did not load within 120 seconds.",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install.script(c.script);
    SpeechServerLaunch launch = install.launch(c.backend, c.limit);
    // A start that must fail reaches its limit on a manual clock, moved once the server has been
    // asked whether it is ready: which text the failure has depends on what that probe found, not
    // on how slowly a starved machine started the server.
    ManualClock manual = make_manual_clock();
    std::thread limit_passer;
    if (c.error) {
      launch.clock = manual;
      // Requests of the previous cases would otherwise satisfy the wait for /health at once, and
      // the clock would move before this server was asked.
      install.forget_requests(install.runtime_dir());
      // Needs a thread of its own because the launch blocks until the server is ready or the limit
      // has passed.
      limit_passer = std::thread([&] {
        EXPECT_TRUE(install.wait_for_request(install.runtime_dir(), "/health")) << "the first readiness probe";
        advance(manual, c.limit);
      });
    }
    auto server = launch_local_speech_server(launch);
    // Joined before any ASSERT can return, since destroying a joinable thread ends the program.
    if (limit_passer.joinable()) limit_passer.join();
    // In the metal test's argument list this value stands at index 17. The four thread entries
    // that its one-processor pin brings are absent here, which puts it at 13.
    EXPECT_EQ(install.arguments(install.runtime_dir())[13].get<std::string>(), c.gpu_layers);
    if (!c.error) {
      ASSERT_TRUE(server) << server.error().message;
      EXPECT_EQ(server->backend, speech_backend_text(c.backend));
      const pid_t group = server->supervisor.pid;
      stop_local_speech_server(std::move(*server));
      EXPECT_TRUE(testing::process_group_gone(group));
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message, *c.error);
    }
  }
}

TEST(LocalSpeechServer, ReportsAServerThatEndsWhileLoadingAtOnce) {
  SpeechServerInstall install;
  install.script({{"exit_code", 3}});
  const auto started = std::chrono::steady_clock::now();
  // The limit is twice the bound checked below, so a start that merely ran into its limit could
  // not pass for an early end.
  auto server = launch_local_speech_server(install.launch(SpeechBackend::Cpu, 2 * testing::kProcessWaitBound));
  ASSERT_FALSE(server);
  // The supervisor's exit trap kills its own group, itself included.
  EXPECT_EQ(server.error().message, "Local speech server exited during loading (signal: 9).");
  // The end was noticed, not the load limit reached: the bound tells the two apart however slowly a
  // starved machine runs the stand-in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kProcessWaitBound);
}

TEST(LocalSpeechServer, RefusesAPortThatAnotherProcessHolds) {
  SpeechServerInstall install;
  // Has something other than the launched server listen on the port. The start must name that
  // cause and not report a loading timeout.
  install.script({{"foreign_listener", true}});
  auto server = launch_local_speech_server(install.launch(SpeechBackend::Cpu));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, "Local speech server port is held by another process.");
}

TEST(LocalSpeechServerLifetime, TheGroupEndsWhenTheLifetimePipeCloses) {
  SpeechServerInstall install;
  auto server = launch_local_speech_server(install.launch(SpeechBackend::Cpu));
  ASSERT_TRUE(server) << server.error().message;
  // Both ids are copied out first, because they are needed after the supervisor has ended.
  const pid_t group = server->supervisor.pid;
  const int server_pid = static_cast<int>(server->server_pid);
  // Signal 0 delivers nothing and just reports whether the process exists.
  EXPECT_EQ(::kill(server_pid, 0), 0);
  // Assigning an empty descriptor closes the test's end of the supervisor's standard input. That
  // is the lifetime pipe, and its end of file is the supervisor's cue to end the group.
  server->supervisor.standard_input = platform::UniqueFd();
  auto exit = platform::wait_for_child(server->supervisor);
  ASSERT_TRUE(exit);
  // The supervisor kills its whole group and is a member of it, so its own end shows as SIGKILL
  // and not as an exit code.
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE(testing::process_group_gone(group));
  // The supervisor has been waited for already, so this also shows that stopping a server that has
  // ended is harmless to the caller.
  stop_local_speech_server(std::move(*server));
}

// The recognition worker of the owner test: starts the server with the owner watch, reports the
// ids on standard output, reaps the supervisor once it ends, and then waits to be killed.
MURMLET_CHILD_ROUTINE(speech_server_worker) {
  // The worker is a freshly executed program and shares no memory with the test, so the runtime
  // folder arrives as argument 0 and is installed again. Arguments 1 and 2 are the model and
  // projector files.
  platform::NativeRuntimes runtimes = *platform::installed_native_runtimes();
  runtimes.llama_dir = argv[0];
  platform::replace_installed_native_runtimes(std::move(runtimes));
  // Must come before the launch: the owner watch belongs to recognition workers, and the metal
  // test shows that a start elsewhere has none.
  mark_inside_recognition_worker();
  auto server = launch_local_speech_server({.models_root = argv[0],
                                            .model_id = "test-model",
                                            .backend = SpeechBackend::Cpu,
                                            .executable = fs::path(argv[0]) / "llama-server",
                                            .model_file = argv[1],
                                            .projector_file = argv[2],
                                            .load_limit = testing::kProcessWaitBound});
  if (!server) {
    // The owner test reads this line in place of the ids. The word "error" does not parse as a
    // number, so its group becomes 0 and the test stops with the message shown.
    std::cout << "error " << server.error().message << std::endl;
    return 1;
  }
  // The fields are group, server, worker and whether an owner watch exists, in the order the test
  // reads them. The flush matters because the process never exits normally to empty its buffer.
  // The wait that follows reaps the supervisor, which as a zombie would keep its group in
  // existence.
  std::cout << server->supervisor.pid << " " << server->server_pid << " " << ::getpid() << " "
            << (server->owner_watch_end.fd >= 0) << std::endl;
  (void)platform::wait_for_child(server->supervisor);
  // Staying alive keeps the worker's end from being the reason why the lifetime pipe closes.
  for (;;) ::pause();
}

// The owner between the test and the worker: starts the worker with its own standard output.
MURMLET_CHILD_ROUTINE(speech_server_owner) {
  const std::string binary = testing::test_binary_path();
  // The worker inherits the owner's standard output, so its line reaches the test directly. If the
  // exec fails, the child leaves with 127 and runs none of the parent's exit handlers.
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::execl(binary.c_str(), binary.c_str(), "--child=speech_server_worker", argv[0], argv[1], argv[2], nullptr);
    ::_exit(127);
  }
  // The owner has no work of its own; it exists to be the worker's parent until the test kills it.
  for (;;) ::pause();
}

TEST(LocalSpeechServerLifetime, TheGroupEndsWhenTheWorkersOwnerIsKilled) {
  SpeechServerInstall install;
  auto owner = platform::spawn_child(
      {.program = testing::test_binary_path(),
       .arguments = {"--child=speech_server_owner", install.runtime_dir().string(),
                     (install.files / "model.gguf").string(), (install.files / "projector.gguf").string()},
       .standard_output = platform::ChildStream::Pipe});
  ASSERT_TRUE(owner);
  std::string line;
  // The line may arrive in pieces, so reading goes on until the line end. A pipe that closes
  // earlier fails the test and shows what had arrived.
  while (line.find('\n') == std::string::npos) {
    // Beyond the worker's own load limit, so that its answer, whichever it is, comes first.
    ASSERT_TRUE(platform::wait_until_readable(owner->standard_output, 2 * testing::kProcessWaitBound).value_or(false));
    ASSERT_FALSE(platform::read_available(owner->standard_output, line, 4096).value_or(true)) << line;
  }
  std::istringstream fields(line);
  // The zero defaults matter: a line that does not parse leaves the group at 0 or below 2, and the
  // check that follows stops before a signal is sent to a wrong process.
  pid_t group = 0, server_pid = 0, worker = 0;
  int watching = 0;
  fields >> group >> server_pid >> worker >> watching;
  ASSERT_GT(group, 1) << line;
  EXPECT_EQ(watching, 1);
  EXPECT_EQ(::kill(server_pid, 0), 0);

  ::kill(owner->pid, SIGKILL);
  // The signal went to the owner alone, and waiting for it makes sure that it is gone before the
  // group is examined.
  ASSERT_TRUE(platform::wait_for_child(*owner));
  EXPECT_TRUE(testing::process_group_gone(group));
  // With the worker alive, the group's end can be put down to the watch on the owner.
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker in between is still alive";
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
}

TEST(LocalSpeechServerLifetime, StopEndsTheWholeGroupAndTheOwnerWatchEnds) {
  SpeechServerInstall install;
  auto server = launch_local_speech_server(install.launch(SpeechBackend::Cpu));
  ASSERT_TRUE(server) << server.error().message;
  const pid_t group = server->supervisor.pid;
  stop_local_speech_server(std::move(*server));
  EXPECT_TRUE(testing::process_group_gone(group));

  // The watch ends when the handle's end closes, and then closes the lifetime pipe.
  auto watch = watch_speech_owner(::getpid());
  // The watch is on the test's own process, which does not end during the test, so closing the
  // handle's end is what must stop it.
  ASSERT_TRUE(watch) << watch.error().message;
  int lifetime[2];
  ASSERT_EQ(::pipe(lifetime), 0);
  platform::UniqueFd read_end(lifetime[0]);
  // Moved out so that the test holds this end and decides when it closes.
  platform::UniqueFd handle_end = std::move(watch->handle_end);
  // The thread takes over the write end of the lifetime pipe, leaving the test with the read end.
  auto thread = start_speech_owner_watch(*watch, platform::UniqueFd(lifetime[1]));
  ASSERT_TRUE(thread) << thread.error().message;
  handle_end = platform::UniqueFd();
  // The join returns once the watch has finished, so the read below cannot run ahead of the close.
  thread->join();
  char byte = 0;
  // A read of 0 bytes means end of file, which a pipe gives when no write end is open. With one
  // still open the read would block.
  EXPECT_EQ(::read(read_end.fd, &byte, 1), 0) << "the lifetime pipe is closed";
  // The number is 1,073,741,823, above the highest PID Linux hands out, so no process can have it.
  // Just the start of the message is fixed; the rest is the system's reason.
  EXPECT_TRUE(watch_speech_owner(0x3fffffff).error().message.starts_with("Cannot watch speech worker owner: "));
}

// ---- the request ------------------------------------------------------------------------------

struct ReadBackWav {
  // Zeroed because libsndfile expects a format of 0 when it opens an ordinary file for reading.
  SF_INFO info{};
  std::vector<std::int16_t> samples;
};

// Goes through a temporary file and an independent decoder, so the encoder is not checked against
// itself. The samples are copied out before the folder goes away.
ReadBackWav read_back_wav(const std::string& bytes) {
  const testing::TempDir folder;
  const fs::path path = folder / "speech.wav";
  testing::write_file(path, bytes);
  ReadBackWav wav;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav.info);
  // Bytes that are not a readable sound file give empty samples, which fail the caller's
  // comparison without a crash.
  if (file == nullptr) return wav;
  // Takes frames as samples, which holds for one channel; the caller checks the channel count.
  wav.samples.resize(static_cast<std::size_t>(wav.info.frames));
  sf_read_short(file, wav.samples.data(), wav.info.frames);
  sf_close(file);
  return wav;
}

TEST(SpeechRequestAudio, WritesClampedRoundedSixteenBitMonoWav) {
  // Samples are scaled by 32768 and limited to 16 bits: 1.0 would be 32768 and becomes 32767,
  // while -1.0 fits as -32768. The two tiny values scale to 1.5 and -1.5 and must round to 2 and
  // -2, where cutting off would give 1 and -1.
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, 0.0f, 1.5f / 32768.0f, -1.5f / 32768.0f, 0.25f};
  auto wav = encode_speech_wav(samples);
  ASSERT_TRUE(wav) << wav.error().message;
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  ReadBackWav read = read_back_wav(*wav);
  EXPECT_EQ(read.info.samplerate, 16000);
  EXPECT_EQ(read.info.channels, 1);
  EXPECT_EQ(read.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(read.samples, (std::vector<std::int16_t>{32767, -32768, 16384, 32767, -32768, 0, 2, -2, 8192}));

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // The bad value sits between good ones, so looking at the ends alone would miss it. Unlike the
    // overrange values above, it is refused and not limited.
    const std::vector<float> with_bad = {0.1f, bad, 0.2f};
    EXPECT_EQ(encode_speech_wav(with_bad).error().message, "Speech audio contains a non-finite sample.");
  }
}

TEST(SpeechRequestAudio, AsksForTokensByTheLengthOfTheAudio) {
  struct Case {
    std::size_t samples;
    std::uint32_t tokens;
  };
  // The values fit 32 tokens plus one for each started 2,000 samples, up to 512. So 2,000 samples
  // give 33 and 2,001 give 34; 958,000 give 32 + 479 = 511, and one sample more reaches the limit.
  for (const Case& c : {Case{1, 33}, Case{2000, 33}, Case{2001, 34}, Case{958'000, 511}, Case{958'001, 512},
                        Case{960'000, 512}, Case{5'000'000, 512}}) {
    EXPECT_EQ(speech_request_max_tokens(c.samples), c.tokens) << c.samples;
  }
}

TEST(SpeechRequestAudio, EncodesBase64WithPadding) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foo"), "Zm9v");
  // Bytes above 127 must be taken as unsigned, and the slashes show the standard alphabet, not the
  // URL variant.
  EXPECT_EQ(encode_base64("\xff\xfe\xfd?"), "//79Pw==");
  // The length is 3,145,730 bytes, two more than a multiple of 3, so the text has 4,194,308
  // characters and ends in a single padding sign.
  const std::string long_input(3 * (1 << 20) + 2, 'a');
  const std::string encoded = encode_base64(long_input);
  EXPECT_EQ(encoded.size(), 4u * ((long_input.size() + 2) / 3));
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "YWFhYWE=");
}

// The destructor stops the server before the members go, so the install's folders outlive the
// process that uses them.
struct RunningSpeechServer {
  SpeechServerInstall install;
  std::optional<LocalSpeechServer> server;

  RunningSpeechServer() {
    auto started = launch_local_speech_server(install.launch(SpeechBackend::Cpu));
    // A failed start leaves the server empty, and the tests check for that before use. The
    // constructor records the failure with EXPECT, since an ASSERT cannot return from a
    // constructor.
    if (started) server = std::move(*started);
    EXPECT_TRUE(server.has_value());
  }
  ~RunningSpeechServer() {
    // A test that has stopped the server itself must reset the optional, or the handle would be
    // stopped a second time here.
    if (server) stop_local_speech_server(std::move(*server));
  }
  // Also clears the recorded requests, so completions counts from the latest reply that was set.
  void reply(const std::string& body, int status = 200) const {
    install.script({{"completion", {{"status", status}, {"body", body}}}});
    install.forget_requests(install.runtime_dir());
  }
  std::vector<json::Value> completions() const {
    std::vector<json::Value> found;
    for (json::Value& request : install.requests(install.runtime_dir())) {
      // Leaves out the readiness probes, which are recorded in the same list.
      if (request["target"] == "/v1/chat/completions") found.push_back(std::move(request));
    }
    return found;
  }
};

TEST(SpeechRequest, SendsTheAudioAsTheOnlyPartWithTheKey) {
  RunningSpeechServer running;
  ASSERT_TRUE(running.server);
  running.reply(
      R"({"choices":[{"message":{"content":" hello "},"finish_reason":"length"}],"usage":{"completion_tokens":7}})");
  // With 2,001 samples the request must ask for 34 tokens, just past the step at 2,000.
  std::vector<float> samples(2001);
  // The peak of 0.8 stays clear of the limits, so the plain rounding at the end of the test gives
  // the expected sample.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(0.01 * i) * 0.8);
  auto completion = request_local_speech_completion(*running.server, samples);
  ASSERT_TRUE(completion) << completion.error().message;
  // The spaces around the word are kept: the reply's text is passed on untrimmed.
  EXPECT_EQ(completion->text, " hello ");
  EXPECT_EQ(completion->finish_reason, "length");
  EXPECT_EQ(completion->completion_tokens, 7u);
  EXPECT_FALSE(completion->token_pieces);
  EXPECT_EQ(completion->native_token_count, 0);

  auto sent = running.completions();
  // Exactly one request also shows that nothing was sent twice.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["authorization"], "Bearer " + running.server->api_key);
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  const std::string body = sent[0]["body"].get<std::string>();
  json::Value parsed = json::Value::parse(body);
  const std::string wav = encode_speech_wav(samples).value();
  // The audio is the sole content part, with no text prompt beside it, and travels as the base64
  // form of the same WAV that the encoder gives for these samples.
  json::Value expected = {
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_audio"}, {"input_audio", {{"data", encode_base64(wav)}, {"format", "wav"}}}}}}}}},
      {"temperature", 0},
      {"max_tokens", 34},
      {"cache_prompt", false}};
  EXPECT_EQ(parsed, expected);
  // Checked separately because JSON numbers compare by value, so a temperature of 0.0 would pass
  // the comparison above.
  EXPECT_TRUE(parsed["temperature"].is_number_integer());
  // Parsed objects compare equal in any key order, so the order has to be seen in the raw text.
  EXPECT_TRUE(body.starts_with(R"({"messages":)")) << "the keys keep their order";

  // The WAV that arrived reads back as the samples.
  ReadBackWav read = read_back_wav(wav);
  // Stops on a length mismatch before the loop indexes both lists.
  ASSERT_EQ(read.samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(read.samples[i], static_cast<std::int16_t>(std::round(samples[i] * 32768.0))) << i;
  }

  // A NaN anywhere stops the call before anything is sent.
  running.install.forget_requests(running.install.runtime_dir());
  // Sits in the middle of the audio, so the whole of it must be encoded before the request goes
  // out.
  samples[1000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(request_local_speech_completion(*running.server, samples).error().message,
            "Speech audio contains a non-finite sample.");
  EXPECT_TRUE(running.completions().empty());
}

TEST(SpeechRequest, ChecksTheReplyStrictly) {
  RunningSpeechServer running;
  ASSERT_TRUE(running.server);
  // An empty error means that the reply is accepted, and text and tokens are then compared. Empty
  // tokens mean that the reply gave no count, which differs from a count of 0.
  struct Case {
    std::string_view name;
    std::string body;
    int status = 200;
    std::optional<std::string> error;
    std::string text = {};
    std::optional<std::uint64_t> tokens = {};
  };
  // Fills the body to exactly the given size; the 2 stands for the closing quote and brace. The
  // total must be at least the opening text plus 2, or the unsigned subtraction wraps.
  auto padded = [](std::size_t total) {
    std::string body = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],"pad":")";
    body += std::string(total - body.size() - 2, 'p');
    return body + "\"}";
  };
  // The first choice alone decides: "Stop" in the second is ignored, while the same word in the
  // first is refused because the match is case-sensitive. A missing count is allowed but a
  // negative one is not. A null or missing required field is malformed, whereas an empty choices
  // list is well formed and has its own message. The size limit includes its last byte, 4,194,304.
  const Case cases[] = {
      {"two choices",
       R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"},{"message":{"content":"b"},"finish_reason":"Stop"}],"usage":{"completion_tokens":2}})",
       200, std::nullopt, "a", 2},
      {"no usage", R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]})", 200, std::nullopt, "a"},
      {"usage without tokens", R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],"usage":{}})", 200,
       std::nullopt, "a"},
      {"empty content", R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})", 200, std::nullopt, ""},
      {"exactly 4 MiB", padded(4 * 1024 * 1024), 200, std::nullopt, "ok"},
      {"one byte more", padded(4 * 1024 * 1024 + 1), 200, "Local speech response exceeded the size limit."},
      {"Stop", R"({"choices":[{"message":{"content":"a"},"finish_reason":"Stop"}]})", 200,
       "Local speech server returned an unsupported finish reason."},
      {"content_filter", R"({"choices":[{"message":{"content":"a"},"finish_reason":"content_filter"}]})", 200,
       "Local speech server returned an unsupported finish reason."},
      {"null finish reason", R"({"choices":[{"message":{"content":"a"},"finish_reason":null}]})", 200,
       "Local speech server returned malformed completion JSON."},
      {"null content", R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})", 200,
       "Local speech server returned malformed completion JSON."},
      {"no choices", R"({"usage":{"completion_tokens":1}})", 200,
       "Local speech server returned malformed completion JSON."},
      {"not JSON", "choices", 200, "Local speech server returned malformed completion JSON."},
      {"empty choices", R"({"choices":[]})", 200, "Local speech server returned no completion choice."},
      {"negative tokens",
       R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],"usage":{"completion_tokens":-1}})", 200,
       "Local speech server returned an invalid completion token count."},
      {"an error status", R"({"error":{"code":400}})", 400, "Local speech server refused the request: HTTP status 400"},
  };
  const std::vector<float> samples(1600, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each call, so a case cannot be answered with the previous one's reply.
    running.reply(c.body, c.status);
    auto completion = request_local_speech_completion(*running.server, samples);
    if (c.error) {
      ASSERT_FALSE(completion);
      EXPECT_EQ(completion.error().message, *c.error);
    } else {
      ASSERT_TRUE(completion) << completion.error().message;
      EXPECT_EQ(completion->text, c.text);
      EXPECT_EQ(completion->completion_tokens, c.tokens);
    }
  }

  // With the server gone the request cannot be sent.
  const std::string base_url = running.server->base_url;
  // A second handle is filled by hand with the address, key and client, because the real one is
  // moved into the stop and cannot be used after it.
  LocalSpeechServer stopped;
  stopped.base_url = base_url;
  stopped.api_key = running.server->api_key;
  stopped.http_client = running.server->http_client;
  stop_local_speech_server(std::move(*running.server));
  // Moving from the value leaves the optional filled, so it is emptied here to keep the destructor
  // from stopping the server again.
  running.server.reset();
  EXPECT_TRUE(
      request_local_speech_completion(stopped, samples).error().message.starts_with("Local speech request failed: "));
}

}  // namespace
}  // namespace murmlet
