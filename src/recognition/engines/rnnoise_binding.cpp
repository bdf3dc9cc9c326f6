#include "recognition/engines/rnnoise_binding.h"

#include <fmt/format.h>
#include <mutex>

#include "recognition/engines/rnnoise_module.h"

namespace murmlet {

namespace {

// The translated module's runtime keeps its trap jump buffer and call depth in globals, and the
// module has one memory and one stack: every call into it holds this lock.
std::mutex& module_lock() {
  static std::mutex lock;
  return lock;
}

constexpr const char* kSuppressionFailed = "Noise suppression failed.";

// Started once, under the module lock; the failure, if any, is kept for every later caller.
const Result<void>& started_module() {
  static const Result<void> started = []() -> Result<void> {
    std::uint32_t frame_size = 0;
    if (murmlet_rnnoise_start(&frame_size) != 0) return fail("Noise suppression could not start.");
    if (frame_size != kRnnoiseFrameSamples)
      return fail(fmt::format("Noise suppression could not start: its frame is {} samples, not {}.", frame_size,
                              kRnnoiseFrameSamples));
    return ok();
  }();
  return started;
}

}  // namespace

Result<RnnoiseState> create_rnnoise_state() {
  std::lock_guard hold(module_lock());
  MURMLET_TRY_VOID(started_module());
  RnnoiseState made;
  std::uint32_t frames = 0;
  if (murmlet_rnnoise_create(&made.state) != 0 || made.state == 0) return fail("Noise suppression could not start.");
  // One block for both frames, allocated once per state.
  if (murmlet_rnnoise_malloc(2 * kRnnoiseFrameSamples * sizeof(float), &frames) != 0 || frames == 0) {
    murmlet_rnnoise_destroy(made.state);
    return fail("Noise suppression could not start.");
  }
  made.in_frame = frames;
  made.out_frame = frames + kRnnoiseFrameSamples * sizeof(float);
  made.live = true;
  return made;
}

void destroy_rnnoise_state(RnnoiseState& state) {
  if (!state.live) return;
  std::lock_guard hold(module_lock());
  // A trap here leaves at most the module's own allocator bookkeeping behind; nothing to report.
  murmlet_rnnoise_free(state.in_frame);
  murmlet_rnnoise_destroy(state.state);
  state = RnnoiseState{};
}

Result<void> process_rnnoise_frame(RnnoiseState& state, const RnnoiseFrame& in, RnnoiseFrame& out) {
  if (!state.live) return fail(kSuppressionFailed);
  std::lock_guard hold(module_lock());
  if (murmlet_rnnoise_process_frame(state.state, state.in_frame, state.out_frame, in.data(), out.data(),
                                    kRnnoiseFrameSamples) != 0)
    return fail(kSuppressionFailed);
  return ok();
}

std::uint64_t rnnoise_memory_bytes() {
  std::lock_guard hold(module_lock());
  return started_module() ? murmlet_rnnoise_memory_bytes() : 0;
}

}  // namespace murmlet
