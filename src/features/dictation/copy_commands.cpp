/*
 * Copies dictation texts to the clipboard while keeping dictation from changing underneath the
 * copy. A command picks its text from a snapshot, the last-text slot or the history store, then
 * hands it to one shared routine together with a function that claims the right to copy. That
 * routine waits for the clipboard lock, claims, writes and lets go. The claim is a busy token plus
 * the dictation slot's final_text_copying flag, and its conditions are tested after the wait, so a
 * result replaced meanwhile is refused. Locks are taken in the order dictation slot, application
 * state, last text, and none of these is held during the write.
 */
#include "features/dictation/copy_commands.h"

#include <fmt/format.h>
#include <functional>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "shell/clipboard_writer.h"
#include "store/store.h"

namespace murmlet {

namespace {

std::string_view text_word(bool original) { return original ? "original" : "finished"; }

// The part every copy shares, from the wait for the clipboard lock to the release of both: take
// the guard, check again where the command asks for it, write, let go in reverse order.
asio::awaitable<Result<void>> run_copy(shell::App app, std::string text, std::function<Result<CopyGuard>()> take_guard,
                                       std::function<Result<void>()> recheck) {
  shell::AsyncMutex::Guard held = co_await clipboard_lock().lock();
  // Claiming only after the clipboard lock is held lets a second copy queue behind the first.
  // Claimed earlier, it would find final_text_copying set and be refused instead of waiting.
  Result<CopyGuard> guard = take_guard();
  if (!guard) co_return std::unexpected(guard.error());
  if (recheck) {
    // The recheck runs with the claim already in place. When it fails, the claim is returned and
    // the clipboard is left untouched.
    if (Result<void> still = recheck(); !still) {
      release_copy_guard(*guard);
      co_return still;
    }
  }
  Result<ClipboardCopy> written = co_await copy_text_to_clipboard(std::move(app), std::move(text));
  // The claim goes before the clipboard lock, so the next copy in the queue finds the flag already
  // cleared when it makes its own claim. A failed write passes through here too.
  release_copy_guard(*guard);
  held.release();
  if (!written) co_return std::unexpected(written.error());
  co_return ok();
}

// Compares the text chosen before the wait with the one stored now, so a dictation that finished
// in between refuses the copy rather than putting an outdated text on the clipboard. The locks end
// with this function; the flag and the token carry the claim through the write.
Result<CopyGuard> begin_last_dictation_copy(const std::shared_ptr<Runtime>& runtime, const std::string& copied) {
  BusyToken token = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  auto slot = MURMLET_TRY(lock_or_fail(runtime->dictation.slot));
  auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
  auto last = MURMLET_TRY(lock_or_fail(runtime->dictation.last_text));
  if (!last->has_value() || **last != copied || !state->can_copy_last) {
    return fail(std::string(kLastDictationReplacedMessage));
  }
  // The state's own id is passed, so the id comparison inside always matches; what can still
  // refuse is a missing id, an active session, another copy or an unsettled state.
  MURMLET_TRY_VOID(claim_result_copy(*slot, *state, state->result_session_id));
  return CopyGuard(runtime, std::move(token));
}

}  // namespace

CopyGuard::CopyGuard(std::shared_ptr<Runtime> runtime, BusyToken token)
    : runtime(std::move(runtime)), token(std::move(token)) {}

// The source must end up without a token, which release_copy_guard takes as nothing to release.
// The temporary guard that a begin function moves into its Result is destroyed while the dictation
// slot is still locked, so its release must not try to take that lock.
CopyGuard::CopyGuard(CopyGuard&& other) noexcept : runtime(std::move(other.runtime)), token(std::move(other.token)) {
  other.token.reset();
}

// Covers the paths that leave without an explicit release; after one, this does nothing.
CopyGuard::~CopyGuard() { release_copy_guard(*this); }

// Takes the dictation slot's lock, so call it without holding that lock. The flag is cleared
// before the token is returned, which keeps an update restart waiting until the slot has been
// dealt with. A second call finds no token and returns.
void release_copy_guard(CopyGuard& guard) {
  if (!guard.token) return;
  if (guard.runtime) {
    if (auto slot = lock_or_fail(guard.runtime->dictation.slot)) (*slot)->final_text_copying = false;
  }
  guard.token.reset();
}

// The caller holds the slot and state locks, so the test and the setting of the flag are one step.
// With the state Idle, result 7 current and the slot free, a claim for 7 succeeds; a claim for 6
// is refused, and so is a second claim for 7 until the first is released. A missing id is tested
// separately because two empty optionals compare equal.
Result<void> claim_result_copy(DictationSlot& slot, const AppState& state,
                               std::optional<std::uint64_t> result_session_id) {
  bool settled = state.state == DictationState::Idle || state.state == DictationState::Error;
  if (slot.session_active || slot.final_text_copying || !result_session_id || !settled ||
      state.result_session_id != result_session_id) {
    return fail(std::string(kResultNoLongerCopyableMessage));
  }
  // While this is set, other result and history copies are refused, and so is the start of a
  // microphone check.
  slot.final_text_copying = true;
  return ok();
}

Result<CopyGuard> begin_result_copy(const std::shared_ptr<Runtime>& runtime,
                                    std::optional<std::uint64_t> result_session_id) {
  // The token comes before any lock, so a pending update restart refuses the copy at once. If a
  // later step fails, the token is returned as it goes out of scope.
  BusyToken token = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  auto slot = MURMLET_TRY(lock_or_fail(runtime->dictation.slot));
  auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
  MURMLET_TRY_VOID(claim_result_copy(*slot, *state, result_session_id));
  return CopyGuard(runtime, std::move(token));
}

Result<CopyGuard> begin_history_copy(const std::shared_ptr<Runtime>& runtime, std::string_view id) {
  BusyToken token = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  auto slot = MURMLET_TRY(lock_or_fail(runtime->dictation.slot));
  if (slot->session_active || slot->final_text_copying) return fail(std::string(kHistoryCopyBusyMessage));
  // Reads the record again only to confirm that it can still be read after the wait; the text
  // written is the one the command chose earlier.
  MURMLET_TRY(read_history_record(runtime->store, id));
  slot->final_text_copying = true;
  return CopyGuard(runtime, std::move(token));
}

Result<DictationRecord> read_history_record(const DataStore& store, std::string_view id) {
  // The id is validated before the store is locked, so a malformed one never reaches the read.
  MURMLET_TRY_VOID(validate_record_id(id));
  auto held = MURMLET_TRY(lock_data_store(store));
  return read_dictation_record(store, id);
}

// Needs a complete, settled result that is still current, with no session or meeting under way and
// a publication stage that is one of the three model stages. The earlier text must also differ
// from the output: "hello" before and "Hello." after returns "hello", while two equal texts are
// refused because there is nothing to go back to.
Result<std::string> select_original_cleanup_text(const AppState& snapshot, std::uint64_t result_session_id) {
  bool settled = snapshot.state == DictationState::Idle || snapshot.state == DictationState::Error;
  const std::optional<std::string>& stage = snapshot.publication_stage;
  bool model_stage = stage && (*stage == "proofread" || *stage == "smart_layout" || *stage == "smart_cleanup");
  if (snapshot.result_session_id != result_session_id || snapshot.session_id || snapshot.meeting_recording ||
      !settled || snapshot.recognition_completeness != RecognitionCompleteness::Complete || !model_stage) {
    return fail(std::string(kCleanedResultNotCurrentMessage));
  }
  if (!snapshot.pre_model_text || is_unicode_blank(*snapshot.pre_model_text) ||
      *snapshot.pre_model_text == snapshot.output_text) {
    return fail(std::string(kNoOriginalCleanupTextMessage));
  }
  return *snapshot.pre_model_text;
}

void set_last_delivery_trace(Runtime& runtime, std::string trace) {
  // A slot that cannot be locked drops the trace silently, since the copy it describes has already
  // succeeded.
  if (auto slot = lock(runtime.dictation.last_delivery_trace)) **slot = std::move(trace);
}

asio::awaitable<Result<void>> copy_text(shell::App app, std::shared_ptr<Runtime> runtime, bool original,
                                        std::optional<std::uint64_t> result_session_id) {
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!result_session_id || snapshot->result_session_id != result_session_id) {
    co_return fail(std::string(kResultNotCurrentMessage));
  }
  bool incomplete = snapshot->recognition_completeness == RecognitionCompleteness::Incomplete;
  if (incomplete && is_busy_dictation_state(snapshot->state))
    co_return fail(std::string(kIncompleteStillRunningMessage));
  std::string text;
  // A request for the original wins over everything else. Otherwise a result that ended in Error
  // with interim text yields that text, and any other case yields the output text.
  if (original) {
    text = std::move(snapshot->original_text);
  } else if (snapshot->state == DictationState::Error && !snapshot->interim_text.empty()) {
    text = std::move(snapshot->interim_text);
  } else {
    text = std::move(snapshot->output_text);
  }
  if (text.empty()) co_return fail(std::string(kNothingToCopyYetMessage));

  std::function<Result<CopyGuard>()> take = [runtime, result_session_id] {
    return begin_result_copy(runtime, result_session_id);
  };
  Result<void> copied = co_await run_copy(app, std::move(text), std::move(take), {});
  if (!copied) co_return copied;
  // Only a successful copy of an incomplete result leaves a trace; the trace holds the session id
  // and which text was taken, not the text itself.
  if (incomplete) {
    set_last_delivery_trace(*runtime,
                            fmt::format("manual_review_copy session={} text={} recognitionCompleteness=incomplete "
                                        "clipboardOnly=true",
                                        *result_session_id, text_word(original)));
  }
  co_return ok();
}

asio::awaitable<Result<void>> copy_smart_original(shell::App app, std::shared_ptr<Runtime> runtime,
                                                  std::uint64_t result_session_id) {
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  Result<std::string> text = select_original_cleanup_text(*snapshot, result_session_id);
  if (!text) co_return std::unexpected(text.error());

  std::function<Result<CopyGuard>()> take = [runtime, result_session_id] {
    return begin_result_copy(runtime, result_session_id);
  };
  // The result may have changed while the command waited for the lock and the guard.
  std::function<Result<void>()> recheck = [runtime, result_session_id, chosen = *text]() -> Result<void> {
    AppState now = MURMLET_TRY(build_app_snapshot(snapshot_sources(*runtime)));
    std::string again = MURMLET_TRY(select_original_cleanup_text(now, result_session_id));
    // Catches a text that changed under the same session id, which the claim alone would not
    // notice because it compares only ids.
    if (again != chosen) return fail(std::string(kOriginalCleanupTextChangedMessage));
    return ok();
  };
  co_return co_await run_copy(app, std::move(*text), std::move(take), std::move(recheck));
}

asio::awaitable<Result<void>> copy_last_dictation(shell::App app, std::shared_ptr<Runtime> runtime) {
  std::string text;
  {
    auto last = lock_or_fail(runtime->dictation.last_text);
    if (!last) co_return std::unexpected(last.error());
    // The text is copied out so that the last-text lock ends with this block and is not held while
    // the coroutine is suspended.
    if (**last) text = ***last;
  }
  if (text.empty()) co_return fail(std::string(kNoFinishedDictationMessage));
  // The closure gets its own copy of the text here, before the original is moved into run_copy, to
  // compare against later.
  std::function<Result<CopyGuard>()> take = [runtime, copied = text] {
    return begin_last_dictation_copy(runtime, copied);
  };
  co_return co_await run_copy(app, std::move(text), std::move(take), {});
}

asio::awaitable<Result<void>> copy_history(shell::App app, std::shared_ptr<Runtime> runtime, std::string id,
                                           bool original) {
  Result<DictationRecord> record = read_history_record(runtime->store, id);
  if (!record) co_return std::unexpected(record.error());
  std::string text = original ? std::move(record->raw) : std::move(record->published);
  if (is_unicode_blank(text)) co_return fail(std::string(kNoDictationTextMessage));
  bool incomplete = record->recognition_completeness == RecognitionCompleteness::Incomplete;

  std::function<Result<CopyGuard>()> take = [runtime, id] { return begin_history_copy(runtime, id); };
  Result<void> copied = co_await run_copy(app, std::move(text), std::move(take), {});
  if (!copied) co_return copied;
  if (incomplete) {
    set_last_delivery_trace(*runtime, fmt::format("manual_history_review_copy record={} text={} "
                                                  "recognitionCompleteness=incomplete clipboardOnly=true",
                                                  id, text_word(original)));
  }
  co_return ok();
}

asio::awaitable<Result<void>> copy_history_pre_model(shell::App app, std::shared_ptr<Runtime> runtime, std::string id) {
  Result<DictationRecord> record = read_history_record(runtime->store, id);
  if (!record) co_return std::unexpected(record.error());
  // A record without an earlier text is refused before the clipboard lock is waited for.
  if (!record->pre_model_text || is_unicode_blank(*record->pre_model_text)) {
    co_return fail(std::string(kNoOriginalCleanupTextMessage));
  }
  std::string text = std::move(*record->pre_model_text);
  std::function<Result<CopyGuard>()> take = [runtime, id] { return begin_history_copy(runtime, id); };
  co_return co_await run_copy(app, std::move(text), std::move(take), {});
}

// Returns no result, so refusals and failed copies are published as an application message; only a
// failed snapshot ends it silently. An incomplete result is not copied here, the user is asked to
// review it first. With no current result the id is empty, and copy_text supplies the message.
asio::awaitable<void> copy_original_dictation_task(shell::App app, std::shared_ptr<Runtime> runtime) {
  SnapshotSources sources = snapshot_sources(*runtime);
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (!snapshot) co_return;
  if (snapshot->recognition_completeness == RecognitionCompleteness::Incomplete) {
    set_app_message_and_publish(sources, shell::event_sink(app), std::string(kReviewIncompleteBeforeCopyMessage));
    co_return;
  }
  Result<void> copied = co_await copy_text(app, runtime, true, snapshot->result_session_id);
  if (!copied) set_app_message_and_publish(sources, shell::event_sink(app), copied.error().message);
}

}  // namespace murmlet
