#pragma once
// The division of a long transcript into the pieces the local text model cleans one at a time:
// consecutive chunks of about a target size, cut preferably at sentence or line ends and never
// inside a range that must be cleaned as a whole (a spoken correction with its repair, a run of
// quoted or code words, a spoken address), each with read-only context from its neighbours.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

// The smallest chunk target; smaller requests are raised to it.
inline constexpr std::size_t kMinChunkTargetBytes = 256;

// Byte ranges of the source. The context before the chunk ends at its start and the context
// after it begins at its end; a chunk without context has all four context fields 0.
struct CleanupChunk {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t left_start = 0;
  std::size_t left_end = 0;
  std::size_t right_start = 0;
  std::size_t right_end = 0;
  std::size_t index = 0;
  friend bool operator==(const CleanupChunk&, const CleanupChunk&) = default;
};

// `value` within [256, upper]; callers pass an `upper` of at least 256.
std::size_t clamp_token_budget(std::size_t value, std::size_t upper);

// Chunks covering the whole text in order. A chunk holds whole segments (a word and the space
// after it; consecutive literal words stay together) and is at most `target` bytes (at least
// 256) unless one segment alone is longer, or it was extended by up to `context` bytes to get
// past a protected range. Fails with the job's message when the job is interrupted, and with a
// partition message when the plan would not cover the text exactly (an empty text).
Result<std::vector<CleanupChunk>> plan_cleanup_chunks(std::string_view text, const LocalJobControl& job,
                                                      std::size_t target, std::size_t context);

}  // namespace murmlet::cleanup
