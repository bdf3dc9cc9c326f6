#pragma once
// The one cancel check of AI work, shared by the cloud client and the Granite path of meeting
// transcription, which both answer a cancel with the same sentence.

#include <atomic>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kAiCancelledText = "AI operation cancelled.";

// "AI operation cancelled." when the flag is set (acquire load).
inline Result<void> ensure_not_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kAiCancelledText));
  return ok();
}

}  // namespace murmlet
