/*
 * Sends a document through the local model chunk by chunk and gathers the validated edits. The
 * prompt and text sizes first give a budget for the chunk and its read-only context, in tokens
 * when the server can count them and in bytes otherwise. Chunks are then planned and handled in
 * order: each is sent with its neighbouring text, its reply is validated against the owned span
 * alone, and the result goes into one tally. Once the server is held, an error or interrupt only
 * ends the loop, and finish_model_pass still receives the tally and the server.
 */
#include "cleanup/context_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "cleanup/chunk_planning.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/model_pass.h"
#include "cleanup/source_words.h"
#include "cleanup/token_count.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {

namespace {

// The server's context (its --ctx-size) and what the budget keeps free in it: the reply of a
// chunk and the chat template around the prompts in the one-chunk test, the same with context in
// the chunked token budget, and by bytes the reply and the template with the message framing.
constexpr std::size_t kContextTokens = 4096;
// The test is strictly below this, so the sum may reach 3584, which leaves 512 tokens of the
// context free.
constexpr std::size_t kOneChunkLimitTokens = 3585;
constexpr std::size_t kOneChunkTemplateTokens = 64;
constexpr std::size_t kChunkedReserveTokens = 832;
constexpr std::size_t kMinRestTokens = 128;
constexpr std::size_t kMaxContextBytes = 400;
// One token per 16 bytes, a floor under the measured ratio so that a very low count cannot make
// the chunks huge.
constexpr double kMinTokensPerByte = 0.0625;
constexpr double kTokenMargin = 1.25;
constexpr std::size_t kMessageFramingBytes = 16;
constexpr std::size_t kVocabularyFramingBytes = 16;
constexpr std::size_t kByteReplyReserve = 272;
constexpr std::size_t kByteTemplateReserve = 512;
constexpr std::size_t kLargestByteChunk = 1200;
constexpr std::size_t kLargestByteChunkRoom = 1216;
// The chunk of 1200 with the reply reserve of 272 and the template reserve of 512.
constexpr std::size_t kLargestByteChunkNeed = 1984;
constexpr std::size_t kByteChunkStep = 64;
constexpr std::size_t kFirstSteppedByteChunk = 1136;
constexpr std::size_t kLastSteppedByteChunk = 304;

// Stops at the largest value instead of wrapping, so that enormous sizes read as no room rather
// than plenty.
std::size_t budget_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t budget_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Sets bytes against the token limit, as if each byte were one token. Disabled vocabulary rules
// count as well.
ContextBudget byte_budget(const ContextBudgetInputs& inputs) {
  std::size_t vocabulary = kVocabularyFramingBytes;
  for (const VocabularyRule& rule : inputs.vocabulary_rules) {
    vocabulary = budget_add(vocabulary, budget_add(rule.heard.size(), rule.written.size()));
  }
  const std::size_t prompt = budget_add(budget_add(inputs.prompt_bytes, kMessageFramingBytes), vocabulary);
  auto room = [&](std::size_t chunk) {
    return budget_sub(kContextTokens,
                      budget_add(budget_add(budget_add(prompt, chunk), kByteReplyReserve), kByteTemplateReserve));
  };
  // The chunk counts twice, once inside room() and once here, which leaves space for a reply of
  // about its own length.
  auto fits = [&](std::size_t chunk) { return budget_add(chunk, kMessageFramingBytes) <= room(chunk); };

  std::size_t chunk = kMinChunkTargetBytes;
  // Holds for a prompt sum of up to 896 bytes. With 1032 it fails, and the steps below reject
  // 1136, where 1152 is needed and 1144 is left, and take 1072, where 1088 is needed and 1208 is
  // left. The context is then 60 bytes a side.
  if (budget_sub(kContextTokens, budget_add(prompt, kLargestByteChunkNeed)) >= kLargestByteChunkRoom) {
    chunk = kLargestByteChunk;
  } else {
    for (std::size_t candidate = kFirstSteppedByteChunk; candidate >= kLastSteppedByteChunk;
         candidate -= kByteChunkStep) {
      if (fits(candidate)) {
        chunk = candidate;
        break;
      }
    }
  }
  const std::size_t context =
      std::min(budget_sub(room(chunk), budget_add(chunk, kMessageFramingBytes)) / 2, kMaxContextBytes);
  return {chunk, context};
}

// Nothing when the counts leave too little room for a chunk beside the prompt and the context.
std::optional<ContextBudget> token_budget(const ContextBudgetInputs& inputs) {
  const std::size_t text = inputs.text_bytes;
  const std::size_t text_tokens = *inputs.text_tokens;
  const std::size_t prompt_tokens = *inputs.prompt_tokens;
  // The text counts twice, as input and as a reply of the same length.
  const std::size_t one_chunk = budget_add(budget_add(text_tokens, kReplyReserveTokens),
                                           budget_add(budget_add(prompt_tokens, text_tokens), kOneChunkTemplateTokens));
  // The whole text becomes one chunk without context. The minimum of 1 keeps the chunk size above
  // zero for an empty text.
  if (one_chunk < kOneChunkLimitTokens) return ContextBudget{std::max<std::size_t>(text, 1), 0};
  // Guards the division below; the caller then falls back to the byte budget.
  if (text == 0) return std::nullopt;

  // For 12000 bytes, 3000 text tokens and 500 prompt tokens the ratio is 0.3125, the room 2764 and
  // the context 250 tokens. That leaves 2514, half of it for the chunk and half for its reply:
  // 4022 bytes before clamping, with 400 bytes of context a side.
  const double ratio =
      std::max(static_cast<double>(text_tokens) / static_cast<double>(text), kMinTokensPerByte) * kTokenMargin;
  const std::size_t room = budget_sub(kContextTokens, budget_add(prompt_tokens, kChunkedReserveTokens));
  // Covers both sides together, and takes no more than about a quarter of the room.
  const auto context_tokens = std::min(2 * static_cast<std::size_t>(std::ceil(400.0 * ratio)), room / 4 + 1);
  const std::size_t rest = budget_sub(room, context_tokens);
  if (rest < kMinRestTokens) return std::nullopt;
  const auto chunk_bytes = static_cast<std::size_t>(std::floor(static_cast<double>(rest / 2) / ratio));
  const auto context_bytes = static_cast<std::size_t>(std::floor(static_cast<double>(context_tokens / 2) / ratio));
  return ContextBudget{clamp_token_budget(chunk_bytes, std::max(text, kMinChunkTargetBytes)),
                       std::min(context_bytes, kMaxContextBytes)};
}

std::string_view text_range(std::string_view text, std::size_t start, std::size_t end) {
  return text.substr(start, end - start);
}

// The chunk's token and byte budget, asking the server for both counts with a job check before
// each; any failure there falls back to bytes.
ContextBudget budget_for(const LocalTextServer* server, std::string_view system_prompt, std::string_view text,
                         std::span<const VocabularyRule> rules, const LocalJobControl& job) {
  ContextBudgetInputs inputs{
      .text_bytes = text.size(), .prompt_bytes = system_prompt.size(), .vocabulary_rules = rules};
  // An interrupt here is not reported, it only skips the counting; the checks that follow in the
  // pass see it. The two counts are set together or not at all.
  if (server != nullptr && check_local_job_interrupt(job)) {
    if (auto prompt_tokens = count_text_tokens(*server, system_prompt);
        prompt_tokens && check_local_job_interrupt(job)) {
      if (auto text_tokens = count_text_tokens(*server, text)) {
        inputs.prompt_tokens = *prompt_tokens;
        inputs.text_tokens = *text_tokens;
      }
    }
  }
  return choose_context_budget(inputs);
}

// Shared by all chunks of one pass. It refers to locals of run_context_cleanup_pass, among them
// the server, so it must not be used once that has been moved away.
struct ContextRun {
  std::string_view text;
  std::string_view system_prompt;
  CleanupMode mode;
  std::span<const VocabularyRule> rules;
  const CleanupPassFlags& flags;
  const LocalJobControl& job;
  const HeldCleanupServer& server;
  std::string_view revision;
  std::size_t largest_chunk;
};

// One chunk: its kept edits are appended to the tally, or it is marked rejected;
// the error is the message that ends the loop.
Result<void> clean_one_chunk(const ContextRun& run, const CleanupChunk& chunk, ModelPassTally& tally) {
  const InterruptCheck interrupt = [&run] { return check_local_job_interrupt(run.job); };
  MURMLET_TRY_VOID(interrupt());
  const std::size_t length = chunk.end - chunk.start;
  // An oversized chunk is not sent. Returning ok lets the loop go on with the next one.
  if (length > run.largest_chunk) {
    tally.rejected = true;
    tally.chunk_limit = true;
    return ok();
  }
  MURMLET_TRY_VOID(interrupt());
  const std::string_view owned = text_range(run.text, chunk.start, chunk.end);
  const std::string user =
      build_context_user_message(run.mode, owned, text_range(run.text, chunk.left_start, chunk.left_end),
                                 text_range(run.text, chunk.right_start, chunk.right_end));

  std::string output;
  // With forced rejection no request is made, and the empty output goes through the same
  // validation as a reply.
  if (!run.flags.force_rejection) {
    if (run.server.base_url.empty() || run.server.api_key.empty()) {
      return fail(std::string(kCleanupModelUnavailableMessage));
    }
    output = MURMLET_TRY(run_local_chat_completion(
        run.server.base_url, run.server.api_key,
        build_cleanup_request_body(run.system_prompt, user, cleanup_reply_tokens(length)), run.job));
  }

  MURMLET_TRY_VOID(interrupt());
  // The validators see only the owned span, so they need its own revision; the tally also gets the
  // chunk's offsets and the revision of the whole text.
  const std::string chunk_revision = MURMLET_TRY(compute_source_revision(owned, interrupt));
  auto accepted = run.mode == CleanupMode::Clean
                      ? validate_daily_clean(owned, chunk_revision, output, run.rules, run.job, CorrectionFinder::local)
                      : validate_model_rewrite(owned, chunk_revision, output, run.rules, interrupt);
  return tally_validated_chunk(tally, accepted, run.text, chunk.start, chunk.end, run.flags, run.revision, run.job);
}

}  // namespace

std::string_view context_mode_name(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Clean: return "clean";
    case CleanupMode::Original: return "original";
    case CleanupMode::Format: return "format";
  }
  return "clean";
}

std::string_view context_mode_instruction(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Clean:
      return "Use left/right context only to choose punctuation grouping. Return only the owned span.";
    case CleanupMode::Original: return "Return the owned span unchanged.";
    case CleanupMode::Format:
      return "Use left/right context only to choose punctuation grouping. Keep every word. Return only the owned span.";
  }
  // Reached only by a value outside the enum, and chosen so that the model is told to change
  // nothing.
  return "Return the owned span unchanged.";
}

std::string build_context_user_message(CleanupMode mode, std::string_view chunk, std::string_view left,
                                       std::string_view right) {
  // Without context the chunk goes out bare, with no mode line or tags; this is always so for a
  // one-chunk budget.
  if (left.empty() && right.empty()) return std::string(chunk);
  // A named local, because `lines` holds only views and a temporary string would be gone before
  // the join.
  const std::string mode_line = "Mode: " + std::string(context_mode_name(mode));
  const std::array<std::string_view, 14> lines = {
      context_mode_instruction(mode),
      mode_line,
      "Owned span to edit (return only this span revised):",
      "<owned>",
      chunk,
      "</owned>",
      "Left context (read-only, do not repeat):",
      "<left>",
      left,
      "</left>",
      "Right context (read-only, do not repeat):",
      "<right>",
      right,
      "</right>",
  };
  std::string message;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) message += '\n';
    message += lines[k];
  }
  return message;
}

ContextBudget choose_context_budget(const ContextBudgetInputs& inputs) {
  // Both counts are needed, as token_budget reads them without a check of its own.
  if (inputs.text_tokens && inputs.prompt_tokens) {
    if (auto by_tokens = token_budget(inputs)) return *by_tokens;
  }
  return byte_budget(inputs);
}

CleanupDocument run_context_cleanup_pass(const std::filesystem::path& folder, std::string_view model_id,
                                         std::string_view system_prompt, CleanupMode mode, CleanupDocument document,
                                         std::span<const VocabularyRule> vocabulary_rules, CleanupPassFlags flags,
                                         const LocalJobControl& job) {
  auto held = hold_cleanup_server(folder, model_id, job);
  if (!held) {
    // No server means no pass: the text comes back as it was, and only the outcome tells why.
    document.outcome = cleanup_error_tag(held.error().message);
    return document;
  }
  HeldCleanupServer server = std::move(*held);
  document.accelerator = server.accelerator;

  // A copy, so that the views in the run do not depend on the document.
  const std::string text = document.text;
  const LocalTextServer* running = server.place() ? &*server.place() : nullptr;
  const ContextBudget budget = budget_for(running, system_prompt, text, vocabulary_rules, job);

  ModelPassTally tally;
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  auto revision = compute_source_revision(text, interrupt);
  // A failed revision is carried in the same result as a failed plan, so both leave through one
  // exit.
  auto chunks = revision ? plan_cleanup_chunks(text, job, budget.chunk_bytes, budget.context_bytes)
                         : Result<std::vector<CleanupChunk>>(std::unexpected(revision.error()));
  if (!chunks) {
    tally.ended_with = chunks.error().message;
    return finish_model_pass(std::move(document), std::move(tally), std::move(server), job);
  }

  const ContextRun run{.text = text,
                       .system_prompt = system_prompt,
                       .mode = mode,
                       .rules = vocabulary_rules,
                       .flags = flags,
                       .job = job,
                       .server = server,
                       .revision = *revision,
                       .largest_chunk = std::max(budget.chunk_bytes, kMinChunkTargetBytes)};
  for (const CleanupChunk& chunk : *chunks) {
    if (auto cleaned = clean_one_chunk(run, chunk, tally); !cleaned) {
      // Chunks already tallied stay in the tally; the message records why the rest were not
      // reached.
      tally.ended_with = cleaned.error().message;
      break;
    }
  }
  return finish_model_pass(std::move(document), std::move(tally), std::move(server), job);
}

}  // namespace murmlet::cleanup
