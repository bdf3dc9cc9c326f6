#pragma once
// What the application sends to the running local text server: one guarded HTTP exchange, the
// chat completion and the reading of its reply, the whole generation job of meeting titles,
// notes and the vocabulary review, and the erasing of the server's cached slots after a job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "text_runtime/local_text_server.h"

namespace murmlet {

// Filled in by a request while it runs, for callers that keep a trace of the model's answer.
struct GenerationCapture {
  std::optional<std::uint16_t> status;
  std::optional<std::string> content;        // choices[0].message.content, before any check
  std::optional<std::string> finish_reason;  // choices[0].finish_reason
  json::Record response_metadata;            // {"model", "usage", "timings", "system_fingerprint"}
};

// One chat completion with `system_prompt` and `user_prompt` on the local server for `model_id`,
// started or reused in the text-runtime slot; ends within 60 seconds or when `cancel` is set.
// The server's slots are erased afterwards, whatever the outcome.
Result<std::string> generate_with_local_text_model(const std::filesystem::path& model_root, std::string_view model_id,
                                                   std::string_view system_prompt, std::string_view user_prompt,
                                                   std::uint32_t max_tokens,
                                                   const std::shared_ptr<std::atomic<bool>>& cancel);

// POSTs `body` to /v1/chat/completions and returns the text of a complete answer (a closed
// <think> block before it removed).
Result<std::string> run_local_chat_completion(std::string_view base_url, std::string_view api_key,
                                              const json::Record& body, const LocalJobControl& control,
                                              GenerationCapture* capture = nullptr);

// One request to the server (POST with a JSON body, else GET), checked against `control` every
// 25 ms; the reply must be 2xx, at most 131,072 bytes and JSON.
Result<json::Value> exchange_with_local_text_server(std::string_view base_url, std::string_view api_key,
                                                    std::string_view path, const std::optional<json::Record>& body,
                                                    const LocalJobControl& control,
                                                    GenerationCapture* capture = nullptr);

// The time left before the job's deadline, nothing without one, or the job check's failure.
Result<std::optional<std::chrono::nanoseconds>> job_time_left(const LocalJobControl& control);

// Erases the slots of the server in the text-runtime slot when no job holds the slot now.
void erase_local_text_slots();

// Erases every slot of the server in `place`; on any failure the server is stopped and the place
// emptied.
void erase_llama_server_slots(std::optional<LocalTextServer>& place);

// Erases the one cache slot of the server in `place` within `control`'s job: the server must list
// exactly one slot (GET /slots) and confirm its erasure (POST /slots/<id>?action=erase with {}).
// On any failure, an interruption of the job included, the server is stopped and the place
// emptied, so that no text of the job stays in its cache.
Result<void> erase_only_llama_server_slot(std::optional<LocalTextServer>& place, const LocalJobControl& control);

}  // namespace murmlet
