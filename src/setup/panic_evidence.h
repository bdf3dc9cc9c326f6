#pragma once
// Panic evidence: what the process leaves in `crash/last-panic.json` when a thread fails beyond
// recovery, for the crash monitor to report at the next start. It names no private data: a
// classified message instead of the raw one, the source file's name and line, a coarse thread
// category, the version, the time and a backtrace with every path removed.
//
// What counts as a panic in this program, and who runs the hook:
// - `panic(message)` (base/panic.h), for broken invariants, and its helpers for unreachable
//   code (panic_unreachable), checked arithmetic (checked_add, checked_subtract,
//   checked_multiply, checked_divide), checked indexing (checked_at) and assert_equal, each
//   starting its message with the known text of its failure. The hook runs at the panic site,
//   with the caller's std::source_location; then a `Panic` exception unwinds to the boundary of
//   the task, pool job or thread.
// - Any other exception that reaches a boundary: the async runtime's task boundary
//   (shell::spawn_task), the blocking pool's (shell::run_blocking and spawn_blocking), and a
//   named thread's, which is the terminate handler below. The boundary calls
//   report_escaped_exception, which runs the hook with the location "unknown:0":
//   std::bad_optional_access and std::bad_expected_access stand for the standard library's own
//   texts (known messages 1 and 2), std::out_of_range for "index out of bounds", any other
//   exception for its what() text, which is classified like any message. A task's or a pool
//   job's failure is contained there and the program goes on; the evidence still makes the next
//   start report it.
// - The terminate handler (an exception that escaped a thread, a noexcept function, or
//   std::terminate): the current exception as at a boundary, then the previous handler, which
//   aborts.
// - Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): an async-signal-safe handler on an
//   alternate stack (platform/fatal_signals.h) writes a record prepared at installation, with
//   the location "unknown:0", no backtrace and the thread "main" or "app-thread", then raises
//   the signal again. SIGFPE for an integer division by zero records "attempt to divide by
//   zero"; the others record the fixed summary of an omitted message. It writes nothing when the
//   hook already wrote in this process, as when an abort follows a panic.
// - end_process_after_fault (base/fatal.h): the evidence of an empty message, without running
//   the previous hook, since that function writes its own line to standard error.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/panic.h"

namespace murmlet {

// The summary of a message that is none of the known texts: the raw text is never recorded.
inline constexpr std::string_view kPanicMessageOmittedSummary =
    "The panic message was left out because it may contain private data.";

// The known text that `message` begins with (byte for byte, in table order), alone; otherwise,
// the empty text included, kPanicMessageOmittedSummary.
std::string classify_panic_message(std::string_view message);

// The backtrace or location text without paths: an "at " line keeps only a source file's name
// with line and column ("    at store.cpp:12:5") or becomes "    at [path omitted]"; on any other
// line, everything from a path-like start ("/", "\\", a drive letter) to the line's end becomes
// "[path omitted]". Lines are joined with line feeds; the result is cut to 16,384 bytes.
std::string scrub_backtrace(std::string_view text);

// The `thread` field for a thread of this name: "main", the async runtime's worker name, or
// "app-thread" for every other thread. The names themselves are never recorded.
std::string panic_thread_category(std::string_view thread_name);

// The `location` field: the last piece of `file` after "/" or "\\" (or "unknown" when it is longer
// than 160 bytes or holds other than ASCII letters, digits, ".", "_" and "-"), ":" and the line.
std::string panic_location(std::string_view file, std::uint32_t line);

// The backtrace of the calling thread in the short text form: numbered frame lines, each
// followed by indented "at <file>:<line>:<column>" lines where the debug information says.
std::string capture_backtrace_text();

// The compact evidence record of one panic, as the hook writes it.
std::string panic_evidence_json(const PanicInfo& info);

// Installs the panic hook, the terminate handler, the fatal-signal handler and the evidence of
// end_process_after_fault, all writing `last_panic_path`, for the life of the process. The hook
// that was in place before is called after each panic's evidence is written. Installing again
// (tests) moves the evidence to the new path without chaining the hook to itself.
void install_panic_evidence_hook(const std::filesystem::path& last_panic_path);

// Whether the hook has written evidence in this process.
bool panic_evidence_written();

}  // namespace murmlet
