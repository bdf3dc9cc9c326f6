#include "setup/panic_evidence.h"

// backward-cpp resolves the frames through libdw, which reads the DWARF line tables, so that
// "at" lines carry file, line and column.
#define BACKWARD_HAS_DW 1
#include <fcntl.h>

#include <array>
#include <atomic>
#include <backward.hpp>
#include <exception>
#include <mutex>

#include "base/fatal.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "json/json.h"
#include "platform/fatal_signals.h"
#include "platform/files.h"
#include "setup/report_format.h"
#include "store/store.h"
#include "written_form/patterns.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The name the async runtime gives its worker threads (shell/async_runtime.h).
constexpr std::string_view kAsyncWorkerThreadName = "async-worker";
constexpr std::size_t kLocationFileMaxBytes = 160;
constexpr std::size_t kKeptFrameFileMaxBytes = 200;
constexpr std::size_t kBacktraceFrameLimit = 128;
constexpr std::string_view kPathOmitted = "[path omitted]";

bool is_plain_file_name_byte(char c) { return is_ascii_letter_or_digit(c) || c == '.' || c == '_' || c == '-'; }

std::string_view last_path_piece(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Whether an "at " line's last piece names one of the program's source files with a line:
// "store.cpp:12:5", never a library or a piece with odd characters.
bool is_source_file_position(std::string_view piece) {
  if (piece.size() > kKeptFrameFileMaxBytes) return false;
  if (!contains_text(piece, ".cpp:") && !contains_text(piece, ".h:")) return false;
  for (char c : piece) {
    if (!is_plain_file_name_byte(c) && c != ':') return false;
  }
  return true;
}

// A path-like start (a drive letter with its separator, "/" or "\\") to the end of the line.
const pcre2_code* path_pattern() {
  static const pcre2_code* pattern = compile_fixed_pattern(R"((?:[A-Za-z]:[\\/]|/|\\\\)[^\r\n]+)");
  return pattern;
}

// Only a line holding "/" or "\" can match the pattern; the rest pass without the engine.
std::string scrub_other_line(std::string_view line) {
  if (line.find_first_of("/\\") == std::string_view::npos) return std::string(line);
  return substitute_pattern(path_pattern(), std::string(line), kPathOmitted);
}

std::string scrub_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.size() >= 3 && trimmed.starts_with("at ")) {
    const std::string_view piece = last_path_piece(trimmed.substr(3));
    if (is_source_file_position(piece)) return "    at " + std::string(piece);
    return "    at " + std::string(kPathOmitted);
  }
  return scrub_other_line(line);
}

}  // namespace

std::string classify_panic_message(std::string_view message) {
  const std::array<std::string_view, 12> known{
      empty_optional_access_text(),
      error_expected_access_text(),
      kIndexOutOfBounds,
      kDivideByZero,
      kAddOverflow,
      kSubtractOverflow,
      kMultiplyOverflow,
      kAssertEqualFailed,
      kAssertNotEqualFailed,
      kUnreachable,
      kNotYetImplemented,
      kExplicitPanic,
  };
  for (std::string_view text : known) {
    if (message.starts_with(text)) return std::string(text);
  }
  return std::string(kPanicMessageOmittedSummary);
}

std::string scrub_backtrace(std::string_view text) {
  std::string scrubbed;
  scrubbed.reserve(text.size() < kCrashBacktraceMaxBytes ? text.size() : kCrashBacktraceMaxBytes);
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) scrubbed += '\n';
    scrubbed += scrub_line(line);
    first = false;
    start = next;
    // Nothing past the cut survives it, so the lines after it need no cleaning.
    if (scrubbed.size() > kCrashBacktraceMaxBytes) break;
  }
  return truncate_at_char_boundary(scrubbed, kCrashBacktraceMaxBytes);
}

std::string panic_thread_category(std::string_view thread_name) {
  if (thread_name == "main") return "main";
  if (thread_name == kAsyncWorkerThreadName) return std::string(kAsyncWorkerThreadName);
  return "app-thread";
}

std::string panic_location(std::string_view file, std::uint32_t line) {
  std::string_view piece = last_path_piece(file);
  bool plain = !piece.empty() && piece.size() <= kLocationFileMaxBytes;
  for (char c : piece) plain = plain && is_plain_file_name_byte(c);
  return std::string(plain ? piece : "unknown") + ":" + std::to_string(line);
}

std::string capture_backtrace_text() {
  backward::StackTrace trace;
  trace.load_here(kBacktraceFrameLimit);
  // The frames of the capture itself say nothing about the failure.
  trace.skip_n_firsts(2);
  backward::TraceResolver resolver;
  resolver.load_stacktrace(trace);
  std::string text;
  for (std::size_t index = 0; index < trace.size(); ++index) {
    backward::ResolvedTrace frame = resolver.resolve(trace[index]);
    const std::string number = std::to_string(index);
    if (number.size() < 4) text.append(4 - number.size(), ' ');
    text += number + ": ";
    text += frame.object_function.empty() ? "<unknown>" : frame.object_function;
    text += '\n';
    auto add_position = [&text](const backward::ResolvedTrace::SourceLoc& source) {
      if (source.filename.empty()) return;
      text += "             at " + source.filename + ":" + std::to_string(source.line) + ":" +
              std::to_string(source.col) + "\n";
    };
    // Functions inlined into this frame come first, innermost first, as they were called.
    for (const backward::ResolvedTrace::SourceLoc& inlined : frame.inliners) add_position(inlined);
    add_position(frame.source);
  }
  return text;
}

namespace {

json::Record evidence_record(std::string category, std::string location, std::string thread, std::string at,
                             std::string backtrace) {
  json::Record record;
  record["category"] = std::move(category);
  record["location"] = std::move(location);
  record["thread"] = std::move(thread);
  record["version"] = MURMLET_VERSION;
  record["platform"] = "macos";
  record["at"] = std::move(at);
  record["backtrace"] = std::move(backtrace);
  return record;
}

struct EvidenceHook {
  std::mutex mutex;
  fs::path last_panic_path;
  PanicHook previous;
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};

// Never destroyed: a thread may panic while static objects are torn down.
EvidenceHook& evidence_hook() {
  static auto* hook = new EvidenceHook();
  return *hook;
}

std::atomic<bool> g_evidence_written{false};

fs::path evidence_path() {
  EvidenceHook& hook = evidence_hook();
  std::scoped_lock hold(hook.mutex);
  return hook.last_panic_path;
}

// One plain create-and-write: the data store's atomic save takes locks and makes temporary
// names, which a failing thread must not depend on. A write that fails is dropped.
void write_evidence(const std::string& bytes) {
  const fs::path path = evidence_path();
  if (path.empty()) return;
  g_evidence_written.store(true);
  auto file = platform::open_path(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (file) (void)platform::write_all(*file, bytes);
}

void panic_evidence_hook(const PanicInfo& info) {
  try {
    write_evidence(panic_evidence_json(info));
  } catch (...) {
    // The hook never fails outward: evidence that cannot be built is left out.
  }
  PanicHook previous;
  {
    EvidenceHook& hook = evidence_hook();
    std::scoped_lock hold(hook.mutex);
    previous = hook.previous;
  }
  if (previous) previous(info);
}

[[noreturn]] void record_escaped_exception_and_terminate() {
  if (std::exception_ptr fault = std::current_exception()) {
    report_escaped_exception(fault);
  } else {
    // std::terminate called with no exception in flight: a failure all the same, and the hook
    // can still capture where it happened.
    panic_evidence_hook(PanicInfo{"", "unknown", 0});
  }
  std::terminate_handler previous = nullptr;
  {
    EvidenceHook& hook = evidence_hook();
    std::scoped_lock hold(hook.mutex);
    previous = hook.previous_terminate;
  }
  if (previous != nullptr) previous();
  std::abort();
}

void write_fault_evidence() {
  try {
    write_evidence(panic_evidence_json(PanicInfo{"", "unknown", 0}));
  } catch (...) {}
}

platform::FatalSignalRecord signal_record(platform::FatalSignal signal, platform::FaultingThread thread) {
  const std::string category = signal == platform::FatalSignal::FpeIntegerDivide
                                   ? std::string(kDivideByZero)
                                   : std::string(kPanicMessageOmittedSummary);
  const std::string marker = "\x01";
  std::string text =
      json::write_compact(evidence_record(category, "unknown:0",
                                          thread == platform::FaultingThread::Main ? "main" : "app-thread", marker, ""))
          .value_or("");
  const std::size_t at = text.find("\\u0001");
  if (at == std::string::npos) return {};
  return platform::FatalSignalRecord{text.substr(0, at), text.substr(at + 6)};
}

}  // namespace

std::string panic_evidence_json(const PanicInfo& info) {
  json::Record record = evidence_record(classify_panic_message(info.message), panic_location(info.file, info.line),
                                        panic_thread_category(current_thread_name()), utc_timestamp_now(),
                                        scrub_backtrace(capture_backtrace_text()));
  return json::write_compact(record).value_or("");
}

void install_panic_evidence_hook(const fs::path& last_panic_path) {
  EvidenceHook& hook = evidence_hook();
  {
    std::scoped_lock hold(hook.mutex);
    hook.last_panic_path = last_panic_path;
    if (!hook.installed) {
      hook.previous = panic_hook_slot().replace(panic_evidence_hook);
      hook.previous_terminate = std::set_terminate(record_escaped_exception_and_terminate);
      hook.installed = true;
    }
  }
  // Ends of the process after a fault that is no panic leave evidence of their own.
  fault_evidence_writer_slot().replace(write_fault_evidence);
  platform::install_fatal_signal_evidence(
      platform::FatalSignalEvidence{.path = last_panic_path.string(), .record_of = signal_record}, &g_evidence_written);
}

bool panic_evidence_written() { return g_evidence_written.load(); }

}  // namespace murmlet
