/*
 * Runs one chat completion on a local text server and then wipes that server's slots, so that
 * state from one job does not reach the next. A generation checks its input, takes the shared
 * runtime slot by polling, reuses or starts the server in it, exchanges JSON over loopback and
 * erases the slots while it still holds the lock. The slot holds an optional server: when an erase
 * fails, the server is moved out and stopped, which leaves the slot empty for a later job to fill.
 * Exchanges obey the job's cancel flag and deadline, whereas the wipe after a generation runs on
 * the server's own client with a fixed timeout per request.
 */
#include "text_runtime/local_text_generation.h"

#include <initializer_list>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "base/text_utf8.h"
#include "models/text_models.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace {

using namespace std::chrono_literals;

// This wide limit is tested before the model's install state is looked at; the three narrower ones
// below apply after it and fail with another message. The limit for both prompts is less than the
// sum of the single ones: 8,000 and 20,000 bytes pass, but 8,000 and 24,000 fail although each is
// within its own limit.
constexpr std::size_t kPromptsLimitBytes = 200'000;
constexpr std::size_t kSystemPromptLimitBytes = 8'000;
constexpr std::size_t kUserPromptLimitBytes = 24'000;
constexpr std::size_t kBothPromptsLimitBytes = 28'000;
constexpr std::size_t kExchangeReplyLimitBytes = 131'072;
constexpr std::size_t kSlotReplyLimitBytes = 65'536;
// Counts for each request, not for a whole wipe: listing the slots and erasing two of them may
// take up to three times this long.
constexpr auto kSlotRequestTimeout = 5s;

std::size_t saturating_sum(std::size_t a, std::size_t b) {
  // Comparing with the room left above b avoids the wrap-around that a + b could have, which would
  // let a huge input look small to the limit check.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The value at a path of member names and array indices; null when any step is missing or of
// another type.
const json::Value* at_path(const json::Value& root,
                           std::initializer_list<std::variant<std::string_view, std::size_t>> path) {
  // The result points into `root`, so it is valid only while `root` lives unchanged. An empty path
  // gives `root` itself.
  const json::Value* value = &root;
  for (const auto& step : path) {
    if (const auto* name = std::get_if<std::string_view>(&step)) {
      if (!value->is_object()) return nullptr;
      auto found = value->find(*name);
      if (found == value->end()) return nullptr;
      value = &*found;
    } else {
      std::size_t index = std::get<std::size_t>(step);
      if (!value->is_array() || index >= value->size()) return nullptr;
      value = &(*value)[index];
    }
  }
  return value;
}

std::optional<std::string> string_member_at(const json::Value& root,
                                            std::initializer_list<std::variant<std::string_view, std::size_t>> path) {
  const json::Value* value = at_path(root, path);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned and signed integers are asked about separately because the JSON value may hold either
  // kind. A negative number, a fraction or a string such as "3" gives no value, so an id is never
  // rounded or converted from text.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// One slot request on the server's own client: the JSON of a 2xx reply, or the error text the
// caller words.
struct SlotTexts {
  std::string_view send_failure;  // followed by the client's words
  std::string_view status_prefix;
  std::string_view too_large;
};

Result<json::Value> slot_request(LocalTextServer& server, const std::string& path, bool post, const SlotTexts& texts) {
  // Takes no job control on purpose of its callers' order: a job that was cancelled or ran out of
  // time can still have its slots erased, limited only by the request timeout.
  if (!server.http_client) return fail("The local text server has no connection.");
  auto reply = platform::loopback_request(*server.http_client, {.url = server.base_url + path,
                                                                .headers = {bearer_authorization(server.api_key)},
                                                                .post = post,
                                                                .timeout = kSlotRequestTimeout,
                                                                .max_reply_bytes = kSlotReplyLimitBytes});
  if (!reply) {
    // Only send failures and timeouts get the caller's prefix before the client's words; an
    // oversized reply has a fixed text, and other failures keep the client's words alone.
    switch (reply.error().kind) {
      case platform::LoopbackFailureKind::TooLarge: return fail(std::string(texts.too_large));
      case platform::LoopbackFailureKind::Send:
      case platform::LoopbackFailureKind::Timeout: return fail(std::string(texts.send_failure) + reply.error().text);
      default: return fail(reply.error().text);
    }
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail(std::string(texts.status_prefix) + std::to_string(reply->status) + ".");
  }
  auto parsed = json::parse_document(reply->body, json::DuplicateKeys::KeepLast);
  if (!parsed) return fail("The local text server answered with invalid JSON.");
  return std::move(*parsed);
}

// Succeeds only when each listed slot has confirmed its own erase. The first failure ends the loop
// with later slots untouched, so the caller must treat any error as a server that still holds
// state.
Result<void> erase_every_slot(LocalTextServer& server) {
  json::Value listing = MURMLET_TRY(slot_request(
      server, "/slots", false,
      {"Slot erase discovery failed: ", "Slot erase discovery returned HTTP ", "Slot state exceeded its size limit."}));
  if (!listing.is_array()) return fail("Slot discovery returned an unexpected layout.");
  if (listing.empty()) return fail("Slot discovery returned no slots.");
  // The whole listing is validated before the first erase, so a malformed entry fails the call
  // without a partly wiped server.
  std::vector<std::uint64_t> ids;
  for (const json::Value& slot : listing) {
    auto id = slot.is_object() ? non_negative_integer(at_path(slot, {"id"})) : std::nullopt;
    if (!id) return fail("Slot discovery returned a slot without a numeric id.");
    ids.push_back(*id);
  }
  for (std::uint64_t id : ids) {
    json::Value receipt = MURMLET_TRY(slot_request(
        server, "/slots/" + std::to_string(id) + "?action=erase", true,
        {"Slot erase failed: ", "Slot erase returned HTTP ", "Slot erase response exceeded its size limit."}));
    if (!non_negative_integer(at_path(receipt, {"n_erased"}))) {
      return fail("Slot erase response did not contain n_erased.");
    }
    auto confirmed = non_negative_integer(at_path(receipt, {"id_slot"}));
    if (!confirmed) return fail("Slot erase response did not confirm the slot id.");
    // A receipt for another id fails: if slot 1 was asked for and the reply names slot 0, nothing
    // shows that slot 1 was cleared.
    if (*confirmed != id) return fail("Slot erase response confirmed the wrong slot.");
  }
  return ok();
}

// The client of this thread's exchanges. Each exchange still opens its own connection and closes
// it (the client keeps none), but making libcurl's handles for every exchange cost more system
// calls than the exchange itself.
Result<platform::LoopbackClient*> exchange_client() {
  // One client per thread, so threads share no handle and need no lock here. The returned pointer
  // is valid until the thread ends and must not be passed to another one. A failed creation leaves
  // the optional empty, and the next call tries again.
  thread_local std::optional<platform::LoopbackClient> client;
  if (!client) {
    auto made = platform::make_loopback_client({.connect_timeout = 100ms, .keep_no_connections = true});
    if (!made) return fail("Cannot prepare the local generation connection.");
    client = std::move(*made);
  }
  return &*client;
}

Result<void> before_deadline(const LocalJobControl& control) {
  // The deadline is dereferenced without a test, so callers must pass a control that has one.
  if (auto left = check_job_deadline(*control.deadline); !left) return std::unexpected(left.error());
  return ok();
}

json::Record copied_or_null(const json::Value& reply, std::string_view name) {
  const json::Value* value = at_path(reply, {name});
  return value == nullptr ? json::Record(nullptr) : json::Record(*value);
}

}  // namespace

Result<std::optional<std::chrono::nanoseconds>> job_time_left(const LocalJobControl& control) {
  // The interrupt is checked first, so a cancelled job fails even when it has no deadline. An
  // empty optional in a successful result means unlimited time, not zero time.
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  if (!control.deadline) return std::optional<std::chrono::nanoseconds>();
  return std::optional<std::chrono::nanoseconds>(MURMLET_TRY(check_job_deadline(*control.deadline)));
}

Result<json::Value> exchange_with_local_text_server(std::string_view base_url, std::string_view api_key,
                                                    std::string_view path, const std::optional<json::Record>& body,
                                                    const LocalJobControl& control, GenerationCapture* capture) {
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  platform::LoopbackClient* client = MURMLET_TRY(exchange_client());
  platform::LoopbackRequest request{.url = std::string(base_url) + std::string(path),
                                    .headers = {bearer_authorization(api_key), "Connection: close"},
                                    .max_reply_bytes = kExchangeReplyLimitBytes};
  if (body) {
    auto text = json::write_compact(*body);
    if (!text) return fail("Cannot prepare the local generation request.");
    request.body = std::move(*text);
  }
  auto left = MURMLET_TRY(job_time_left(control));
  // Rounded up, because truncation would turn a remainder of 0.4 ms into a timeout of 0 ms; this
  // way it becomes 1 ms.
  if (left) request.timeout = std::chrono::ceil<std::chrono::milliseconds>(*left);

  // The message returned here comes back as the text of an Interrupted failure, which is passed on
  // unchanged below, so the caller sees the job's own reason.
  auto interrupt = [&control]() -> std::optional<std::string> {
    if (auto checked = check_local_job_interrupt(control); !checked) return checked.error().message;
    return std::nullopt;
  };
  auto on_status = [capture](int status) {
    // Stored from the callback, so a status that has arrived stays in the capture even when the
    // body is then rejected.
    if (capture != nullptr) capture->status = static_cast<std::uint16_t>(status);
  };
  auto reply = platform::loopback_request(*client, request, interrupt, 25ms, on_status);
  if (!reply) {
    switch (reply.error().kind) {
      case platform::LoopbackFailureKind::Prepare: return fail("Cannot prepare the local generation request.");
      case platform::LoopbackFailureKind::Start: return fail("Cannot start the local generation connection.");
      case platform::LoopbackFailureKind::Timeout: return fail("Local cleanup reached its deadline.");
      case platform::LoopbackFailureKind::Send: return fail("Local generation request failed.");
      case platform::LoopbackFailureKind::Read: return fail("Local generation response was interrupted.");
      case platform::LoopbackFailureKind::TooLarge: return fail("Local model response exceeded its size limit.");
      case platform::LoopbackFailureKind::Interrupted: return fail(std::move(reply.error().text));
    }
    return fail("Local generation request failed.");
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail("Local generation returned HTTP " + std::to_string(reply->status) + ".");
  }
  // A cancel that came in while the reply was finishing still wins over a complete body.
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  auto parsed = json::parse_document(reply->body, json::DuplicateKeys::KeepLast);
  if (!parsed) return fail("Local model returned invalid JSON.");
  return std::move(*parsed);
}

Result<std::string> run_local_chat_completion(std::string_view base_url, std::string_view api_key,
                                              const json::Record& body, const LocalJobControl& control,
                                              GenerationCapture* capture) {
  json::Value reply =
      MURMLET_TRY(exchange_with_local_text_server(base_url, api_key, "/v1/chat/completions", body, control, capture));
  const auto content = string_member_at(reply, {"choices", std::size_t{0}, "message", "content"});
  const auto finish_reason = string_member_at(reply, {"choices", std::size_t{0}, "finish_reason"});
  // Filled before the reply is judged, so a caller can inspect the content and finish reason of an
  // answer that is refused below.
  if (capture != nullptr) {
    capture->content = content;
    capture->finish_reason = finish_reason;
    json::Record metadata = json::Record::object();
    for (std::string_view name : {"model", "usage", "timings", "system_fingerprint"}) {
      metadata[std::string(name)] = copied_or_null(reply, name);
    }
    capture->response_metadata = std::move(metadata);
  }
  // A missing reason is an empty optional, which also differs from "stop". An answer cut off with
  // "length" therefore fails even though it has text.
  if (finish_reason != "stop") return fail("Local model output was not complete.");
  if (!content) return fail("Local model response did not contain text.");
  std::string_view text = trim_ascii_white_space(*content);
  // The last closing tag counts, so "<think>a</think>b</think> Hi" gives "Hi". The opening tag
  // isn't required, and the result may be empty when nothing follows.
  if (std::size_t close = text.rfind("</think>"); close != std::string_view::npos) {
    return std::string(trim_ascii_white_space(text.substr(close + std::string_view("</think>").size())));
  }
  // Reached only without a closing tag: an opening tag then means the reasoning never ended and
  // there is no answer to return.
  if (text.find("<think>") != std::string_view::npos) return fail("Local model output was not complete.");
  return std::string(text);
}

void erase_llama_server_slots(std::optional<LocalTextServer>& place) {
  if (!place) return;
  if (erase_every_slot(*place)) return;
  // The server's cached state may outlive the job that made it: a server that cannot be wiped
  // does not serve the next one.
  LocalTextServer server = std::move(*place);
  place.reset();
  stop_text_runtime_process(std::move(server));
}

// Unlike the wipe above, this one obeys the job's interrupt and deadline and reports its error. An
// interrupted job makes the erase fail too, and so costs the server: it is stopped and `place` is
// left empty.
Result<void> erase_only_llama_server_slot(std::optional<LocalTextServer>& place, const LocalJobControl& control) {
  auto erase = [&]() -> Result<void> {
    MURMLET_TRY_VOID(check_local_job_interrupt(control));
    if (!place) return fail("The local text server is not running.");
    json::Value listing =
        MURMLET_TRY(exchange_with_local_text_server(place->base_url, place->api_key, "/slots", std::nullopt, control));
    if (!listing.is_array() || listing.size() != 1) return fail("Slot discovery did not list exactly one slot.");
    const auto id = listing[0].is_object() ? non_negative_integer(at_path(listing[0], {"id"})) : std::nullopt;
    if (!id) return fail("Slot discovery returned a slot without a numeric id.");
    json::Value receipt = MURMLET_TRY(exchange_with_local_text_server(place->base_url, place->api_key,
                                                                      "/slots/" + std::to_string(*id) + "?action=erase",
                                                                      json::Record::object(), control));
    // Both sides are optionals and `id` is known to hold a value, so a receipt without an id fails
    // the same comparison as one with a wrong id.
    if (non_negative_integer(at_path(receipt, {"id_slot"})) != id) {
      return fail("Slot erase response did not confirm the slot id.");
    }
    if (!non_negative_integer(at_path(receipt, {"n_erased"}))) {
      return fail("Slot erase response did not contain n_erased.");
    }
    return ok();
  };
  Result<void> erased = erase();
  if (!erased && place) {
    // The server is moved out before the reset, since resetting first would destroy the object
    // that the stop call needs.
    LocalTextServer server = std::move(*place);
    place.reset();
    stop_text_runtime_process(std::move(server));
  }
  return erased;
}

void erase_local_text_slots() {
  {
    // Does not wait: when the lock cannot be taken, the call returns without erasing anything. The
    // inner block releases the lock before the yield, so another thread can take it then.
    auto slot = try_lock_text_runtime();
    if (!slot) return;
    erase_llama_server_slots(**slot);
  }
  std::this_thread::yield();
}

Result<std::string> generate_with_local_text_model(const std::filesystem::path& model_root, std::string_view model_id,
                                                   std::string_view system_prompt, std::string_view user_prompt,
                                                   std::uint32_t max_tokens,
                                                   const std::shared_ptr<std::atomic<bool>>& cancel) {
  // A null flag counts as never cancelled.
  auto cancelled = [&cancel] { return cancel && cancel->load(std::memory_order_acquire); };
  if (cancelled()) return fail("AI operation cancelled.");
  if (saturating_sum(system_prompt.size(), user_prompt.size()) > kPromptsLimitBytes) {
    return fail("The requested AI operation exceeds its text or output limit.");
  }
  if (text_model_install_state(model_root, model_id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(
        "The selected notes model is not installed. Choose an installed model in Setup before generating notes.");
  }
  if (model_id == kSmallCleanupModelId) return fail("Smart cleanup is available only through Clean dictation.");

  // The control gets a flag of its own when the caller gave none. The 60 seconds start here and
  // cover the wait for the lock, the server start and the generation together.
  LocalJobControl control{.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false),
                          .deadline = job_deadline_in(60s)};
  if (cancelled()) return fail("Local generation cancelled.");
  if (system_prompt.size() > kSystemPromptLimitBytes || user_prompt.size() > kUserPromptLimitBytes ||
      system_prompt.size() + user_prompt.size() > kBothPromptsLimitBytes) {
    return fail("Local generation input exceeds its size limit.");
  }

  std::optional<LockGuard<TextRuntimeSlot>> slot;
  // Tries again every 10 ms instead of blocking, so a cancel or the deadline ends the wait even
  // while another job holds the runtime. A poisoned lock fails at once, as waiting would not help.
  while (!slot) {
    MURMLET_TRY_VOID(before_deadline(control));
    if (cancelled()) return fail("Local generation cancelled.");
    auto taken = try_lock_text_runtime();
    if (taken) {
      slot.emplace(std::move(*taken));
    } else if (taken.error() == TryLockFailure::Poisoned) {
      return fail("Cleanup worker lock failed.");
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Refers into the locked slot, so it may be used only while `slot` holds the guard, which is
  // until this function returns.
  TextRuntimeSlot& place = **slot;

  MURMLET_TRY_VOID(reuse_or_start_local_text_server(
      place, model_root, model_id, [&] { return ensure_local_cleanup_server(model_root, model_id, control); }));
  MURMLET_TRY_VOID(before_deadline(control));
  if (cancelled()) return fail("Local generation cancelled.");
  if (!place) return fail("Local generation model is unavailable.");

  json::Record body = json::Record::object();
  body["messages"] = json::Record::array({
      json::Record{{"role", "system"}, {"content", std::string(system_prompt)}},
      json::Record{{"role", "user"}, {"content", std::string(user_prompt)}},
  });
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = true;
  auto generated = run_local_chat_completion(place->base_url, place->api_key, body, control);
  // Erases before looking at the result, so a failed generation is wiped as well. This may empty
  // `place`, so the server must not be used after it.
  erase_llama_server_slots(place);
  if (!generated) return generated;
  // The erase can take time of its own, so a finished text is still dropped if the deadline passed
  // or a cancel arrived meanwhile.
  MURMLET_TRY_VOID(before_deadline(control));
  if (cancelled()) return fail("Local generation cancelled.");
  return generated;
}

}  // namespace murmlet
