// The local text server with the stand-in for llama.cpp's server, for what the real server cannot
// be made to show: its log lines, the readiness request, an exit or a hang while loading, a port
// held by another process, and programs outside the installation with or without their pins. The
// real server's starts are local_text_server_native_test.cpp.
#include "text_runtime/local_text_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <thread>

#include "models/model_manager.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "platform/native_runtimes.h"
#include "support/cpu_affinity.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/scoped_umask.h"
#include "support/text_model_ids.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTextServerInstall;
using testing::process_gone;

using testing::kQwen;

LocalJobControl control_on(const ManualClock& clock) {
  return LocalJobControl{.deadline = job_deadline_in(60s, clock)};
}

std::optional<TextRuntimeStatus> current_status() { return *lock_text_runtime_status().value(); }

using testing::eventually;

std::vector<std::string> strings_of(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

TEST(LocalJobControl, CancelThenStopThenDeadline) {
  ManualClock clock = make_manual_clock();
  auto flag = [](bool set) { return std::make_shared<std::atomic<bool>>(set); };
  struct Case {
    const char* name;
    LocalJobControl control;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"cancel and stop both set", {.cancel = flag(true), .stop = flag(true)}, "Local generation cancelled."},
      {"stop set", {.cancel = flag(false), .stop = flag(true)}, "Local cleanup stopped."},
      {"deadline equal to now", {.deadline = JobDeadline{clock, now(clock)}}, "Local cleanup reached its deadline."},
      {"deadline passed", {.deadline = JobDeadline{clock, now(clock) - 1s}}, "Local cleanup reached its deadline."},
      {"deadline ahead, stop clear", {.deadline = job_deadline_in(1ns, clock), .stop = flag(false)}, std::nullopt},
      {"nothing set", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto checked = check_local_job_interrupt(c.control);
    if (c.failure) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, *c.failure) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name;
    }
  }
  JobDeadline deadline = job_deadline_in(60s, clock);
  advance(clock, 45s);
  EXPECT_EQ(check_job_deadline(deadline).value(), 15s);
}

TEST(LocalTextServer, OffloadedLayersFromTheServersLog) {
  struct Case {
    std::string line;
    std::optional<OffloadedLayers> layers;
  };
  const Case cases[] = {
      {"load_tensors: offloaded 29/29 layers to GPU", OffloadedLayers{29, 29}},
      {"offloaded  +3/29  layers to GPU", OffloadedLayers{3, 29}},
      {"offloaded 3 / 29 layers to GPU", std::nullopt},
      {"offloaded 0/1 layers to GPU", OffloadedLayers{0, 1}},
      {"offloaded 30/29 layers to GPU", std::nullopt},
      {"offloaded 5/0 layers to GPU", std::nullopt},
      {"offloaded 5/ layers to GPU", std::nullopt},
      {"offloaded -1/29 layers to GPU", std::nullopt},
      {"offloaded 4294967296/4294967297 layers to GPU", std::nullopt},
      {"offloaded 29/29 layers", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_offloaded_layers(c.line), c.layers) << c.line;
}

// What only the stand-in can show: the lines of the server's log that the status reads (one cut
// at 4,096 bytes), and the readiness probe's own request.
TEST(LocalTextServer, ReadsTheServersLogAndProbesWithTheKey) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(kQwen);
  install.activate();
  // The marker beyond a line's first 4,096 bytes is not read; the short line after it is.
  install.write_script(
      install.runtime_dir(),
      {{"log", {std::string(4096, 'x') + " offloaded 7/9 layers to GPU", "offloaded 29/29 layers to GPU"}}});
  ManualClock clock = make_manual_clock();

  auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  LocalTextServer& server = *started;
  // The key reached the server through its environment, and never its command line.
  EXPECT_EQ(testing::read_file(install.runtime_dir() / "api_key.txt"), server.api_key);
  for (const std::string& argument : strings_of(install.arguments(install.runtime_dir()))) {
    EXPECT_EQ(argument.find(server.api_key), std::string::npos) << argument;
    EXPECT_NE(argument, "--api-key");
  }
  auto health = install.requests(install.runtime_dir()).front();
  EXPECT_EQ(health["target"], "/health");
  EXPECT_EQ(health["authorization"], "Bearer " + server.api_key);
  EXPECT_EQ(health["connection"], "close");

  const auto pid = static_cast<std::uint32_t>(server.process.pid);
  ASSERT_TRUE(eventually([&] { return current_status() && current_status()->gpu_layers; }));
  EXPECT_EQ(current_status(), (TextRuntimeStatus{.pid = pid,
                                                 .model_id = std::string(kQwen),
                                                 .backend = "metal",
                                                 .loading = false,
                                                 .gpu_layers = 29,
                                                 .total_layers = 29}));
  stop_text_runtime_process(std::move(server));
  EXPECT_TRUE(process_gone(static_cast<int>(pid)));
  EXPECT_FALSE(current_status());
}

TEST(LocalTextServer, BonsaiFallsBackToThePrismServerOnTheCpu) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_bonsai_server();
  install.install_model("ternary-bonsai-2-27b");
  install.activate();
  install.write_script(install.runtime_dir(), {{"exit_code", 3}});
  ManualClock clock = make_manual_clock();

  auto started = ensure_local_cleanup_server(install.models.path(), "ternary-bonsai-2-27b", control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->accelerator_label, "cpu");
  EXPECT_FALSE(started->cpu_mode);
  EXPECT_EQ(strings_of(install.arguments(install.runtime_dir()))[15], "99");
  EXPECT_EQ(strings_of(install.arguments(install.bonsai_dir()))[15], "0");
  EXPECT_EQ(current_status()->fallback_reason,
            "GPU acceleration could not start; using CPU. Local cleanup process exited during loading.");
  // The failed attempt left no folder behind: only the running server's remains.
  EXPECT_EQ(testing::names_in(install.temp.path()),
            std::vector<std::string>{started->working_path.filename().string()});
  stop_text_runtime_process(std::move(*started));
}

// The folder the server saves its slots in is private to the user whatever the file-creation
// mask, and goes with the server.
TEST(LocalTextServer, TheSlotFolderIsPrivateUnderEveryMask) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(kQwen);
  install.activate();
  for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    ManualClock clock = make_manual_clock();
    Result<LocalTextServer> started = fail("not started");
    {
      testing::ScopedUmask umask(mask);
      started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
    }
    ASSERT_TRUE(started) << started.error().message;
    struct stat folder {};
    ASSERT_EQ(::lstat(started->working_path.c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::getuid());
    const fs::path working_path = started->working_path;
    stop_text_runtime_process(std::move(*started));
    EXPECT_FALSE(fs::exists(working_path));
  }
}

TEST(LocalTextServer, AFailedStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    json::Value script;
    std::string error;
    bool advance_past_load_limit = false;
  };
  const Case cases[] = {
      {"exits while loading", {{"exit_code", 1}}, "Local cleanup process exited during loading."},
      {"never ready", {{"never_ready", true}}, "Local cleanup model did not load within 45 seconds.", true},
      // Another process answers on the chosen port while the started server does not hold it.
      {"port held by another process", {{"foreign_listener", true}}, "Another program is listening on port "},
  };
  for (const Case& c : cases) {
    FakeTextServerInstall install;
    install.install_runtime();
    install.install_model(kQwen);
    install.activate();
    install.write_script(install.runtime_dir(), c.script);
    testing::ScopedEnv forced("MURMLET_CLEANUP_CPU", "1");  // one attempt
    ManualClock clock = make_manual_clock();
    std::thread advancer;
    if (c.advance_past_load_limit) {
      advancer = std::thread([&] {
        // The wait has begun once the first probe arrives; its start instant is before it.
        if (install.wait_for_request(install.runtime_dir(), "/health")) advance(clock, 45s);
      });
    }
    auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
    if (advancer.joinable()) advancer.join();
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().message.starts_with(c.error)) << c.name << ": " << started.error().message;
    EXPECT_TRUE(testing::names_in(install.temp.path()).empty()) << c.name;
    EXPECT_FALSE(current_status()) << c.name;
  }
}

// A server program from the models folder or an override starts only once it matches its pin,
// checked right before the start; the installation's own server needs none.
TEST(LocalTextServer, ServersOutsideTheInstallationStartOnlyWhenTheyMatchTheirPins) {
  ManualClock clock = make_manual_clock();
  const std::string bonsai = "ternary-bonsai-2-27b";
  {
    FakeTextServerInstall install;
    install.install_runtime();
    install.install_bonsai_server();
    install.install_model(bonsai);
    install.pins.files.erase("bonsai-prism-runtime/llama-server");
    install.activate();
    testing::ScopedEnv forced("MURMLET_CLEANUP_CPU", "1");  // the CPU attempt runs the PrismML server
    auto refused = ensure_local_cleanup_server(install.models.path(), bonsai, control_on(clock));
    ASSERT_FALSE(refused);
    const std::string program = platform::canonical_path(bonsai_runtime_server_path(install.models.path()))->string();
    EXPECT_EQ(refused.error().message, "The llama.cpp server " + program + " has no pin, so it was not started.");
    EXPECT_FALSE(fs::exists(install.bonsai_dir() / "arguments.json"));
    EXPECT_TRUE(testing::names_in(install.temp.path()).empty());
  }
  {
    FakeTextServerInstall install;
    install.install_runtime();
    install.install_bonsai_server();
    install.install_model(bonsai);
    install.activate();
    testing::ScopedEnv forced("MURMLET_CLEANUP_CPU", "1");
    auto pinned = ensure_local_cleanup_server(install.models.path(), bonsai, control_on(clock));
    ASSERT_TRUE(pinned) << pinned.error().message;
    stop_text_runtime_process(std::move(*pinned));
    // Changed after it was pinned: refused, right before the start.
    std::ofstream(bonsai_runtime_server_path(install.models.path()), std::ios::app) << "changed";
    auto changed = ensure_local_cleanup_server(install.models.path(), bonsai, control_on(clock));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().message.ends_with("does not match its pin, so it was not started."))
        << changed.error().message;
  }
  {
    // Without a runtime of the installation, the paths.json override names the server.
    FakeTextServerInstall install;
    install.install_model(kQwen);
    const fs::path override_server = install.models / "elsewhere/llama-server";
    fs::create_directories(override_server.parent_path());
    fs::copy_file(FAKE_LLAMA_SERVER_BINARY, override_server);
    testing::write_file(install.models / "paths.json",
                        json::Value{{"llama_server_exe", override_server.string()}}.dump());
    auto previous = platform::replace_installed_native_runtimes(platform::NativeRuntimes{});
    install.activate();
    ASSERT_EQ(check_local_text_model_file(install.models.path(), kQwen, WaitForDigest::Yes), InstallCheck::Installed);
    testing::ScopedEnv forced("MURMLET_CLEANUP_CPU", "1");
    auto refused = start_local_text_server(install.models.path(), kQwen, control_on(clock));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The llama.cpp server " + override_server.string() + " has no pin, so it was not started.");
    install.pin_stand_in(override_server, "llama-b10964/llama-server");
    install.activate();
    auto started = start_local_text_server(install.models.path(), kQwen, control_on(clock));
    EXPECT_TRUE(started) << started.error().message;
    if (started) stop_text_runtime_process(std::move(*started));
    platform::restore_installed_native_runtimes(previous);
  }
}

// The server's four threads for generation and batches become fewer where the process may use
// fewer cores, as when it is pinned to one processor.
TEST(LocalTextServer, RunsNoMoreThreadsThanTheCoresItMayUse) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(kQwen);
  install.activate();
  ManualClock clock = make_manual_clock();
  std::optional<testing::ScopedAffinity> one_cpu(std::in_place, 1);
  ASSERT_TRUE(one_cpu->pinned);
  auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
  one_cpu.reset();
  ASSERT_TRUE(started) << started.error().message;
  const std::vector<std::string> arguments = strings_of(install.arguments(install.runtime_dir()));
  for (std::string_view option : {"--threads", "--threads-batch"}) {
    auto found = std::ranges::find(arguments, option);
    ASSERT_NE(found, arguments.end()) << option;
    ASSERT_NE(found + 1, arguments.end()) << option;
    EXPECT_EQ(*(found + 1), "1") << option;
  }
  stop_text_runtime_process(std::move(*started));
}

}  // namespace
}  // namespace murmlet
