#include "lib/application_run.h"

#include <chrono>
#include <cstdio>

#include "app_config.h"
#include "recognition/onnx_environment.h"
#include "web_assets.h"

namespace murmlet {
namespace {

// The desktop shell (windows, tray, event loop) is not part of this build yet, so the
// application role ends here with the shell's start-up failure.
Result<void> run_desktop_shell(const ApplicationContext&, std::chrono::steady_clock::time_point) {
  return fail("The desktop shell is not part of this build yet.");
}

}  // namespace

void run_application(const ProcessArguments& arguments) {
  for (auto mode : {recognition_worker_mode, punctuation_worker_mode, diarization_worker_mode,
                    granite_worker_mode}) {
    if (auto status = mode(arguments)) exit_process(*status);
  }
  const auto start_instant = std::chrono::steady_clock::now();
  if (auto status = register_startup_mode(arguments)) exit_process(*status);
  force_single_thread_onnx_runtime();

  ApplicationContext context =
      build_context_on_startup_thread([] { return build_generated_context(embedded_web_assets()); });
  auto shell = run_desktop_shell(context, start_instant);
  if (!shell) {
    std::fprintf(stderr, "Murmlet could not start: %s\n", shell.error().message.c_str());
    exit_process(kExitFailure);
  }
  exit_process(kExitSuccess);
}

}  // namespace murmlet
