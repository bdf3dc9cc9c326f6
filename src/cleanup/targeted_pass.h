#pragma once
// The model pass of the targeted profile in mode clean. The local text model never rewrites the
// transcript here: it sees one scope of about 512 bytes at a time, with read-only context on
// both sides, and answers with a few anchored edits in a fixed JSON schema, each copying an
// exact, unique piece of the scope and giving its replacement. Every proposal must pass its own
// anchoring checks, the daily-clean validation with the numeric correction finder and a
// comparison with the other proposals of its reply; survivors are committed one by one, each
// re-validated together with everything committed before it. A bad proposal costs only itself,
// a bad reply only its scope, and the pass never fails outward.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/chunk_planning.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_rules.h"
#include "cleanup/model_pass.h"
#include "cleanup/source_words.h"
#include "cleanup/targeted_rules.h"
#include "json/json.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::size_t kTargetedScopeBytes = 512;
inline constexpr std::size_t kTargetedContextBytes = 96;
inline constexpr std::size_t kTargetedTokenBudget = 2496;
inline constexpr std::size_t kTargetedPromptFallbackTokens = 1000;
inline constexpr std::size_t kTargetedMessageFallbackExtraTokens = 16;
inline constexpr std::uint32_t kTargetedReplyTokens = 1024;
inline constexpr std::size_t kTargetedMaxProposals = 8;
inline constexpr std::size_t kTargetedMaxAnchorBytes = 512;
inline constexpr std::size_t kTargetedMaxReplacementBytes = 1024;

inline constexpr std::string_view kTargetedOriginPrefix = "targeted_";
inline constexpr std::string_view kTargetedBudgetMessage = "Targeted cleanup request exceeds context budget.";

// What the core leaves for the pass: replies read to the end, and rejected scopes, replies and
// proposals together.
struct TargetedCounters {
  std::size_t processed = 0;
  std::size_t rejections = 0;
  friend bool operator==(const TargetedCounters&, const TargetedCounters&) = default;
};

// A byte range of the source: [start, end).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// "s" and the chunk's index: "s0", "s1", ...
std::string targeted_scope_id(const CleanupChunk& chunk);

// Every explicit numeric correction of the source ("five, no, six") as the bytes from its first
// word's start to its last word's end, the revised value included: a proposal must not cut into
// one, and two proposals may not share one.
Result<std::vector<ByteRange>> find_atomic_correction_spans(std::string_view source, std::span<const SourceWord> words,
                                                            const InterruptCheck& interrupt = {});

// The user message of a scope: compact JSON, keys in byte order, {"left_context_read_only",
// "right_context_read_only", "scope": {"scope_id", "text"}, "source_revision"}. Nothing when the
// text is not valid UTF-8.
std::optional<std::string> build_targeted_user_message(std::string_view source, const CleanupChunk& chunk,
                                                       std::string_view revision);

// The "response_format" of a scope's request: the strict "anchored_cleanup" schema that allows
// only this revision and this scope id, at most 8 edits, anchors of 1 to 512 bytes and
// replacements of at most 1,024 bytes.
json::Record targeted_response_format(std::string_view scope_id, std::string_view revision);

// One proposal as the checks leave it: accepted with its validated edits and its anchor range,
// or rejected with the message of the first check it failed.
struct TargetedProposalResult {
  bool accepted = false;
  std::vector<CleanupEdit> edits;
  ByteRange anchor;
  std::string rejection;
};

// What the proposal checks see of the pass: the immutable source, its revision and words, the
// scope offered, the numeric corrections and their atomic spans, the rules and the job.
struct TargetedScopeView {
  std::string_view source;
  std::string_view revision;
  std::span<const SourceWord> words;
  CleanupChunk scope;
  std::span<const NumericCorrection> corrections;
  std::span<const ByteRange> atomic_spans;
  std::span<const VocabularyRule> rules;
  const LocalJobControl& job;
};

// The twelve proposal checks, in order, on one element of a reply's "edits".
TargetedProposalResult check_targeted_proposal(const TargetedScopeView& view, const json::Value& proposal);

// Reads one reply of the model for a scope: its proposals checked, conflicting ones rejected,
// the survivors committed in reply order (each re-validated with everything committed before,
// its origins prefixed "targeted_"). Counts the reply as processed and its rejections. An
// unreadable reply, a stale revision or more than 8 proposals reject the whole reply. Fails
// only with the job's message, which ends the pass.
Result<void> apply_targeted_reply(const TargetedScopeView& view, std::string_view reply,
                                  std::vector<CleanupEdit>& committed, TargetedCounters& counters);

// The core over `source` on the running `server`: plans scopes of 512 bytes with 96 bytes of
// context, asks the model once per scope and commits what survives into `committed`. Fails with
// the message that ends the pass (an interruption, a planning failure, the context budget, a
// failed request); what was committed before stays.
Result<void> run_targeted_cleanup(std::string_view source, const LocalJobControl& job, const LocalTextServer& server,
                                  std::span<const VocabularyRule> vocabulary_rules, std::vector<CleanupEdit>& committed,
                                  TargetedCounters& counters);

// The pass: the text-runtime slot, the server reused or started, the core, the committed edits
// applied once, the outcome ("local_model_validated", "local_model_partial", "local_model_noop",
// "safe_formatting_validation_failed" or the tag of the message that ended it), the slots erased.
CleanupDocument run_targeted_cleanup_pass(const std::filesystem::path& rewrite_model_folder, std::string_view model_id,
                                          CleanupDocument document, std::span<const VocabularyRule> vocabulary_rules,
                                          const LocalJobControl& job);

}  // namespace murmlet::cleanup
