#pragma once
// The model pass of every profile that is neither daily nor targeted: the transcript goes to the
// local text model in segments of at most 1,200 bytes, each alone and without context, under the
// fixed copyeditor prompt, and only the casing and punctuation changes that the word-by-word
// validation accepts are applied, once, at the end. It shares the slot, the server, the guards
// and the finish with the context pass, and never fails.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::size_t kCopyeditSegmentLimitBytes = 1200;
inline constexpr std::size_t kCopyeditSegmentCutBytes = 600;
inline constexpr std::string_view kPauseHintOrigin = "model_input_pause_hint";

// Bytes [start, end) of the text.
struct CopyeditSegment {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CopyeditSegment&, const CopyeditSegment&) = default;
};

// The segments covering `text` in order: word pieces (a run of literal words stays one piece)
// gathered up to 1,200 bytes, cut after the last sentence or line end past 600 bytes when there
// is one. A piece longer than the limit is a segment of its own. Fails with the job's message.
Result<std::vector<CopyeditSegment>> segment_for_copyedit(std::string_view text, std::span<const SourceWord> words,
                                                          const LocalJobControl& job);

// The segment as the model sees it when the input's punctuation is not kept: every "." right
// after a word that is neither protected nor an abbreviation or initial removed, since a pause
// in speech, not the speaker, put it there.
Result<std::string> remove_pause_hints(std::string_view segment, const LocalJobControl& job);

CleanupDocument run_chunked_copyedit_pass(const std::filesystem::path& folder, std::string_view model_id,
                                          CleanupDocument document, std::span<const VocabularyRule> vocabulary_rules,
                                          CleanupPassFlags flags, const LocalJobControl& job);

}  // namespace murmlet::cleanup
