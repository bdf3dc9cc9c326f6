#include "store/recognition_diagnostics.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "json/json.h"
#include "platform/files.h"

namespace murmlet {
namespace {

// Never destroyed: threads that outlive main (a capture owner finishing on its own) may still
// log while static objects are torn down.
RecognitionDiagnostics& diagnostics() {
  static RecognitionDiagnostics* state = new RecognitionDiagnostics();
  return *state;
}

bool is_allowed_model_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view sanitized_model(std::string_view model) {
  if (model.size() > 80 || !std::ranges::all_of(model, is_allowed_model_byte)) return "invalid-model-id";
  return model;
}

std::uint64_t wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void install_recognition_diagnostics(const std::filesystem::path& folder) {
  auto guard = lock(diagnostics());
  if (!guard || (*guard)->has_value()) return;
  **guard = folder;
}

std::expected<LockGuard<std::optional<std::filesystem::path>>, Poisoned> lock_recognition_diagnostics() {
  return lock(diagnostics());
}

std::string format_recognition_event_json(std::string_view event, std::string_view model, std::uint32_t pid,
                                          std::uint64_t session, std::uint64_t ms, std::uint64_t value) {
  // A generic value keeps its members sorted by key, which is the order the log promises.
  json::Value line = {
      {"at_ms", wall_clock_ms()},
      {"event", std::string(event)},
      {"model", std::string(sanitized_model(model))},
      {"ms", ms},
      {"pid", pid},
      {"session", session},
      {"v", 1},
      {"value", value},
  };
  std::optional<std::string> text = json::write_compact(line);
  if (!text) return {};
  text->push_back('\n');
  return std::move(*text);
}

void append_recognition_log_line(const std::filesystem::path& folder, std::string_view line) {
  if (line.size() > kRecognitionLogMaxBytes) return;
  std::filesystem::path current = folder / kRecognitionLogName;
  if (auto status = platform::file_status(current, platform::FollowLinks::Yes)) {
    std::uint64_t size = status->size_bytes;
    std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - line.size()
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size + line.size();
    if (total > kRecognitionLogMaxBytes) {
      std::filesystem::path previous = folder / kRecognitionLogPreviousName;
      std::filesystem::path oldest = folder / kRecognitionLogOldestName;
      (void)platform::remove_file(oldest);
      if (platform::file_status(previous, platform::FollowLinks::No)) {
        if (!platform::rename_path(previous, oldest)) return;
      }
      if (!platform::rename_path(current, previous)) return;
    }
  }
  // Data files are private to the user whatever the file-creation mask; the rotated files keep
  // the mode they were created with.
  // Only a regular file of the folder is appended to: the open neither follows a final link (a
  // line would land outside the folder) nor waits for a FIFO's reader, which would hold every
  // event of the process behind this lock.
  auto file = platform::open_path(current, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                  kRecognitionLogFileMode);
  if (!file) return;
  auto opened = platform::open_file_status(*file);
  if (!opened || opened->kind != platform::FileKind::Regular) return;
  (void)platform::write_all(*file, line);
}

void record_recognition_event(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t session,
                              std::uint64_t ms, std::uint64_t value) {
  auto guard = lock(diagnostics());
  if (!guard || !(*guard)->has_value()) return;
  std::string line = format_recognition_event_json(event, model, pid, session, ms, value);
  if (line.empty()) return;
  append_recognition_log_line(***guard, line);
}

}  // namespace murmlet
