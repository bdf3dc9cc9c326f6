// The dictation control commands (start, stop, cancel, the screen tab's record button) and the
// history, vocabulary, learned memory and copy commands, as both doors reach them.
#include <algorithm>

#include "app/runtime.h"
#include "commands/command_table.h"
#include "dictation/corrections.h"
#include "dictation/dictation_history.h"
#include "dictation/focus_return.h"
#include "dictation/frontmost_app.h"
#include "dictation/learning.h"
#include "dictation/vocabulary.h"
#include "features/dictation/copy_commands.h"
#include "features/dictation/correction_commands.h"
#include "features/dictation/dictation_hotkey.h"
#include "features/dictation/dictation_start.h"
#include "features/dictation/history_commands.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

// The front end must send `limit`; the socket lists 50 when it is left out.
Result<std::uint64_t> read_limit(const CommandArguments& args) {
  // The door decides which reader is used, so a front-end call without a limit is refused and does
  // not fall back to the socket's 50.
  if (args.door == CommandDoor::ControlSocket) return read_limit_argument(args.payload);
  return required_argument(args, "limit", json::decode_integer<std::uint64_t>);
}

// The smaller value is picked in 64 bits, before the cast to size_t: 20 stays 20, 0 stays 0 and
// 5000 becomes 100.
Result<std::vector<DictationRecord>> list_dictations(const CommandContext& context, std::uint64_t limit) {
  // The scan returns at most 100 records whatever it is asked for.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kDictationScanMaxRecords));
  return scan_dictation_history(context.runtime->store, wanted);
}

Result<std::vector<VocabularyEntry>> get_vocabulary_body(const CommandContext& context) {
  return get_vocabulary(context.runtime->store);
}

// Answers with the list that save_vocabulary returns, not with the entries as the caller sent
// them, so a caller should show the reply and not its own copy.
Result<std::vector<VocabularyEntry>> save_vocabulary_body(const CommandContext& context,
                                                          std::vector<VocabularyEntry> entries) {
  return save_vocabulary(context.runtime->store, std::move(entries));
}

Result<std::vector<LearnedEntry>> get_learning_body(const CommandContext& context) {
  return get_learning(context.runtime->store);
}

// As with the vocabulary, the reply is the list save_learning hands back, and the entries are
// moved in because this body has no further use for them.
Result<std::vector<LearnedEntry>> save_learning_body(const CommandContext& context, std::vector<LearnedEntry> entries) {
  return save_learning(context.runtime->store, std::move(entries));
}

// The flag is passed on unjudged; whether an unconfirmed reset is refused is up to reset_learning.
Result<void> reset_learning_body(const CommandContext& context, bool confirmed) {
  return reset_learning(context.runtime->store, confirmed);
}

// Learned entries in the file's key order, `heard` and `scope` null when absent.
CommandOutput learned_list_output(const std::vector<LearnedEntry>& entries) {
  // A list that cannot be converted answers as an empty array, because an output writer returns a
  // CommandOutput and has no error to give back.
  Result<json::Record> list = learned_entries_to_json(entries);
  return RecordOutput{list ? std::move(*list) : json::Record::array()};
}

// The copy commands wait for the clipboard lock without holding a thread: they run as tasks,
// which always have the application.
asio::awaitable<Result<void>> copy_text_body(CommandContext context, bool original,
                                             std::optional<std::uint64_t> result_session_id) {
  // Not a coroutine itself: it returns the awaitable of copy_text, and `context` is gone by the
  // time that one is awaited. This works because copy_text takes its application and runtime by
  // value, so its frame owns them; reference parameters there would dangle. The other copy bodies
  // rely on the same rule.
  return copy_text(*context.app, context.runtime, original, result_session_id);
}

asio::awaitable<Result<void>> copy_smart_original_body(CommandContext context, std::uint64_t result_session_id) {
  // The session id is required here, while copy_text takes an optional one, and the two rows in
  // the table read their arguments to match.
  return copy_smart_original(*context.app, context.runtime, result_session_id);
}

asio::awaitable<Result<void>> copy_last_dictation_body(CommandContext context) {
  return copy_last_dictation(*context.app, context.runtime);
}

asio::awaitable<Result<void>> copy_history_body(CommandContext context, std::string id, bool original) {
  // The id is moved into a by-value parameter, so the string lives in the frame of copy_history
  // for as long as the copy waits for the clipboard lock.
  return copy_history(*context.app, context.runtime, std::move(id), original);
}

asio::awaitable<Result<void>> copy_history_pre_model_body(CommandContext context, std::string id) {
  return copy_history_pre_model(*context.app, context.runtime, std::move(id));
}

// The start number is read on the task, before the blocking step is queued, so that a stop or
// cancel claimed in between turns the start into nothing.
asio::awaitable<Result<AppState>> start_on_blocking_pool(CommandContext context, std::optional<pid_t> target,
                                                         DictationPurpose purpose) {
  shell::App app = *context.app;
  std::shared_ptr<Runtime> runtime = context.runtime;
  // Suppose 7 is read here and a stop claims a session before the queued step runs: the counter
  // has then moved past 7, and begin_dictation is handed a number that no longer fits. Reading the
  // counter inside the step instead would pick up the newer number and let the start go ahead.
  const std::uint64_t session_id = runtime->dictation.session_counter.load(std::memory_order_acquire);
  // Everything is captured by value, the runtime as a shared pointer, so the step owns what it
  // needs while it waits in the queue on another thread.
  auto start = [app, runtime, target, session_id, purpose] {
    // The target travels as a flag and a process id; without a target the flag is false and the 0
    // beside it is only a filler.
    return begin_dictation(runtime, app, target.has_value(), target.value_or(0), session_id, purpose);
  };
  // There are two layers of result: the outer one fails when the blocking step could not be run,
  // the inner one is the answer of begin_dictation. The outer error is turned into the command's
  // error, and the inner answer is passed on as it is, success or failure.
  Result<Result<AppState>> answer = co_await shell::run_blocking(app, std::move(start));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

asio::awaitable<Result<AppState>> start_dictation_body(CommandContext context) {
  // Read before the blocking step is queued, so the target is the application in front when the
  // command began, even if another one comes forward while the step waits.
  std::optional<pid_t> target = frontmost_other_app_pid();
  co_return co_await start_on_blocking_pool(std::move(context), target, DictationPurpose::Dictation);
}

asio::awaitable<Result<AppState>> test_microphone_body(CommandContext context) {
  // A microphone test has no target application, so begin_dictation gets false and 0. Otherwise it
  // takes the same path as a real start, and a stop or cancel claimed in between voids it too.
  co_return co_await start_on_blocking_pool(std::move(context), std::nullopt, DictationPurpose::MicrophoneTest);
}

Result<AppState> delete_dictation_body(const CommandContext& context, const std::string& id, bool confirmed) {
  // The flag goes through unchecked, as in the other confirmed commands here; delete_dictation
  // answers for an unconfirmed call.
  return delete_dictation(context.events, *context.runtime, id, confirmed);
}

// {deletedCount, snapshot} at both doors.
Result<json::Record> delete_all_dictations_body(const CommandContext& context, bool confirmed) {
  // The reply writer takes the whole result, error included, so a failed delete needs no branch
  // here. The finished record is what lets the row use the plain record_output.
  return write_delete_dictations_reply(delete_all_dictations(context.events, *context.runtime, confirmed));
}

Result<json::Record> save_dictation_correction_body(const CommandContext& context, const std::string& id,
                                                    const std::string& text, const std::optional<std::string>& scope) {
  // This calls the public form of the command, which has no step between the revision read and the
  // store lock.
  return write_learn_correction_reply(save_dictation_correction(context.events, *context.runtime, id, text, scope));
}

Result<std::vector<VocabularyEntry>> learn_correction_body(const CommandContext& context, const std::string& id,
                                                           const std::string& heard, const std::string& written) {
  // This one answers with vocabulary entries, not learned entries, which is why its row shares the
  // vocabulary writer. It gets only the data store, with no event sink to announce a change
  // through.
  return learn_correction(context.runtime->store, id, heard, written);
}

Result<void> open_path_body(const CommandContext& context, const std::string& kind) {
  return open_path(*context.runtime, kind);
}

// A stop names the dictation running now by a fresh claim, taken on the task before its blocking
// step is queued: every claim advances the session counter, so a start queued before it turns into
// nothing, and the stop then finds nothing to stop. The step runs on the blocking pool as the
// shortcut's does.
template <class Stop>
asio::awaitable<Result<AppState>> stop_on_blocking_pool(CommandContext context, Stop stop) {
  shell::App app = *context.app;
  // A failed claim ends the command here, before anything is queued.
  Result<SessionClaim> claim = claim_dictation_session_id(*context.runtime);
  if (!claim) co_return std::unexpected(claim.error());
  // The init capture unwraps the claim: on the right the name means the Result outside, while
  // inside the step it is the plain SessionClaim. The shared pointer keeps the runtime alive until
  // the step has run.
  auto run = [app, runtime = context.runtime, stop, claim = *claim]() -> Result<AppState> {
    return stop(*runtime, app, claim);
  };
  // Read in two layers as for a start: first whether the step ran at all, then what `stop`
  // answered.
  Result<Result<AppState>> answer = co_await shell::run_blocking(app, std::move(run));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

asio::awaitable<Result<AppState>> stop_dictation_body(CommandContext context) {
  co_return co_await stop_on_blocking_pool(std::move(context),
                                           [](Runtime& runtime, const shell::App& app, const SessionClaim& claim) {
                                             return end_dictation(runtime, app, claim);
                                           });
}

// Stopping the cleanup also takes a fresh claim, so it voids a start queued before it just as a
// full stop does. The application handle goes unused, but the lambda must accept it because the
// helper calls all its steps with the same three arguments.
asio::awaitable<Result<AppState>> stop_cleanup_body(CommandContext context) {
  co_return co_await stop_on_blocking_pool(std::move(context),
                                           [](Runtime& runtime, const shell::App&, const SessionClaim& claim) {
                                             return stop_dictation_cleanup(runtime, claim);
                                           });
}

// Differs from a stop only in the step it runs: the claim is taken the same way, and
// discard_current_dictation gets it in place of end_dictation.
asio::awaitable<Result<AppState>> cancel_dictation_body(CommandContext context) {
  co_return co_await stop_on_blocking_pool(std::move(context),
                                           [](Runtime& runtime, const shell::App& app, const SessionClaim& claim) {
                                             return discard_current_dictation(runtime, app, claim);
                                           });
}

// The screen tab's record button. What the click means is read on the task from the state it
// saw, with the start number before the claim, so that the claim of a stop also voids a start
// queued before it.
asio::awaitable<Result<AppState>> screen_tab_record_body(CommandContext context) {
  shell::App app = *context.app;
  std::shared_ptr<Runtime> runtime = context.runtime;
  Result<AppState> seen = build_app_snapshot(snapshot_sources(*runtime));
  if (!seen) co_return std::unexpected(seen.error());
  // The state is kept from this one snapshot and used both for the claim below and for the queued
  // step, so the two cannot disagree about what the click meant.
  const DictationState state = seen->state;
  // With the counter at 7, a click that stops carries 7 as its start number and a claim that has
  // moved the counter on. Read after the claim, the number would already include it.
  const std::uint64_t session_id = runtime->dictation.session_counter.load(std::memory_order_acquire);
  std::optional<SessionClaim> claim;
  // Only a click seen while loading or listening takes a claim. In the other states `claim` stays
  // empty and the counter is left alone, so such a click voids no queued start.
  if (state == DictationState::Loading || state == DictationState::Listening) {
    Result<SessionClaim> taken = claim_dictation_session_id(*runtime);
    if (!taken) co_return std::unexpected(taken.error());
    claim = *taken;
  }
  // Both window facts are read now, on the task, and not when the step runs. A missing last
  // application is passed as 0, and the choice may come back empty.
  const std::optional<pid_t> target =
      choose_screen_tab_target(main_window_focused(app), last_frontmost_other_app().value_or(0));
  // The step is told which state was seen, so a dictation that ends while the step is queued does
  // not silently change what the click asked for.
  auto toggle = [app, runtime, state, claim, target, session_id] {
    return toggle_dictation_from_screen_tab(runtime, app, state, claim, target, session_id);
  };
  Result<Result<AppState>> answer = co_await shell::run_blocking(app, std::move(toggle));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

Result<std::uint64_t> count_dictations_body(const CommandContext& context) {
  return count_dictations(context.runtime->store);
}

// The number itself is the whole reply, with no field name around it.
CommandOutput count_output(std::uint64_t count) { return record_output(json::Record(count)); }

}  // namespace

// Each row ties a command name to where it runs, how its arguments are read, its body, its output
// writer and its number at each door. Rows on RunsOn::Task have bodies that return an awaitable;
// the others return a plain Result. No front_end number and no socket number is used twice here,
// and the rows are not sorted by either, so look through the whole list before adding one.
std::vector<CommandRow> dictation_command_rows() {
  // Shared by the three rows that answer with the vocabulary, so get_vocabulary, save_vocabulary
  // and learn_correction write it in the same form.
  const auto vocabulary_output = list_output(vocabulary_entry_to_json);
  // Arguments reach the body in the order they are listed, so that order must follow the body's
  // parameters. The compiler does not catch a swap of equal types: learn_correction takes three
  // strings, and exchanging "heard" and "written" would still build but learn the correction
  // backwards.
  return {
      command_row<RunsOn::CallingThread>("list_dictations", TakesRuntime::Yes, arguments(read_limit), list_dictations,
                                         list_output(serialize_dictation_record),
                                         {.front_end = 72, .socket = 20, .socket_args = "limit"}),
      command_row<RunsOn::CallingThread>("count_dictations", TakesRuntime::Yes, no_arguments(), count_dictations_body,
                                         count_output, {.front_end = 73, .socket = 21}),
      command_row<RunsOn::BlockingPool>("delete_dictation", TakesRuntime::Yes, arguments(text("id"), flag("confirmed")),
                                        delete_dictation_body, snapshot_output,
                                        {.front_end = 74, .socket = 22, .socket_args = "id, confirmed"}),
      command_row<RunsOn::BlockingPool>("delete_all_dictations", TakesRuntime::Yes, arguments(flag("confirmed")),
                                        delete_all_dictations_body, record_output,
                                        {.front_end = 75, .socket = 23, .socket_args = "confirmed"}),
      command_row<RunsOn::BlockingPool>("save_dictation_correction", TakesRuntime::Yes,
                                        arguments(text("id"), text("text"), optional_text("scope")),
                                        save_dictation_correction_body, record_output,
                                        {.front_end = 76, .socket = 24, .socket_args = "id, text, scope?"}),
      command_row<RunsOn::BlockingPool>("learn_correction", TakesRuntime::Yes,
                                        arguments(text("id"), text("heard"), text("written")), learn_correction_body,
                                        vocabulary_output,
                                        {.front_end = 82, .socket = 32, .socket_args = "id, heard, written"}),
      command_row<RunsOn::CallingThread>("open_path", TakesRuntime::Yes, arguments(text("kind")), open_path_body,
                                         no_result, {.front_end = 56, .socket = 8, .socket_args = "kind"}),
      command_row<RunsOn::CallingThread>("get_vocabulary", TakesRuntime::Yes, no_arguments(), get_vocabulary_body,
                                         vocabulary_output, {.front_end = 77, .socket = 27}),
      command_row<RunsOn::CallingThread>(
          "save_vocabulary", TakesRuntime::Yes, arguments(required("entries", json::array_of(decode_vocabulary_entry))),
          save_vocabulary_body, vocabulary_output, {.front_end = 78, .socket = 28, .socket_args = "entries"}),
      command_row<RunsOn::CallingThread>("get_learning", TakesRuntime::Yes, no_arguments(), get_learning_body,
                                         learned_list_output, {.front_end = 79, .socket = 29}),
      command_row<RunsOn::CallingThread>(
          "save_learning", TakesRuntime::Yes, arguments(required("entries", json::array_of(decode_learned_entry))),
          save_learning_body, learned_list_output, {.front_end = 80, .socket = 30, .socket_args = "entries"}),
      command_row<RunsOn::CallingThread>("reset_learning", TakesRuntime::Yes, arguments(flag("confirmed")),
                                         reset_learning_body, no_result,
                                         {.front_end = 81, .socket = 31, .socket_args = "confirmed"}),
      command_row<RunsOn::Task>(
          "copy_text", TakesRuntime::Yes, arguments(flag("original"), optional_unsigned_integer("resultSessionId")),
          copy_text_body, no_result, {.front_end = 68, .socket = 18, .socket_args = "original, resultSessionId?"}),
      command_row<RunsOn::Task>("copy_smart_original", TakesRuntime::Yes,
                                arguments(unsigned_integer("resultSessionId")), copy_smart_original_body, no_result,
                                {.front_end = 69, .socket = 19, .socket_args = "resultSessionId"}),
      command_row<RunsOn::Task>("copy_last_dictation", TakesRuntime::Yes, no_arguments(), copy_last_dictation_body,
                                no_result, {.front_end = 67, .socket = 17}),
      command_row<RunsOn::Task>("copy_history", TakesRuntime::Yes, arguments(text("id"), flag("original")),
                                copy_history_body, no_result,
                                {.front_end = 70, .socket = 25, .socket_args = "id, original"}),
      command_row<RunsOn::Task>("copy_history_pre_model", TakesRuntime::Yes, arguments(text("id")),
                                copy_history_pre_model_body, no_result,
                                {.front_end = 71, .socket = 26, .socket_args = "id"}),
      command_row<RunsOn::Task>("start_dictation", TakesRuntime::Yes, no_arguments(), start_dictation_body,
                                snapshot_output, {.front_end = 59, .socket = 9}),
      command_row<RunsOn::Task>("stop_dictation", TakesRuntime::Yes, no_arguments(), stop_dictation_body,
                                snapshot_output, {.front_end = 60, .socket = 10}),
      command_row<RunsOn::Task>("cancel_dictation", TakesRuntime::Yes, no_arguments(), cancel_dictation_body,
                                snapshot_output, {.front_end = 61, .socket = 11}),
      command_row<RunsOn::Task>("screen_tab_record", TakesRuntime::Yes, no_arguments(), screen_tab_record_body,
                                snapshot_output, {.front_end = 64, .socket = 15}),
      command_row<RunsOn::Task>("stop_cleanup", TakesRuntime::Yes, no_arguments(), stop_cleanup_body, snapshot_output,
                                {.front_end = 62, .socket = 12}),
      command_row<RunsOn::Task>("test_microphone", TakesRuntime::Yes, no_arguments(), test_microphone_body,
                                snapshot_output, {.front_end = 63, .socket = 13}),
  };
}

}  // namespace murmlet
