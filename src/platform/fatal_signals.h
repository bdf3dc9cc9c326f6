#pragma once
// The last words of a process that a fatal signal ends (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): a handler on an alternate stack, so that a stack overflow can still run it, writes
// one prepared record to a file and raises the signal again with its default action. Everything
// it writes is built before the signal comes; in the handler it only reads the clock, formats
// the time by hand and calls open, write and close, which are async-signal-safe.

#include <atomic>
#include <functional>
#include <string>

namespace murmlet::platform {

enum class FatalSignal { Segv, Bus, Ill, Fpe, FpeIntegerDivide, Abrt };
enum class FaultingThread { Main, Other };

// The record of one signal on one kind of thread, split where the time of the fault goes: the
// handler writes `head`, the UTC time as utc_timestamp_now writes it, then `tail`.
struct FatalSignalRecord {
  std::string head;
  std::string tail;
};

struct FatalSignalEvidence {
  std::string path;
  // Fills the record of each signal and thread kind; called once, at installation.
  std::function<FatalSignalRecord(FatalSignal, FaultingThread)> record_of;
};

// Installs the handlers for the life of the process; a later call replaces the records. Nothing
// is written when `*already_written` is true at the fault: the panic hook has left better
// evidence in the same file (an abort that follows a panic, say).
void install_fatal_signal_evidence(const FatalSignalEvidence& evidence, const std::atomic<bool>* already_written);

}  // namespace murmlet::platform
