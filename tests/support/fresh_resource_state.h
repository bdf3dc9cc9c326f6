#pragma once
// The process-wide resource state, text runtime slot, resource clock and admission probes as a
// fresh process has them, for the length of one test.
#include "resources/idle_release.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "text_runtime/text_runtime.h"

namespace murmlet::testing {

// A copy of the process-wide resource state.
inline ResourceState resource_state_snapshot() { return *lock_resource_state().value(); }

struct FreshResourceState {
  FreshResourceState() { reset(); }
  ~FreshResourceState() { reset(); }
  FreshResourceState(const FreshResourceState&) = delete;
  FreshResourceState& operator=(const FreshResourceState&) = delete;

  static void reset() {
    if (auto state = lock_resource_state()) **state = new_resource_state();
    if (auto slot = lock_text_runtime()) {
      if (**slot) stop_text_runtime_process(std::move(***slot));
      (*slot)->reset();
    }
    if (auto status = lock_text_runtime_status()) (*status)->reset();
    resource_clock_slot().replace(system_clock());
    admission_probes_slot().replace({});
    punctuation_release_slot().replace({});
  }
};

}  // namespace murmlet::testing
