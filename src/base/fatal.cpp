#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace murmlet {

ProcessSlot<std::function<void()>>& fault_evidence_writer_slot() {
  // Never destroyed: a fault may end the process while static objects are torn down.
  static auto* slot = new ProcessSlot<std::function<void()>>();
  return *slot;
}

void end_process_after_fault(std::string_view message, std::optional<int> exit_status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Once only: writing the evidence may itself fail the same way (a file name needs the random
  // source), and a second fault, on this thread or another, then ends the process at once.
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    if (std::function<void()> write_evidence = fault_evidence_writer_slot().get()) write_evidence();
  }
  if (exit_status) std::exit(*exit_status);
  std::abort();
}

}  // namespace murmlet
