/*
 * Builds the error texts for unusable arguments and an unregistered runtime, and carries a command
 * body's result to its reply by one of three routes. Each route moves the reply out of the
 * caller's reference, so one path alone answers. The two task routes give a coroutine its own
 * copies of the app and call, then return before the body has finished.
 */
#include "commands/command_arms.h"

#include <asio/awaitable.hpp>
#include <utility>

#include "app/runtime.h"
#include "shell/async_runtime.h"

namespace murmlet::ipc {

Error invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner)};
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string decode_error_text(const json::DecodeError& error) {
  if (error.at.empty()) return error.reason;
  return json::describe(error);
}

Result<std::shared_ptr<Runtime>> managed_runtime(const shell::App& app, const shell::CommandCall& call,
                                                 std::string_view key) {
  std::shared_ptr<Runtime> runtime = shell::managed<Runtime>(app);
  if (!runtime) {
    return fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        call.command));
  }
  return runtime;
}

void answer_now(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                const CommandBody& body) {
  shell::CallReply answer = std::move(reply);
  answer(body(app, call));
}

namespace {

// Parameters are taken by value so that the coroutine frame owns them; references could dangle
// once answer_from_pool has returned.
asio::awaitable<void> pool_task(shell::App app, shell::CommandCall call, shell::CallReply reply, CommandBody body) {
  // Built in a named variable: see run_blocking.
  auto job = [app, call = std::move(call), body = std::move(body)] { return body(app, call); };
  // Two results are nested here: the outer one fails when the pool could not deliver the job's
  // result, the inner one is the command's own outcome.
  Result<Result<std::string>> outcome = co_await shell::run_blocking(app, std::move(job));
  if (!outcome) {
    reply(std::unexpected(outcome.error()));
  } else {
    reply(std::move(*outcome));
  }
}

asio::awaitable<void> plain_task(shell::App app, shell::CommandCall call, shell::CallReply reply,
                                 TaskCommandBody body) {
  // The frame keeps `body` alive until the awaited coroutine ends, which a coroutine lambda needs
  // because it reads its captures through the closure.
  reply(co_await body(std::move(app), std::move(call)));
}

}  // namespace

void answer_from_task(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                      TaskCommandBody body) {
  shell::spawn_task(app, plain_task(app, call, std::move(reply), std::move(body)));
}

void answer_from_pool(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                      CommandBody body) {
  shell::spawn_task(app, pool_task(app, call, std::move(reply), std::move(body)));
}

}  // namespace murmlet::ipc
