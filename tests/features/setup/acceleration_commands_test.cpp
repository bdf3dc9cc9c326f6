// The acceleration report and the punctuation model page as the front end and the control socket
// reach them.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "install/model_library.h"
#include "json/json.h"
#include "setup/acceleration_check.h"
#include "support/carried_runtimes.h"
#include "support/fake_url_opener.h"
#include "support/fresh_resource_state.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends commands through the two entry points of the application and compares the full text of
// their answers. call() goes through the front-end dispatcher and waits for a reply that may come
// later, while ask() goes through the control-socket dispatcher and gets its result directly. Both
// work on the fixture's runtime and turn a failure into "error: " plus its message, so success and
// refusal are checked with the same string comparison.
struct InformationCommands : testing::RuntimeFixture {
  // The answer of a front-end call: the JSON text, or "error: " and its text.
  std::string call(std::string command, json::Value args = json::Value::object()) {
    // The reply lambda shares ownership of the promise. That keeps the lambda copyable and lets a
    // reply that arrives after call() has given up still find a live promise.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // The bounded wait turns a reply that does not come into the text "no answer", which fails the
    // comparison instead of hanging the test run.
    if (answer.wait_for(testing::kProcessWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  // The answer of a control-socket request, written compactly.
  std::string ask(std::string_view command, const json::Value& args = nullptr) {
    CliApp app{.managed_runtime = [this] { return runtime; }, .events = {}, .start_quit_task = {}};
    Result<json::Value> result = dispatch_cli_request(app, command, args);
    return result ? json::write_compact(*result).value_or("unwritable") : "error: " + result.error().message;
  }

  testing::FreshResourceState fresh_resources;
  // Held without a value during a test, so that a setting in the developer's shell cannot change
  // the reports compared below.
  testing::ScopedEnv no_cpu_override{"MURMLET_CLEANUP_CPU", nullptr};
};

TEST_F(InformationCommands, BothDoorsAnswerTheAccelerationReportOfTheModelsFolder) {
  // A server of the models folder's own that lists one device, in place of the carried one.
  testing::ScopedCarriedRuntimes no_carried_runtime;
  const fs::path models = models_folder(runtime->store);
  // The path is relative to the models folder. The script's line "Vulkan0: Test Card (8192 MiB,
  // 8000 MiB free)" must come back as backend "vulkan" and device "Test Card", without the index
  // or the memory sizes.
  testing::write_file(models / "paths.json", R"({"llama_server_exe":"tools/llama-server"})");
  testing::write_file(models / "tools" / "llama-server",
                      "#!/bin/sh\necho 'Available devices:'\necho '  Vulkan0: Test Card (8192 MiB, 8000 MiB free)'\n");
  ::chmod((models / "tools" / "llama-server").c_str(), 0755);

  const std::string detail(kCompatibleGpuDetail);
  const std::string speech =
      "0 Qwen and Whisper speech models installed for this computer's CPU. Both run in isolated workers on the CPU; no "
      "GPU offload is used.";
  EXPECT_EQ(call("get_model_acceleration"),
            R"({"textGpu":{"available":true,"backend":"vulkan","devices":["Test Card"],"detail":")" + detail +
                R"("},"textRuntime":null,"asrRuntime":{"modelId":null,"backend":null,"compatibility":null,)"
                R"("providerRequested":"cpu","providerInitialized":"cpu","deviceIndex":null,"executionProof":null},)"
                R"("cpuOnly":false,"speechDetail":")" +
                speech + R"("})");
  // The same report as above, but the socket's answer has its keys in alphabetical order at both
  // levels, so the two texts cannot share one literal.
  EXPECT_EQ(ask("get_model_acceleration"),
            R"({"asrRuntime":{"backend":null,"compatibility":null,"deviceIndex":null,"executionProof":null,)"
            R"("modelId":null,"providerInitialized":"cpu","providerRequested":"cpu"},"cpuOnly":false,)"
            R"("speechDetail":")" +
                speech + R"(","textGpu":{"available":true,"backend":"vulkan","detail":")" + detail +
                R"(","devices":["Test Card"]},"textRuntime":null})");
}

TEST_F(InformationCommands, TheFrontEndOpensThePunctuationModelPage) {
  testing::FakeUrlOpener opener;
  EXPECT_EQ(call("open_punctuation_model_page", {{"id", "murmlet-punct-v3"}}), "error: Unknown punctuation package.");
  // A null id is accepted and opens the page, while the unknown id before it is refused. The
  // single recorded call below therefore belongs to this line.
  EXPECT_EQ(call("open_punctuation_model_page", {{"id", nullptr}}), "null");
  EXPECT_EQ(opener.wait_for_calls(1),
            (std::vector<std::vector<std::string>>{{"https://huggingface.co/Murmlet/murmlet-punct-v2"}}));
  // The socket does not serve it.
  EXPECT_EQ(ask("open_punctuation_model_page"),
            "error: Unknown command `open_punctuation_model_page`. Run `murmlet-cli commands` for the list.");
}

}  // namespace
}  // namespace murmlet
