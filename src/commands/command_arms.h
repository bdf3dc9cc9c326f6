#pragma once
// The pieces of the front end's door: the page-facing texts of an argument that cannot be read,
// taking the managed Runtime, and the ways an arm answers (on
// the delivering thread, from a task whose work runs on the blocking pool, or from a task).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

namespace ipc {

// "invalid args `{key}` for command `{command}`: {inner}".
Error invalid_args(std::string_view key, std::string_view command, std::string_view inner);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);
// The JSON reader's message: the reason alone for the value itself, with the pointer inside a
// record.
std::string decode_error_text(const json::DecodeError& error);

// The managed Runtime; before set-up has registered it, the shell's not-managed text naming the
// key and the command.
Result<std::shared_ptr<Runtime>> managed_runtime(const shell::App& app, const shell::CommandCall& call,
                                                 std::string_view key = "state");

// The answer of a command that gives nothing.
inline constexpr std::string_view kNullResult = "null";

// The body of a command: decodes its arguments, runs its command function, writes the result.
using CommandBody = std::function<Result<std::string>(const shell::App&, const shell::CommandCall&)>;

// Synchronous arm: runs `body` on the delivering thread and answers before returning.
void answer_now(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                const CommandBody& body);

// Asynchronous arm whose work runs on the blocking pool: takes the call into a new task on the
// async runtime and returns at once; the task runs `body` on the pool and answers.
void answer_from_pool(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply, CommandBody body);

// The body of a command whose work is itself asynchronous (it awaits a lock or a timer, or hands
// only part of its work to the pool): a coroutine given its own copies of the app and the call.
using TaskCommandBody = std::function<asio::awaitable<Result<std::string>>(shell::App, shell::CommandCall)>;

// Asynchronous arm without the pool: takes the call into a new task on the async runtime and
// returns at once; the task awaits `body` and answers.
void answer_from_task(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                      TaskCommandBody body);

}  // namespace ipc
}  // namespace murmlet
