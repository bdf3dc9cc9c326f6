#include "lib/entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diarization/worker.h"
#include "recognition/granite_worker.h"
#include "lib/application_run.h"
#include "shell/login_item.h"
#include "platform/process.h"
#include "punctuation/punctuation_worker.h"
#include "recognition/worker.h"
#include "store/store.h"
#include "base/text_utf8.h"

namespace murmlet {
namespace {

bool first_argument_is(const ProcessArguments& arguments, std::string_view flag) {
  return arguments.size() >= 2 && arguments[1] == flag;
}

void print_line(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

// Length of the UTF-8 sequence that `lead` starts, for text already known to be valid.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode_scalar(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_control(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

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
  if (arguments.size() < 3 || !is_valid_utf8(arguments[2])) return fail("Missing worker endpoint.");
  return arguments[2];
}

std::optional<int> recognition_worker_mode(const ProcessArguments& arguments) {
  if (!first_argument_is(arguments, kRecognitionWorkerFlag)) return std::nullopt;
  // Nothing is printed: the owner learns of a failure from the closed connection and the status.
  return run_recognition_worker(recognition_worker_endpoint(arguments)) ? kExitSuccess
                                                                        : kExitRecognitionWorkerFailed;
}

std::optional<DiarizationWorkerPaths> diarization_worker_paths(const ProcessArguments& arguments) {
  if (arguments.size() != 5) return std::nullopt;
  return DiarizationWorkerPaths{arguments[2], arguments[3], arguments[4]};
}

std::string diarization_error_text(std::string_view failure) {
  // Failure texts may carry bytes of paths that are not UTF-8; those count as U+FFFD.
  const std::string text = lossy_utf8(failure);
  std::string out;
  std::size_t scalars = 0;
  for (std::size_t at = 0; at < text.size() && scalars < kDiarizationErrorMaxChars; ++scalars) {
    std::string_view sequence(text.data() + at,
                              std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at));
    if (is_control(decode_scalar(sequence))) {
      out += ' ';
    } else {
      out += sequence;
    }
    at += sequence.size();
  }
  return out;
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
  auto written = write_speaker_turns_json(run_diarization_worker(paths->models_folder, paths->audio_file),
                                          paths->output_file);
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
