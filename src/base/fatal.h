#pragma once
// Ending the process from library code, for the few failures the program cannot go on from: no
// thread for the set-up, no random source, a fault while the application configuration is built.
// Library code never calls exit or abort itself; it calls end_process_after_fault, which writes
// the evidence of the failure first, so that the next start reports the crash.

#include <functional>
#include <optional>
#include <string_view>

#include "base/process_slot.h"

namespace murmlet {

// Writes the crash evidence; put in place by the panic evidence hook (setup/panic_evidence.h) once it
// knows its folder, empty before.
ProcessSlot<std::function<void()>>& fault_evidence_writer_slot();

// Writes `message` and a newline to standard error, then the crash evidence, then ends the
// process: with `exit_status` through std::exit when one is given (a documented status, such as
// 101 for a configuration fault), otherwise with SIGABRT.
[[noreturn]] void end_process_after_fault(std::string_view message, std::optional<int> exit_status = std::nullopt);

}  // namespace murmlet
