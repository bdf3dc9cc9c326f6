#pragma once
// The recognition diagnostics log: a small, bounded file of JSON lines that records when things
// happen around speech recognition, capture and the application's life. It holds no text and no
// audio: an event name, a model id, a process id, a session number and two numbers per line.
//
// Nothing is written until the application's set-up installs the folder; worker processes never
// install it, so they never log. Logging never fails toward its caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace murmlet {

inline constexpr std::uint64_t kRecognitionLogMaxBytes = 524'288;
// A new log file is created with this mode, readable and writable by the user alone.
inline constexpr unsigned kRecognitionLogFileMode = 0600;

// The current log and its two predecessors, in the installed folder.
inline constexpr std::string_view kRecognitionLogName = "recognition.jsonl";
inline constexpr std::string_view kRecognitionLogPreviousName = "recognition.1.jsonl";
inline constexpr std::string_view kRecognitionLogOldestName = "recognition.2.jsonl";

// The installed folder, absent until the set-up installs it.
using RecognitionDiagnostics = PoisonableMutex<std::optional<std::filesystem::path>>;

// Installs the folder once per process; a later call changes nothing.
void install_recognition_diagnostics(const std::filesystem::path& folder);

// The process-wide diagnostics lock. Whoever writes a line of their own (with members beyond
// the usual eight) formats and appends it while holding this guard, so lines never interleave.
std::expected<LockGuard<std::optional<std::filesystem::path>>, Poisoned> lock_recognition_diagnostics();

// One line: the eight members in byte order of their keys, compact, then a line feed. A model id
// longer than 80 bytes or with a byte other than an ASCII letter, digit, '-' or '.' is written as
// "invalid-model-id". Empty when the event name is not valid UTF-8.
std::string format_recognition_event_json(std::string_view event, std::string_view model, std::uint32_t pid,
                                          std::uint64_t session, std::uint64_t ms, std::uint64_t value);

// Appends `line` to the log in `folder`, rotating first when the log would pass 512 KiB. Every
// failure drops the line silently.
void append_recognition_log_line(const std::filesystem::path& folder, std::string_view line);

// Appends one event line while a folder is installed and the lock is sound; otherwise nothing.
void record_recognition_event(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t session,
                              std::uint64_t ms, std::uint64_t value);

}  // namespace murmlet
