#pragma once
// The one running local text server (llama.cpp's server, started by cleanup) in its process-wide
// slot, and the status record the acceleration view shows for it. The table of the local text
// models it serves is models/text_models.h.
//
// Lock order: code that holds the resource-state lock only ever try-locks the slot, so a job
// that holds the slot and then waits for the resource state cannot deadlock with idle release.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "json/json.h"
#include "platform/child_process.h"
#include "platform/loopback_http.h"

namespace murmlet {

// The two threads that read a running server's output (defined with the server's start).
struct TextServerOutputReaders;

// A running text server. Cleanup builds it when it starts the server; the fields below the line
// are the starter's own.
struct TextRuntime {
  std::filesystem::path model_path;  // compared, component by component, to decide reuse
  std::string model_id;
  bool cpu_mode = false;  // started on the CPU because the settings forced it
  // The readers of the server's output; declared before the process so that they are joined
  // only after the process has been killed (which ends their streams).
  std::shared_ptr<TextServerOutputReaders> output_readers;
  platform::ChildProcess process;
  std::filesystem::path working_path;  // deleted when the server stops; empty for none
  // The watch that kills the server and deletes the working path once this process has ended,
  // however it ended: it waits for the end of the pipe whose write end only this process holds.
  // Stopped after the server; none for a runtime started without one.
  platform::ChildProcess owner_watch;
  // ---
  std::string base_url;
  std::string api_key;  // only in memory, never logged
  std::string accelerator_label;
  // The server's own client, for the requests that need no job check (slot erasing).
  std::shared_ptr<platform::LoopbackClient> http_client;
};

using TextRuntimeSlot = std::optional<TextRuntime>;

// Waits for the slot.
std::expected<LockGuard<TextRuntimeSlot>, Poisoned> lock_text_runtime();
// Takes the slot only when it is free; busy and poisoned both mean not acquired.
std::expected<LockGuard<TextRuntimeSlot>, TryLockFailure> try_lock_text_runtime();

// Without waiting: stops the server in the slot and empties it (true); false when the slot is
// busy, poisoned or empty.
bool release_text_runtime();

// Kills the server (SIGKILL, then reaped), clears the status record when it is this process's,
// deletes the working path and ends the owner watch; errors are ignored, the record is consumed
// in any case.
void stop_text_runtime_process(TextRuntime runtime);

// Whether the running server can serve `model_id` from `model_path` now: same path, same id,
// the CPU mode the settings ask for today, and the process still running (a failed status query
// counts as ended).
bool text_runtime_matches(TextRuntime& runtime, const std::filesystem::path& model_path, std::string_view model_id);

// What the acceleration view shows of the text server.
struct TextRuntimeStatus {
  std::uint32_t pid = 0;
  std::string model_id;
  std::string backend;  // the starter's name of the acceleration
  bool loading = true;
  std::optional<std::uint32_t> gpu_layers;
  std::optional<std::uint32_t> total_layers;
  std::optional<std::string> fallback_reason;
  bool operator==(const TextRuntimeStatus&) const = default;
};

std::expected<LockGuard<std::optional<TextRuntimeStatus>>, Poisoned> lock_text_runtime_status();

// Removes the status when it belongs to `pid`; a newer server's status stays.
void clear_text_runtime_status(std::uint32_t pid);

// `textRuntime` of the acceleration view: pid, modelId, backend, loading, gpuLayers,
// totalLayers, fallbackReason in that order, or null.
json::Record text_runtime_status_json(const std::optional<TextRuntimeStatus>& status);

}  // namespace murmlet
