// The local text server with llama.cpp's real server, as this installation builds it, and a tiny
// qwen3 model the test generates.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <regex>

#include "models/model_manager.h"
#include "models/text_models.h"
#include "platform/cpu_threads.h"
#include "platform/files.h"
#include "platform/listening_sockets.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/running_program.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/local_text_generation.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::process_gone;

using testing::kQwen;

// The tests here never advance the clock they pass, so however slowly the real server starts, the
// sixty seconds do not run out.
LocalJobControl control_on(const ManualClock& clock) {
  return LocalJobControl{.deadline = job_deadline_in(60s, clock)};
}

// Copies the status out while the lock is held for this one statement. It is empty when no server
// is recorded.
std::optional<TextRuntimeStatus> current_status() { return *lock_text_runtime_status().value(); }

using RealServerInstall = testing::RealTextServerInstall;

TEST(LocalTextServerRuntime, StartsTheInstalledServerOnLoopbackWithItsCommandLine) {
  RealServerInstall install;
  ManualClock clock = make_manual_clock();

  // Called directly, so the server belongs to this test and not to the shared slot; the test has
  // to stop it itself.
  auto started = ensure_local_cleanup_server(install.models.path(), kQwen, control_on(clock));
  ASSERT_TRUE(started) << started.error().message;
  LocalTextServer& server = *started;
  const auto pid = static_cast<int>(server.process.pid);
  const std::string port = std::to_string(testing::server_port(server));
  EXPECT_EQ(server.base_url, "http://127.0.0.1:" + port);
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(server.api_key,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The server is given resolved paths, so the expected ones are resolved too; a link in the path
  // to the temporary folder would otherwise make them differ.
  const std::string model = platform::canonical_path(*local_text_model_path(install.models.path(), kQwen))->string();
  // At most four threads, fewer on a machine that lets this process use fewer cores.
  const std::string threads = std::to_string(std::min(4u, platform::usable_cpu_threads().value_or(4u)));
  // The whole list is compared, so an option added, dropped or moved fails here. Slot erasing
  // depends on some of them: llama.cpp refuses slot actions without --slot-save-path, --parallel 1
  // leaves a single slot to erase, and --cache-ram 0 turns off the prompt cache kept apart from
  // the slots, which erasing a slot would not clear.
  const std::vector<std::string> expected = {platform::canonical_path(testing::installed_llama_server())->string(),
                                             "--model",
                                             model,
                                             "--host",
                                             "127.0.0.1",
                                             "--port",
                                             port,
                                             "--ctx-size",
                                             "4096",
                                             "--threads",
                                             threads,
                                             "--threads-batch",
                                             threads,
                                             "--parallel",
                                             "1",
                                             "--n-gpu-layers",
                                             "99",
                                             "--slot-save-path",
                                             server.working_path.string(),
                                             "--cache-ram",
                                             "0",
                                             "--log-colors",
                                             "off",
                                             "--log-verbosity",
                                             "4",
                                             "--no-webui"};
  EXPECT_EQ(testing::process_arguments(pid), expected);
  // The key is in the server's environment only: the process list shows no trace of it.
  const auto environment = testing::process_environment(pid);
  // Exactly one entry: a key that is missing fails, and so does one that is set twice.
  EXPECT_EQ(std::ranges::count(environment, "LLAMA_API_KEY=" + server.api_key), 1);
  for (const std::string& argument : testing::process_arguments(pid)) {
    EXPECT_EQ(argument.find(server.api_key), std::string::npos);
  }
  // Ties the port to this very process; an answer on the port alone could come from another
  // program.
  EXPECT_EQ(platform::process_listens_on_loopback_port(pid, testing::server_port(server)), true);

  // The number in the folder's name is the pid of this process, the owner, and not that of the
  // server.
  const std::string folder_name = server.working_path.filename().string();
  EXPECT_EQ(server.working_path.parent_path(), install.temp.path());
  EXPECT_TRUE(
      std::regex_match(folder_name, std::regex("murmlet-slot-erase-" + std::to_string(::getpid()) + "-[0-9a-f]{32}")))
      << folder_name;
  EXPECT_TRUE(fs::is_directory(server.working_path));
  EXPECT_EQ(server.accelerator_label, "metal");
  EXPECT_FALSE(server.cpu_mode);
  const auto status = current_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(status->model_id, kQwen);
  EXPECT_EQ(status->backend, "metal");
  EXPECT_FALSE(status->loading);

  // The server refuses requests without its key.
  LocalJobControl control{.deadline = job_deadline_in(60s)};
  auto unauthorised = exchange_with_local_text_server(server.base_url, "not-the-key", "/tokenize",
                                                      json::Record{{"content", "hello"}}, control);
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().message, "Local generation returned HTTP 401.");

  // Copied now, because the next line moves the server away and its path with it.
  const fs::path folder = server.working_path;
  stop_text_runtime_process(std::move(server));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(folder));
  // Stopping ends the process, removes the folder and clears the published status; all three have
  // to happen.
  EXPECT_FALSE(current_status());
}

TEST(LocalTextServerRuntime, ForcedCpuAndTheSmallCleanupModelsOptions) {
  RealServerInstall install({"duzuvuvira-mini-q4_k_m"});
  // Held in an optional so that the override can be ended halfway through the test, while the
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
  const auto arguments = testing::process_arguments(started->process.pid);
  // The 26 entries of the common command line, program included, and five more for this model:
  // --jinja, --chat-template-kwargs with its value, and --temp with its value. The tail below
  // takes six, so it starts at the last common option.
  ASSERT_EQ(arguments.size(), 31U);
  EXPECT_EQ(arguments[15], "--n-gpu-layers");
  // Zero layers on the GPU, where the unforced start passes 99.
  EXPECT_EQ(arguments[16], "0");
  const std::vector<std::string> tail(arguments.end() - 6, arguments.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--no-webui", "--jinja", "--chat-template-kwargs",
                                            "{\"enable_thinking\":false}", "--temp", "0"}));
  EXPECT_EQ(current_status()->backend, "cpu");
  // The server took the template switches: its chat answers.
  LocalJobControl control{.deadline = job_deadline_in(60s)};
  // This is a real exchange, so its control runs on the real clock and not on the manual one.
  auto answer = run_local_chat_completion(
      started->base_url, started->api_key,
      json::Record{{"messages", json::Record::array({{{"role", "user"}, {"content", "Hi"}}})}, {"max_tokens", 8}},
      control);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "ok");

  // Once CPU use is no longer forced the server does not match any more.
  EXPECT_TRUE(text_runtime_matches(*started, install.models.path(), "duzuvuvira-mini-q4_k_m"));
  // Neither the process nor the model changes here. The match fails only because the mode the
  // server was started in is compared with what the environment asks for now.
  forced.reset();
  EXPECT_FALSE(text_runtime_matches(*started, install.models.path(), "duzuvuvira-mini-q4_k_m"));
  stop_text_runtime_process(std::move(*started));
}

TEST(LocalTextServerRuntime, InstalledModelsAndTheLegacyCleanupFile) {
  // The list of models is empty, so nothing is installed the regular way; the only model file is
  // the one copied to the old folder below.
  RealServerInstall install({});
  fs::create_directories(install.models / "llama.cpp/models");
  fs::copy_file(testing::generated_text_model(), install.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf");
  ManualClock clock = make_manual_clock();

  // Without a verified file only the small cleanup model may come from its old place.
  for (std::string_view id : {"lfm2.5-2.6b", "no-such-model"}) {
    // A known model without its file and an unknown id get the same message, though a usable file
    // for another model lies in the old folder.
    auto refused = ensure_local_cleanup_server(install.models.path(), id, control_on(clock));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "Local cleanup model or llama.cpp server is not installed.") << id;
  }
  auto legacy = ensure_local_cleanup_server(install.models.path(), "lfm2.5-1.2b", control_on(clock));
  ASSERT_TRUE(legacy) << legacy.error().message;
  // Entry 2 is the value of --model, which shows that the server really loaded the file from the
  // old folder.
  EXPECT_EQ(testing::process_arguments(legacy->process.pid)[2],
            platform::canonical_path(install.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf")->string());
  stop_text_runtime_process(std::move(*legacy));

  // A cancelled job starts nothing.
  LocalJobControl cancelled = control_on(clock);
  // The same model started a moment ago, so only the cancel can be the reason for the refusal
  // below.
  cancelled.cancel->store(true);
  auto refused = ensure_local_cleanup_server(install.models.path(), "lfm2.5-1.2b", cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Local generation cancelled.");
  EXPECT_FALSE(current_status());
  // Neither the stopped server nor the refused start may leave a slot folder behind.
  EXPECT_EQ(testing::names_in(install.temp.path()), std::vector<std::string>{});
}

TEST(LocalTextServerRuntime, ReuseRuleKeepsAMatchingLiveServerAndReplacesOthers) {
  RealServerInstall install({kQwen, "lfm2.5-2.6b"});
  ManualClock clock = make_manual_clock();
  int starts = 0;
  // Makes the callback that starts a server and counts how often it is called. The inner lambda
  // takes `id` by value, since the parameter is gone by the time the callback runs.
  auto start_for = [&](std::string_view id) {
    return [&, id] {
      ++starts;
      return ensure_local_cleanup_server(install.models.path(), id, control_on(clock));
    };
  };
  // A slot of the test's own, so it can be looked into without the shared lock.
  TextRuntimeSlot place;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  const pid_t first = place->process.pid;
  const fs::path first_folder = place->working_path;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  // The second call found a live server with the right model and must not have used its callback.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(place->process.pid, first);

  // A server whose process died between jobs is replaced.
  ::kill(first, SIGKILL);
  // The signal does not take effect at once. Asking for the replacement too early could still find
  // the old server matching and keep it.
  ASSERT_TRUE(eventually([&] { return !text_runtime_matches(*place, install.models.path(), kQwen); }));
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), kQwen, start_for(kQwen)));
  EXPECT_EQ(starts, 2);
  EXPECT_NE(place->process.pid, first);
  // The killed server could not tidy up, so replacing it has to remove its folder as well.
  EXPECT_FALSE(fs::exists(first_folder));

  // Another model replaces it; a failed start leaves the place empty.
  const pid_t second = place->process.pid;
  ASSERT_TRUE(reuse_or_start_local_text_server(place, install.models.path(), "lfm2.5-2.6b", start_for("lfm2.5-2.6b")));
  // The old server has ended by the time the call returns, so two models are not left loaded side
  // by side.
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ(place->model_id, "lfm2.5-2.6b");
  // The callback fails without starting anything. The server that ran before does not come back:
  // its model is no longer the one wanted, so the place ends up empty and its folder is gone.
  auto failed = reuse_or_start_local_text_server(place, install.models.path(), "qwen3-4b-instruct-2507", [] {
    return std::expected<LocalTextServer, Error>(std::unexpected(Error{"no"}));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no");
  EXPECT_FALSE(place);
  EXPECT_EQ(testing::names_in(install.temp.path()), std::vector<std::string>{});
}

// The owner of a running cleanup: starts the real server with the generated model, says so on its
// standard output, and keeps the server busy with generations until it is killed.
MURMLET_CHILD_ROUTINE(text_server_owner_in_a_cleanup) {
  // The install goes under the TMPDIR that the parent test sets, which is where the parent later
  // searches.
  RealServerInstall install;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto generate = [&] {
    return generate_with_local_text_model(install.models.path(), kQwen, "Give a title.", "We met and talked.", 64,
                                          cancel);
  };
  // Only a finished generation proves that the server is up. On failure the message goes to
  // standard error, which the parent prints when its wait runs out.
  if (auto first = generate(); !first) {
    std::cerr << first.error().message << std::endl;
    return 2;
  }
  // std::endl flushes; without it the word could stay in the buffer of the pipe and the parent
  // would wait in vain. The parent looks for the line break too.
  std::cout << "serving" << std::endl;
  // Results are ignored, because the loop only has to keep work going. It has no way out, so no
  // destructor of this routine runs before the kill.
  for (;;) (void)generate();
}

// The processes whose command line names `text`, zombies (which have none) aside.
std::vector<int> processes_naming(const std::string& text) {
  // If /proc cannot be opened, the error code leaves the loop without entries and the result is
  // empty.
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Only folders named by digits alone are processes; the check also keeps std::stoi below from
    // throwing on other names.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process may end between the listing and this read. The file then yields no text and the
    // process is not counted. Arguments are separated by zero bytes, so the file is read whole as
    // binary, and `text` has to lie within one argument.
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<fs::path> slot_folders_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ignored;
  // Folders can vanish during the walk, as the last test waits for exactly that. The increment
  // with an error code ends the walk then, where a plain ++ would throw.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->path().filename().string().starts_with("murmlet-slot-erase-")) found.push_back(it->path());
  }
  return found;
}

// An application killed with SIGKILL while its cleanup runs on the local server leaves neither the
// server nor its slot-erase folder behind.
TEST(LocalTextServerRuntime, NoServerOrSlotFolderOutlivesAnOwnerKilledDuringACleanup) {
  // Owned by the parent, so the folder outlasts the killed child and can still be searched
  // afterwards.
  testing::TempDir owner_temp;
  const std::string routine = "--child=text_server_owner_in_a_cleanup";
  // Runs this same test binary again, with the switch that selects the child routine; the path is
  // passed once more as the program's own first argument.
  auto owner = testing::start_program(testing::test_binary_path(), {testing::test_binary_path(), routine},
                                      {{"TMPDIR", owner_temp.path().string()}});
  ASSERT_TRUE(
      eventually([&] { return owner.standard_output_so_far().find("serving\n") != std::string::npos; }, 5min, 50ms))
      << "the owner did not start its server: " << owner.standard_error_so_far();
  // Both searches must find something while the owner lives. Otherwise their empty results at the
  // end would prove nothing.
  ASSERT_FALSE(processes_naming(owner_temp.path().string()).empty()) << "the server runs from the owner's folders";
  ASSERT_FALSE(slot_folders_under(owner_temp.path()).empty());

  // SIGKILL cannot be caught, so no handler or destructor of the owner gets a chance to stop the
  // server.
  owner.send(SIGKILL);
  auto ended = owner.wait_for_exit(60s);
  ASSERT_TRUE(ended.has_value());
  // The owner's exit does not mean that the server has gone too. It ends on its own time after
  // that, so the test polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return processes_naming(owner_temp.path().string()).empty(); }, 2min, 50ms))
      << "a server of the killed owner still runs";
  EXPECT_TRUE(eventually([&] { return slot_folders_under(owner_temp.path()).empty(); }, 2min, 50ms))
      << "the killed owner's slot-erase folder is still there";
}

}  // namespace
}  // namespace murmlet
