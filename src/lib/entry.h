#pragma once
// The executable's entry. One executable is the desktop application and every worker it starts
// from itself: before anything else exists (no window, no async runtime, no data folder), a
// worker flag in argument 1 claims the whole process, and the process exits with the worker's
// status. Only without one does the process become the desktop application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "punctuation/punctuation_worker.h"  // kPunctuationWorkerFlag

namespace murmlet {

// The command line as bytes, argument 0 (the program path) first. Arguments need not be UTF-8.
using ProcessArguments = std::vector<std::string>;

ProcessArguments process_arguments(int argc, char** argv);

// A flag matches only an argument of exactly its bytes. All but the last two count only as
// argument 1.
inline constexpr std::string_view kGraniteWorkerFlag = "--granite-worker";
inline constexpr std::string_view kRecognitionWorkerFlag = "--recognition-worker";
inline constexpr std::string_view kDiarizationWorkerFlag = "--diarization-worker";
inline constexpr std::string_view kRegisterStartupFlag = "--register-startup";  // any position
inline constexpr std::string_view kStartupFlag = "--startup";  // the login item's launch; the application handles it

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;  // wrong diarization-worker arguments
inline constexpr int kExitRecognitionWorkerFailed = 70;

// Runs the worker modes in order, then the application; never returns.
[[noreturn]] void enter_process(const ProcessArguments& arguments);

// Each mode gives nothing when argument 1 is not its flag and otherwise runs its worker and
// gives the status the process must exit with.
std::optional<int> granite_worker_mode(const ProcessArguments& arguments);
std::optional<int> recognition_worker_mode(const ProcessArguments& arguments);
std::optional<int> diarization_worker_mode(const ProcessArguments& arguments);
std::optional<int> punctuation_worker_mode(const ProcessArguments& arguments);
// Looks at every argument, argument 0 included.
std::optional<int> register_startup_mode(const ProcessArguments& arguments);

// Flushes the standard streams and ends the process with `status`.
[[noreturn]] void exit_process(int status);

// What each mode hands its worker.

// Argument 2, or "Missing worker endpoint." when it is absent or not UTF-8; later arguments
// are ignored.
Result<std::string> recognition_worker_endpoint(const ProcessArguments& arguments);

// Argument 2 only when it is the last argument.
std::optional<std::string> punctuation_worker_endpoint(const ProcessArguments& arguments);

struct DiarizationWorkerPaths {
  std::filesystem::path models_folder;
  std::filesystem::path audio_file;
  std::filesystem::path output_file;
};

// Exactly three arguments after the flag, or nothing.
std::optional<DiarizationWorkerPaths> diarization_worker_paths(const ProcessArguments& arguments);

inline constexpr std::size_t kDiarizationErrorMaxChars = 2048;

// The failure as it goes into the error file: its first 2,048 Unicode scalar values, every
// control character (U+0000 to U+001F, U+007F to U+009F) replaced by a space.
std::string diarization_error_text(std::string_view failure);

// The output path with its extension replaced by "error" (out.json gives out.error, result
// gives result.error).
std::filesystem::path diarization_error_path(const std::filesystem::path& output_file);

}  // namespace murmlet
