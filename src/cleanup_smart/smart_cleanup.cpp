#include "cleanup_smart/smart_cleanup.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_utf8.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/model_pass.h"
#include "cleanup/source_words.h"
#include "store/settings.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {

namespace {

using namespace std::chrono_literals;

constexpr auto kSmartPassDeadline = 3s;

template <typename T>
using Smart = std::expected<T, SmartGuardCode>;

Smart<void> check_smart_job(const LocalJobControl& job) {
  if (auto checked = check_local_job_interrupt(job); !checked) {
    return std::unexpected(smart_error_code(checked.error().message));
  }
  return {};
}

const json::Value* member_of(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

const json::Value* first_choice(const json::Value& reply) {
  const json::Value* choices = member_of(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// What the model answered.
struct SmartAnswer {
  std::string rewrite;
  std::string finish_reason;
};

// Steps from the job check after the server is in place to the model's answer: the two token
// counts, the budget and the one chat request. `answered_by` receives the accelerator label of
// the server once it has answered at all, whatever the answer holds.
Smart<SmartAnswer> ask_for_rewrite(const TextRuntimeSlot& place, std::string_view text, const LocalJobControl& job,
                                   std::optional<std::string>& answered_by) {
  if (auto checked = check_smart_job(job); !checked) return std::unexpected(checked.error());
  if (!place) return std::unexpected(SmartGuardCode::model_error);
  const LocalTextServer& server = *place;
  const std::size_t n = MURMLET_TRY(count_smart_tokens(server, job, text));
  const std::size_t p = MURMLET_TRY(count_smart_tokens(server, job, kSmartCleanupSystemPrompt));
  const std::size_t used = n + p + kSmartContextReserveTokens;
  const std::size_t room = used >= kSmartContextTokens ? 0 : kSmartContextTokens - used;
  if (n == 0 || n > room) return std::unexpected(SmartGuardCode::context_limit);
  const std::size_t max_tokens = std::min(room, 2 * n + 64);

  auto reply = exchange_with_local_text_server(server.base_url, server.api_key, "/v1/chat/completions",
                                               build_smart_request_body(text, max_tokens), job);
  if (!reply) return std::unexpected(smart_error_code(reply.error().message));
  answered_by = server.accelerator_label;
  const json::Value* choice = first_choice(*reply);
  const json::Value* message = choice == nullptr ? nullptr : member_of(*choice, "message");
  const json::Value* content = message == nullptr ? nullptr : member_of(*message, "content");
  if (content == nullptr || !content->is_string()) return std::unexpected(SmartGuardCode::model_error);
  const json::Value* finish = member_of(*choice, "finish_reason");
  if (finish == nullptr || !finish->is_string()) return std::unexpected(SmartGuardCode::incomplete_output);
  return SmartAnswer{content->get<std::string>(), finish->get<std::string>()};
}

// The part of the pass that uses the server, from taking the slot lock to the guards: the
// accepted rewrite, or the code that ended the run. The slot lock is released, and the server's
// cache slot erased, before the guards run.
Smart<std::string> rewrite_on_server(const std::filesystem::path& model_root, std::string_view text,
                                     std::span<const VocabularyRule> rules, const LocalJobControl& job,
                                     CleanupDocument& document) {
  auto locked = acquire_cleanup_worker_lock(job);
  if (!locked) return std::unexpected(smart_error_code(locked.error().message));
  std::optional<LockGuard<TextRuntimeSlot>> held(std::move(*locked));
  TextRuntimeSlot& place = **held;
  auto started = reuse_or_start_local_text_server(place, model_root, kSmartCleanupModelId, [&] {
    return ensure_local_cleanup_server(model_root, kSmartCleanupModelId, job);
  });
  if (!started) return std::unexpected(smart_error_code(started.error().message));

  std::optional<std::string> answered_by;
  Smart<SmartAnswer> answer = ask_for_rewrite(place, text, job, answered_by);
  // Whatever the answer was, the text has reached the server: its cache slot is erased, and a
  // server that cannot be erased is stopped, so that no dictated text stays in it.
  (void)erase_only_llama_server_slot(place, job);
  held.reset();
  if (auto checked = check_smart_job(job); !checked) return std::unexpected(checked.error());
  if (answered_by) document.accelerator = std::move(answered_by);
  if (!answer) return std::unexpected(answer.error());

  if (answer->finish_reason == "length") return std::unexpected(SmartGuardCode::length_stop);
  if (answer->finish_reason != "stop") return std::unexpected(SmartGuardCode::incomplete_output);
  if (auto refused = check_smart_rewrite(text, answer->rewrite, rules, job)) return std::unexpected(*refused);
  if (auto checked = check_smart_job(job); !checked) return std::unexpected(checked.error());
  return std::move(answer->rewrite);
}

std::string_view outcome_of(SmartGuardCode code) {
  switch (code) {
    case SmartGuardCode::timeout: return kSmartDeadlineOutcome;
    case SmartGuardCode::cancelled: return kCancelledOutcome;
    case SmartGuardCode::cleanup_stopped: return kCleanupStoppedOutcome;
    default: return kValidationFailedOutcome;
  }
}

CleanupDocument with_failure(CleanupDocument document, SmartGuardCode code) {
  document.guard_reason = std::string(smart_guard_name(code));
  if (code != SmartGuardCode::mode_not_clean) document.outcome = std::string(outcome_of(code));
  return document;
}

// The pass after the document is prepared: the accepted rewrite (the text itself when nothing
// changed), or the code to write.
Smart<std::string> smart_rewrite(const std::filesystem::path& model_root, CleanupMode mode,
                                 std::span<const VocabularyRule> rules, const LocalJobControl& job,
                                 CleanupDocument& document) {
  MURMLET_TRY_VOID(check_smart_job(job));
  if (mode != CleanupMode::Clean) return std::unexpected(SmartGuardCode::mode_not_clean);
  if (document.text.size() > kSmartSourceLimitBytes) return std::unexpected(SmartGuardCode::input_limit);
  return rewrite_on_server(model_root, document.text, rules, job, document);
}

}  // namespace

std::expected<std::size_t, SmartGuardCode> count_smart_tokens(const LocalTextServer& server, const LocalJobControl& job,
                                                              std::string_view text) {
  json::Record body = json::Record::object();
  body["content"] = std::string(text);
  auto answer = exchange_with_local_text_server(server.base_url, server.api_key, "/tokenize", body, job);
  if (!answer) return std::unexpected(smart_error_code(answer.error().message));
  const json::Value* tokens = member_of(*answer, "tokens");
  if (tokens == nullptr || !tokens->is_array()) return std::unexpected(SmartGuardCode::model_error);
  return tokens->size();
}

json::Record build_smart_request_body(std::string_view text, std::size_t max_tokens) {
  json::Record body = json::Record::object();
  body["messages"] = json::Record::array({
      json::Record{{"role", "system"}, {"content", std::string(kSmartCleanupSystemPrompt)}},
      json::Record{{"role", "user"}, {"content", std::string(text)}},
  });
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = false;
  body["chat_template_kwargs"] = json::Record{{"enable_thinking", false}};
  return body;
}

CleanupDocument run_smart_cleanup(const std::filesystem::path& model_root, CleanupDocument document, CleanupMode mode,
                                  std::span<const VocabularyRule> rules, const SharedFlag& cancel,
                                  const SharedFlag& stop, Clock clock) {
  const LocalJobControl job{.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false),
                            .deadline = job_deadline_in(kSmartPassDeadline, std::move(clock)),
                            .stop = stop};
  document.pre_model_text = document.text;
  if (!document.publication_stage) document.publication_stage = "rules";
  document.profile = std::string(kSmartCleanupProfile);

  // A blank text has nothing for the model: it never takes the slot or sends a request.
  if (mode == CleanupMode::Clean && is_unicode_blank(document.text)) {
    if (auto checked = check_smart_job(job); !checked) return with_failure(std::move(document), checked.error());
    document.outcome = std::string(kModelNoopOutcome);
    return document;
  }

  Smart<std::string> rewrite = smart_rewrite(model_root, mode, rules, job, document);
  // The last look at the job before anything is written: an interruption found now replaces an
  // accepted rewrite and any code alike.
  if (auto checked = check_smart_job(job); !checked) return with_failure(std::move(document), checked.error());
  if (!rewrite) return with_failure(std::move(document), rewrite.error());
  if (*rewrite == document.text) {
    document.outcome = std::string(kModelNoopOutcome);
    return document;
  }
  const std::string revision = compute_source_revision(document.text).value_or(std::string());
  const CleanupEdit edit =
      new_cleanup_edit(document.text, 0, document.text.size(), *rewrite, kSmartCleanupOrigin, revision);
  document.model_edits_json = write_cleanup_edits_json(std::span<const CleanupEdit>(&edit, 1));
  document.text = std::move(*rewrite);
  document.publication_stage = std::string(kSmartCleanupStage);
  document.outcome = std::string(kModelValidatedOutcome);
  return document;
}

}  // namespace murmlet::cleanup
