#include "lib/entry.h"

#include <cstdio>
#include <cstdlib>

#include "base/text_utf8.h"
#include "diarization/worker.h"
#include "lib/application_run.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "punctuation/punctuation_worker.h"
#include "recognition/granite_worker.h"
#include "recognition/worker.h"
#include "shell/login_item.h"
#include "store/store.h"

namespace murmlet {
namespace {

constexpr std::size_t kApplicationHeapThresholdBytes = 1 << 20;

bool first_argument_is(const ProcessArguments& arguments, std::string_view flag) {
  return arguments.size() >= 2 && arguments[1] == flag;
}

void print_line(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

}  // namespace

ProcessArguments process_arguments(int argc, char** argv) {
  ProcessArguments arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void enter_process(const ProcessArguments& arguments) {
  for (auto mode : {granite_worker_mode, recognition_worker_mode, diarization_worker_mode}) {
    if (auto status = mode(arguments)) exit_process(*status);
  }
  // The application takes requests of up to 8 MiB from local clients; with glibc's moving
  // thresholds each burst of them would leave its peak in the heap for good.
  platform::fix_heap_thresholds(kApplicationHeapThresholdBytes);
  run_application(arguments);
}

std::optional<int> granite_worker_mode(const ProcessArguments& arguments) {
  if (!first_argument_is(arguments, kGraniteWorkerFlag)) return std::nullopt;
  Result<void> outcome = arguments.size() > 2 ? fail("Unexpected Granite worker arguments.") : run_granite_worker();
  if (outcome) return kExitSuccess;
  print_line(outcome.error().message);
  return kExitFailure;
}

Result<std::string> recognition_worker_endpoint(const ProcessArguments& arguments) {
  auto endpoint = parse_worker_endpoint(arguments.size() >= 3 ? std::optional(arguments[2]) : std::nullopt);
  if (!endpoint) return fail("Missing worker endpoint.");
  return std::move(*endpoint);
}

std::optional<int> recognition_worker_mode(const ProcessArguments& arguments) {
  if (!first_argument_is(arguments, kRecognitionWorkerFlag)) return std::nullopt;
  // Nothing is printed: the owner learns of a failure from the closed connection and the status.
  return run_recognition_worker(recognition_worker_endpoint(arguments)) ? kExitSuccess : kExitRecognitionWorkerFailed;
}

std::optional<DiarizationWorkerPaths> diarization_worker_paths(const ProcessArguments& arguments) {
  if (arguments.size() != 5) return std::nullopt;
  return DiarizationWorkerPaths{arguments[2], arguments[3], arguments[4]};
}

std::string diarization_error_text(std::string_view failure) {
  std::string text;
  append_sanitized_text(text, failure, kDiarizationErrorMaxChars);
  return text;
}

std::filesystem::path diarization_error_path(const std::filesystem::path& output_file) {
  return std::filesystem::path(output_file).replace_extension("error");
}

std::optional<int> diarization_worker_mode(const ProcessArguments& arguments) {
  if (!first_argument_is(arguments, kDiarizationWorkerFlag)) return std::nullopt;
  auto paths = diarization_worker_paths(arguments);
  if (!paths) {
    print_line("Diarization worker requires models, audio and output paths.");
    return kExitUsage;
  }
  auto written =
      write_speaker_turns_json(run_diarization_worker(paths->models_folder, paths->audio_file), paths->output_file);
  if (written) return kExitSuccess;
  // The owner reads the error file; when even that cannot be written, the status still says
  // that the run failed.
  (void)save_file_atomically(diarization_error_path(paths->output_file),
                             diarization_error_text(written.error().message));
  return kExitFailure;
}

std::optional<std::string> punctuation_worker_endpoint(const ProcessArguments& arguments) {
  if (arguments.size() != 3) return std::nullopt;
  return arguments[2];
}

std::optional<int> punctuation_worker_mode(const ProcessArguments& arguments) {
  if (!first_argument_is(arguments, kPunctuationWorkerFlag)) return std::nullopt;
  run_punctuation_worker(punctuation_worker_endpoint(arguments));
  // Status 1 whatever ended the worker: its owner treats every end of it alike.
  return kExitFailure;
}

std::optional<int> register_startup_mode(const ProcessArguments& arguments) {
  bool requested = false;
  for (const std::string& argument : arguments) requested = requested || argument == kRegisterStartupFlag;
  if (!requested) return std::nullopt;
  auto executable = platform::current_executable_path();
  if (!executable) return kExitFailure;
  auto registered = apply_launch_at_login(LaunchAtLogin::Enabled, *executable);
  // Nothing is printed: the status is the whole answer.
  return registered && *registered ? kExitSuccess : kExitFailure;
}

}  // namespace murmlet
