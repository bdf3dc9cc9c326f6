#pragma once
// What the cleanup passes that hand a transcript to the local text model share: waiting for the
// text-runtime slot without losing sight of the job, starting or reusing the server in it, the
// chat request body, the guards that keep a chunk's accepted edits away from its edges, and the
// one final application of everything that survived, with the outcome tag and the slot erase.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_engine.h"
#include "json/json.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet::cleanup {

inline constexpr std::string_view kCleanupLockFailedMessage = "Cleanup worker lock failed.";
inline constexpr std::string_view kCleanupModelUnavailableMessage = "Local cleanup model is unavailable.";

inline constexpr std::string_view kModelValidatedOutcome = "local_model_validated";
inline constexpr std::string_view kModelPartialOutcome = "local_model_partial";
// A model pass that ran and changed nothing.
inline constexpr std::string_view kModelNoopOutcome = "local_model_noop";
inline constexpr std::string_view kChunkLimitOutcome = "safe_formatting_chunk_limit";
inline constexpr std::string_view kValidationFailedOutcome = "safe_formatting_validation_failed";

// The reply may be as long as the text it rewrites, plus room for what a model adds around it.
inline constexpr std::size_t kReplyReserveTokens = 256;

// The text-runtime slot, taken by polling every 10 ms with a job check before each try, so the
// job's cancel and stop flags stay effective while another local text job holds it. Fails with
// the job's message, or with "Cleanup worker lock failed." when the slot is poisoned.
Result<LockGuard<TextRuntimeSlot>> acquire_cleanup_worker_lock(const LocalJobControl& job);

// A pass's hold on the server: the slot for the whole pass, and copies of the address and key.
struct HeldCleanupServer {
  LockGuard<TextRuntimeSlot> slot;
  std::string base_url;
  std::string api_key;
  std::string accelerator;
  TextRuntimeSlot& place() { return *slot; }
};

// The slot, then the server in it reused or started for `model_id` from `folder`, then a job
// check. Fails with the message that ended the attempt, the slot released.
Result<HeldCleanupServer> hold_cleanup_server(const std::filesystem::path& folder, std::string_view model_id,
                                              const LocalJobControl& job);

// {"messages":[system, user], "temperature":0 (an integer), "max_tokens", "stream":false,
// "cache_prompt":true}.
json::Record build_cleanup_request_body(std::string_view system, std::string_view user, std::uint32_t max_tokens);

// The reply budget of a chunk of `chunk_bytes`: its length and the reserve, as an unsigned
// 32-bit number that saturates.
std::uint32_t cleanup_reply_tokens(std::size_t chunk_bytes);

// A chunk's accepted edits after the guards: either the chunk is refused as a whole (a spoken
// "no" turned into a sentence end), or the surviving edits in text coordinates.
struct GuardedChunk {
  bool refused = false;
  std::vector<CleanupEdit> kept;
};

// The guards on edits made against text[chunk_start, chunk_end): with
// `preserve_input_punctuation`, a "," before a spoken "no," that becomes a sentence end refuses
// the chunk; an edit at the first word's core of a chunk that does not start the text, or at
// the last word's core end of a chunk that does not end it, is dropped; with
// `preserve_terminal_punctuation` the text's final "." "!" or "?" may only become another of
// them. Kept edits move to text coordinates with `document_revision`. Fails with the job's or
// the word splitter's message.
Result<GuardedChunk> guard_chunk_edits(std::string_view text, std::size_t chunk_start, std::size_t chunk_end,
                                       std::span<const CleanupEdit> edits, const CleanupPassFlags& flags,
                                       std::string_view document_revision, const LocalJobControl& job);

// What a pass's chunk loop leaves for its finish.
struct ModelPassTally {
  std::vector<CleanupEdit> collected;
  std::size_t accepted = 0;
  bool rejected = false;
  bool chunk_limit = false;
  std::optional<std::string> ended_with;  // the message that ended the loop early
};

// Tallies one chunk whose rewrite was validated into `accepted`: a refused rewrite, or a chunk the
// guards refuse, marks the pass rejected; otherwise the guarded edits join the collected ones and
// the chunk counts as accepted. Fails with the job's or the guards' message.
Result<void> tally_validated_chunk(ModelPassTally& tally, const Result<std::vector<CleanupEdit>>& accepted,
                                   std::string_view text, std::size_t chunk_start, std::size_t chunk_end,
                                   const CleanupPassFlags& flags, std::string_view document_revision,
                                   const LocalJobControl& job);

// Applies the collected edits once (a failure keeps the text and tags
// "safe_formatting_validation_failed"), writes `model_edits_json`, sets the outcome from the job,
// the message that ended the loop or the tally, then erases the server's slots (a failure there
// is ignored) and releases the slot.
CleanupDocument finish_model_pass(CleanupDocument document, ModelPassTally tally, HeldCleanupServer server,
                                  const LocalJobControl& job);

}  // namespace murmlet::cleanup
