#pragma once
// The session's own line in the recognition diagnostics log: the capture's completion figures
// beside the usual members.

#include <cstdint>
#include <string>
#include <string_view>

#include "audio/audio.h"

namespace murmlet {

// The "capture-completion" line (ms the post-roll wait, value the post-roll frames) with the
// member "capture", keys in byte order at both levels, compact, ending in a line feed; empty when
// the usual line cannot be formatted.
std::string format_capture_completion_line(std::string_view model, std::uint32_t pid, std::uint64_t session,
                                           const CaptureStopSummary& summary);

}  // namespace murmlet
