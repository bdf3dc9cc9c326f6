/*
 * Keeps the server record and the status record, each behind its own mutex in a function-local
 * static, and provides the operations that match, stop and describe them. A release moves the
 * record out of the slot and passes it to the stop routine, which kills the process before it
 * clears the status or deletes files. On that path the status lock is taken while the slot is
 * held, so code holding the status must not wait for the slot.
 */
#include "text_runtime/text_runtime.h"

#include <system_error>
#include <utility>

#include "models/model_manager.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

PoisonableMutex<TextRuntimeSlot>& text_runtime_slot() {
  static PoisonableMutex<TextRuntimeSlot> slot;
  return slot;
}

PoisonableMutex<std::optional<TextRuntimeStatus>>& text_runtime_status() {
  static PoisonableMutex<std::optional<TextRuntimeStatus>> status;
  return status;
}

}  // namespace

std::expected<LockGuard<TextRuntimeSlot>, Poisoned> lock_text_runtime() { return lock(text_runtime_slot()); }

std::expected<LockGuard<TextRuntimeSlot>, TryLockFailure> try_lock_text_runtime() {
  return try_lock(text_runtime_slot());
}

bool release_text_runtime() {
  auto slot = try_lock_text_runtime();
  // `slot` is the outcome of the lock attempt, `*slot` the guard and `**slot` the optional it
  // protects.
  if (!slot || !**slot) return false;
  // Moving out leaves the optional engaged, so the reset is what makes the slot read as empty. The
  // guard lives until the function returns, so no new server can enter the slot before the old one
  // has been stopped.
  TextRuntime runtime = std::move(***slot);
  (*slot)->reset();
  stop_text_runtime_process(std::move(runtime));
  return true;
}

void stop_text_runtime_process(TextRuntime runtime) {
  // Copied before the child record goes to the kill, so that the status can still be matched by
  // pid afterwards.
  const pid_t pid = runtime.process.pid;
  platform::kill_and_reap_child(runtime.process);
  if (pid > 0) clear_text_runtime_status(static_cast<std::uint32_t>(pid));
  if (!runtime.working_path.empty()) {
    std::error_code ignored;
    fs::remove_all(runtime.working_path, ignored);
  }
  // Only now: until the server is reaped, the watch is what ends it should this process end.
  platform::kill_and_reap_child(runtime.owner_watch);
  // The rest of the record (pipes, the starter's fields) goes with `runtime` here.
}

bool text_runtime_matches(TextRuntime& runtime, const fs::path& model_path, std::string_view model_id) {
  if (runtime.model_path != model_path || runtime.model_id != model_id) return false;
  if (runtime.cpu_mode != cleanup_forced_to_cpu()) return false;
  // Asked last, so a different path, id or CPU mode is answered without querying the process. The
  // outer level says whether the query worked, the inner one whether an exit was seen.
  auto ended = platform::poll_child(runtime.process);
  return ended && !ended->has_value();
}

std::expected<LockGuard<std::optional<TextRuntimeStatus>>, Poisoned> lock_text_runtime_status() {
  return lock(text_runtime_status());
}

void clear_text_runtime_status(std::uint32_t pid) {
  auto status = lock_text_runtime_status();
  if (status && **status && (**status)->pid == pid) (*status)->reset();
}

json::Record text_runtime_status_json(const std::optional<TextRuntimeStatus>& status) {
  if (!status) return nullptr;
  json::Record record = json::Record::object();
  record["pid"] = status->pid;
  record["modelId"] = status->model_id;
  record["backend"] = status->backend;
  record["loading"] = status->loading;
  record["gpuLayers"] = status->gpu_layers ? json::Record(*status->gpu_layers) : json::Record(nullptr);
  record["totalLayers"] = status->total_layers ? json::Record(*status->total_layers) : json::Record(nullptr);
  record["fallbackReason"] = status->fallback_reason ? json::Record(*status->fallback_reason) : json::Record(nullptr);
  return record;
}

}  // namespace murmlet
