#pragma once
// The one entry point through which a recognised transcript is cleaned. The engine makes no edit
// of its own: it runs structured clean (mode clean), the deterministic rules, the punctuation
// pass and at most one model pass, in that order, on the caller's thread, and returns the best
// text reached in a document whose outcome tag tells how far the run got. It never fails.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/cleanup_rules.h"
#include "punctuation/punctuation_pass.h"
#include "store/model_ids.h"
#include "store/settings.h"
#include "structured_clean/vocabulary_edits.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::string_view kModelOffId = "off";

inline constexpr std::string_view kCancelledOutcome = "cancelled";
inline constexpr std::string_view kCleanupStoppedOutcome = "cleanup_stopped";
inline constexpr std::string_view kModelErrorOutcome = "safe_formatting_model_error";
inline constexpr std::string_view kModelOffOutcome = "safe_formatting_model_off";

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The profile flags a model pass reads; the chunked copyedit pass ignores `force_rejection`.
struct CleanupPassFlags {
  bool preserve_input_punctuation = true;
  bool preserve_terminal_punctuation = true;
  bool force_rejection = false;
  friend bool operator==(const CleanupPassFlags&, const CleanupPassFlags&) = default;
};

// The four model passes, each taking over the engine's document after the punctuation pass and
// returning the final one; none fails outward.
using SmartCleanupPass = std::function<CleanupDocument(const std::filesystem::path& folder, CleanupDocument document,
                                                       CleanupMode mode, std::span<const VocabularyRule> rules,
                                                       const SharedFlag& cancel, const SharedFlag& stop)>;
using TargetedCleanupPass = std::function<CleanupDocument(
    const std::filesystem::path& folder, std::string_view model_id, CleanupDocument document,
    std::span<const VocabularyRule> rules, const LocalJobControl& job)>;
using ContextCleanupPass = std::function<CleanupDocument(
    const std::filesystem::path& folder, std::string_view model_id, std::string_view system_prompt, CleanupMode mode,
    CleanupDocument document, std::span<const VocabularyRule> rules, CleanupPassFlags flags,
    const LocalJobControl& job)>;
using ChunkedCopyeditPass = std::function<CleanupDocument(
    const std::filesystem::path& folder, std::string_view model_id, CleanupDocument document,
    std::span<const VocabularyRule> rules, CleanupPassFlags flags, const LocalJobControl& job)>;

// An empty entry is a pass that has not landed: a run that needs it ends as a failed model pass.
struct ModelPassTable {
  SmartCleanupPass smart;
  TargetedCleanupPass targeted;
  ContextCleanupPass context;
  ChunkedCopyeditPass chunked;
};

using PunctuationPassFunction = std::function<PunctuationPassResult(
    const std::filesystem::path& folder, std::string_view text, std::span<const VocabularyRule> terms,
    const std::atomic<bool>& cancel, WrittenFormMode written_form)>;

// What the engine runs besides its deterministic stages. `after_safe_formatting`, when set, is
// called once the rules' document is settled and before the punctuation step reads the flags:
// the one point where tests land a stop between the two stages.
struct CleanupStages {
  PunctuationPassFunction punctuation;
  ModelPassTable passes;
  std::function<void()> after_safe_formatting;
};

// The engine's own stages: the real punctuation pass and the model passes that have landed.
CleanupStages engine_cleanup_stages();

CleanupDocument clean_transcript(const std::filesystem::path& rewrite_model_folder, std::string_view text,
                                 CleanupMode mode, std::span<const VocabularyRule> vocabulary_rules,
                                 std::span<const ScopedVocabularyTerm> scoped_terms, std::string_view model_id,
                                 const CleanupProfile& profile, const SharedFlag& cancel, const SharedFlag& stop,
                                 std::uint8_t written_form_level);

// The same run through the given stages.
CleanupDocument clean_transcript_with(const CleanupStages& stages, const std::filesystem::path& rewrite_model_folder,
                                      std::string_view text, CleanupMode mode,
                                      std::span<const VocabularyRule> vocabulary_rules,
                                      std::span<const ScopedVocabularyTerm> scoped_terms, std::string_view model_id,
                                      const CleanupProfile& profile, const SharedFlag& cancel, const SharedFlag& stop,
                                      std::uint8_t written_form_level);

// False in mode original and for "off" and "local-rules"; for the DuzuvuVira model only in mode
// clean; true for every other model.
bool cleanup_needs_model_pass(std::string_view model_id, CleanupMode mode);

// "cleanup_stopped", "cancelled" or "safe_formatting_model_error" for a stage's failure message,
// compared whole and byte for byte.
std::string cleanup_error_tag(std::string_view message);

// The cleanup mode byte of the rules: clean 0, original 1, format 2.
std::uint8_t rules_mode_of(CleanupMode mode);

// The vocabulary rules followed by each heard form of every scoped term that neither exclusion
// mark keeps out, heard and written alike.
std::vector<VocabularyRule> punctuation_terms_for(std::span<const VocabularyRule> vocabulary_rules,
                                                  std::span<const ScopedVocabularyTerm> scoped_terms);

}  // namespace murmlet::cleanup
