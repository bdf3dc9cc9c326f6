#pragma once
// The reading of a stored meeting transcript into labelled passages, which the meeting cleanup
// cleans one by one and the exports lay out. A transcript is one of three shapes: a JSON list of
// passages, the three-column table of a two-sided recording, or blocks of "[time] Label: text"
// separated by blank lines. Prose without labels or time codes is no passage transcript.

#include <optional>
#include <string_view>
#include <vector>

#include "meetings/transcript_text.h"

namespace murmlet {

// At least one passage, or none when `text` is plain prose (every block unlabelled and untimed)
// or yields no passage at all. The JSON reading comes first, then the columns, then the blocks;
// the first that yields a passage is the answer.
std::optional<std::vector<TranscriptPassage>> read_transcript_passages(std::string_view text);

}  // namespace murmlet
