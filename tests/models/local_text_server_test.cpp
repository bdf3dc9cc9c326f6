/*
 * Checks how the local cleanup server is started, reused and stopped, using a fake server that
 * records its arguments and requests. A test fills a FakeTextServerInstall, activates it and calls
 * ensure_local_cleanup_server with a job control on a manual clock. What the running server
 * reports is kept in a shared status, which the tests read through current_status. The caller owns
 * a started server and hands it to stop_text_runtime_process, or leaves it in a TextRuntimeSlot,
 * where reuse_or_start_local_text_server decides whether it can serve the next job.
 */
#include "models/local_text_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "models/text_runtime.h"
#include "models/model_manager.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTextServerInstall;
using testing::process_gone;

constexpr std::string_view kQwen = "qwen3-4b-instruct-2507";

// 60 s is more than the 45 s a model may take to load, so a server that never gets ready fails on
// the load limit and not on the job's deadline.
LocalJobControl control_on(const ManualClock& clock) {
  return LocalJobControl{.deadline = job_deadline_in(60s, clock)};
}

// Copies the status while the lock is held. The lock is a temporary that ends with this statement,
// so a reference to the status must not leave the function.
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
  // Cancel wins when stop is set as well. A deadline equal to the present instant already counts
  // as reached, while one that is 1 ns ahead still passes. A control with nothing set is never
  // interrupted.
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
  // The deadline follows the clock it was made from: 60 s less the 45 s advanced leaves 15 s.
  EXPECT_EQ(check_job_deadline(deadline).value(), 15s);
}

TEST(LocalTextServer, OffloadedLayersFromTheServersLog) {
  struct Case {
    std::string line;
    std::optional<OffloadedLayers> layers;
  };
  // Extra spaces around the pair and a plus sign are accepted, spaces next to the slash are not.
  // The first number may not exceed the second, which refuses 30/29 and 5/0. In the pair with
  // 4294967296 the order is right, but the number is one more than 32 unsigned bits can hold.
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

TEST(LocalTextServer, StartsTheInstalledServerOnLoopbackWithItsCommandLine) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(kQwen);
  install.activate();
  // The marker beyond a line's first 4,096 bytes is not read; the short line after it is.
  install.write_script(install.runtime_dir(),
                       {{"log", {std::string(4096, 'x') + " offloaded 7/9 layers to GPU", "offloaded 29/29 layers to GPU"}}});
  ManualClock clock = make_manual_clock();

  auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  LocalTextServer& server = *started;
  const auto arguments = strings_of(install.arguments(install.runtime_dir()));
  // Thirteen options with a value make 26, and --no-webui stands alone.
  ASSERT_EQ(arguments.size(), 27U);
  // The port is known only after the start, so it is cut out of the address. Cutting goes by
  // length alone; the comparison that follows is what proves the loopback prefix.
  const std::string port = server.base_url.substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(server.base_url, "http://127.0.0.1:" + port);
  // The pattern is that of a version 4 UUID, with its fixed 4 and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(server.api_key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The server gets the canonical path, so the expected one is resolved too; otherwise a temporary
  // folder reached through a symbolic link would not compare equal.
  const std::string model = platform::canonical_path(*local_text_model_path(install.models.path(), kQwen))->string();
  const std::vector<std::string> expected = {
      "--model", model, "--host", "127.0.0.1", "--port", port, "--api-key", server.api_key,
      "--ctx-size", "4096", "--threads", "4", "--threads-batch", "4", "--parallel", "1",
      "--n-gpu-layers", "99", "--slot-save-path", server.working_path.string(), "--cache-ram", "0",
      "--log-colors", "off", "--log-verbosity", "4", "--no-webui"};
  EXPECT_EQ(arguments, expected);

  const std::string folder_name = server.working_path.filename().string();
  EXPECT_EQ(server.working_path.parent_path(), install.temp.path());
  // The number in the name is the id of the process that starts the server, here the test itself,
  // and not that of the server.
  EXPECT_TRUE(std::regex_match(folder_name, std::regex("murmlet-slot-erase-" + std::to_string(::getpid()) + "-[0-9a-f]{32}")))
      << folder_name;
  EXPECT_TRUE(fs::is_directory(server.working_path));
  EXPECT_EQ(server.accelerator_label, "metal");
  EXPECT_FALSE(server.cpu_mode);
  // Readiness asked with the key and without keeping the connection.
  auto health = install.requests(install.runtime_dir()).front();
  EXPECT_EQ(health["target"], "/health");
  EXPECT_EQ(health["authorization"], "Bearer " + server.api_key);
  EXPECT_EQ(health["connection"], "close");

  const auto pid = static_cast<std::uint32_t>(server.process.pid);
  // The layer count comes from the server's log and may arrive after the start has returned, so
  // the test waits for it before it compares the whole status.
  ASSERT_TRUE(eventually([&] { return current_status() && current_status()->gpu_layers; }));
  EXPECT_EQ(current_status(), (TextRuntimeStatus{.pid = pid, .model_id = std::string(kQwen), .backend = "metal",
                                                 .loading = false, .gpu_layers = 29, .total_layers = 29}));

  // `server` refers into `started` and is moved from in the next statement, so the folder and the
  // pid are copied out first.
  const fs::path folder = server.working_path;
  stop_text_runtime_process(std::move(server));
  EXPECT_TRUE(process_gone(static_cast<int>(pid)));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(current_status());
}

TEST(LocalTextServer, ForcedCpuAndTheSmallCleanupModelsOptions) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model("duzuvuvira-mini-q4_k_m");
  install.activate();
  // Held in an optional so that the variable can be dropped in the middle of the test, while the
  // server is still running.
  std::optional<testing::ScopedEnv> forced;
  forced.emplace("MURMLET_CLEANUP_CPU", "1");
  ManualClock clock = make_manual_clock();
  // A start for the small model never waits for its file's verification: let it finish first.
  ASSERT_EQ(text_model_install_state(install.models.path(), "duzuvuvira-mini-q4_k_m", WaitForDigest::Yes),
            InstallCheck::Installed);

  auto started = ensure_local_cleanup_server(install.models.path(), "duzuvuvira-mini-q4_k_m", control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->accelerator_label, "cpu");
  EXPECT_TRUE(started->cpu_mode);
  const auto arguments = strings_of(install.arguments(install.runtime_dir()));
  ASSERT_EQ(arguments.size(), 32U);
  // Eight options with their values come first, which puts this one at 16 and its value at 17.
  EXPECT_EQ(arguments[16], "--n-gpu-layers");
  EXPECT_EQ(arguments[17], "0");
  // This model adds five arguments to the usual 27, which makes 32. The sixth from the end is
  // still the common --no-webui, so the extra ones come after the whole common part.
  const std::vector<std::string> tail(arguments.end() - 6, arguments.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--no-webui", "--jinja", "--chat-template-kwargs",
                                            "{\"enable_thinking\":false}", "--temp", "0"}));
  EXPECT_EQ(current_status()->backend, "cpu");

  // Once CPU use is no longer forced the server does not match any more.
  EXPECT_TRUE(text_runtime_matches(*started, install.models.path(), "duzuvuvira-mini-q4_k_m"));
  forced.reset();
  // The process has not changed between the two checks, only the environment, so a match depends
  // on the current setting and not just on the server being alive.
  EXPECT_FALSE(text_runtime_matches(*started, install.models.path(), "duzuvuvira-mini-q4_k_m"));
  stop_text_runtime_process(std::move(*started));
}

TEST(LocalTextServer, BonsaiFallsBackToThePrismServerOnTheCpu) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_bonsai_server();
  install.install_model("ternary-bonsai-2-27b");
  install.activate();
  // The regular server quits while loading, which is what sets off the second attempt with the
  // other server.
  install.write_script(install.runtime_dir(), {{"exit_code", 3}});
  ManualClock clock = make_manual_clock();

  auto started = ensure_local_cleanup_server(install.models.path(), "ternary-bonsai-2-27b", control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->accelerator_label, "cpu");
  // cpu_mode stays false although the server runs on the CPU: it was true when CPU use was forced,
  // and this is a fallback. The label is what tells where the server runs.
  EXPECT_FALSE(started->cpu_mode);
  EXPECT_EQ(strings_of(install.arguments(install.runtime_dir()))[17], "99");
  // Both attempts were recorded, each in its own folder: the first asked for 99 layers on the GPU,
  // the second for none.
  EXPECT_EQ(strings_of(install.arguments(install.bonsai_dir()))[17], "0");
  // The reason is a fixed sentence followed by the error of the failed attempt, the same text that
  // a start without a fallback returns.
  EXPECT_EQ(current_status()->fallback_reason,
            "Metal could not start; using CPU. Local cleanup process exited during loading.");
  // The failed attempt left no folder behind: only the running server's remains.
  EXPECT_EQ(testing::names_in(install.temp.path()), std::vector<std::string>{started->working_path.filename().string()});
  stop_text_runtime_process(std::move(*started));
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
      // The manual clock moves only when told to, and the start below blocks this thread, so
      // another thread has to advance it. Without that the load limit would never be reached.
      advancer = std::thread([&] {
        // The wait has begun once the first probe arrives; its start instant is before it.
        if (install.wait_for_request(install.runtime_dir(), "/health")) advance(clock, 45s);
      });
    }
    auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
    // Joined before the first assertion, because ASSERT returns from the test on failure and
    // destroying a thread that is still joinable ends the whole program.
    if (advancer.joinable()) advancer.join();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.error) << c.name;
    // The servers' working folders are made directly in this folder, so an empty listing shows
    // that the failed attempt removed its own.
    EXPECT_TRUE(testing::names_in(install.temp.path()).empty()) << c.name;
    EXPECT_FALSE(current_status()) << c.name;
  }
}

TEST(LocalTextServer, InstalledModelsAndTheLegacyCleanupFile) {
  FakeTextServerInstall install;
  install.install_runtime();
  testing::write_file(install.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "gguf");
  install.activate();
  ManualClock clock = make_manual_clock();

  // Without a verified file only the small cleanup model may come from its old place.
  for (std::string_view id : {"lfm2.5-2.6b", "no-such-model"}) {
    auto refused = ensure_local_cleanup_server(install.models.path(), id, control_on(clock));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "Local cleanup model or llama.cpp server is not installed.") << id;
  }
  auto legacy = ensure_local_cleanup_server(install.models.path(), "lfm2.5-1.2b", control_on(clock));
  ASSERT_TRUE(legacy) << legacy.error().message;
  // Index 1 is the value of --model, so the server was given the file from the old place.
  EXPECT_EQ(strings_of(install.arguments(install.runtime_dir()))[1],
            platform::canonical_path(install.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf")->string());
  stop_text_runtime_process(std::move(*legacy));

  // A cancelled job starts nothing.
  LocalJobControl cancelled = control_on(clock);
  // control_on leaves `cancel` at its default, which is already a flag that can be set.
  cancelled.cancel->store(true);
  // The server stopped above has left its requests on record; without clearing them the empty list
  // below would prove nothing.
  install.forget_requests(install.runtime_dir());
  auto refused = ensure_local_cleanup_server(install.models.path(), "lfm2.5-1.2b", cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Local generation cancelled.");
  EXPECT_TRUE(install.requests(install.runtime_dir()).empty());
}

TEST(LocalTextServer, ReuseRuleKeepsAMatchingLiveServerAndReplacesOthers) {
  FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(kQwen);
  install.install_model("lfm2.5-2.6b");
  install.activate();
  ManualClock clock = make_manual_clock();
  // Counts the calls of the starter, which tells a reused server from a new one.
  int starts = 0;
  auto start_for = [&](std::string_view id) {
    // `id` is captured by value because the parameter is gone by the time the returned function
    // runs. The rest is taken by reference and outlives every call in this test.
    return [&, id] {
      ++starts;
      return ensure_local_cleanup_server(install.models.path(), id, control_on(clock));
    };
  };
  TextRuntimeSlot place;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  const pid_t first = place->process.pid;
  const fs::path first_folder = place->working_path;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  EXPECT_EQ(starts, 1);
  // The same pid and a count still at 1 show that the second call gave back the running server
  // without calling the starter.
  EXPECT_EQ(place->process.pid, first);

  // A server whose process died between jobs is replaced.
  ::kill(first, SIGKILL);
  // The kill takes effect a little later, so the test waits until the match fails; asked too soon,
  // the next call could still take the old server for a live one.
  ASSERT_TRUE(eventually([&] { return !text_runtime_matches(*place, install.models.path(), kQwen); }));
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  EXPECT_EQ(starts, 2);
  EXPECT_NE(place->process.pid, first);
  // The dead server's folder is cleared away on replacement, although nobody had stopped that
  // server in the regular way.
  EXPECT_FALSE(fs::exists(first_folder));

  // Another model replaces it; a failed start leaves the place empty.
  const pid_t second = place->process.pid;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), "lfm2.5-2.6b", start_for("lfm2.5-2.6b")));
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ(place->model_id, "lfm2.5-2.6b");
  // The place holds the other model here, so the starter is called, and its failure does not bring
  // the former server back.
  auto failed = reuse_or_start_local_text_server(place, install.models.path(), "qwen3-4b-instruct-2507",
                                                 [] { return std::expected<LocalTextServer, Error>(std::unexpected(Error{"no"})); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no");
  EXPECT_FALSE(place);
  // Nothing is left of the former server either: its folder went with it.
  EXPECT_TRUE(testing::names_in(install.temp.path()).empty());
}

}  // namespace
}  // namespace murmlet
