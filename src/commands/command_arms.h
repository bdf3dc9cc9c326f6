#pragma once
// The pieces every front-end command is made of: reading its keyed arguments out of the call's
// payload with the page-facing error texts, taking the managed Runtime, writing results as
// compact JSON, and the two ways an arm answers (on the delivering thread, or from a task whose
// work runs on the blocking pool).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "json/json.h"
#include "json/json_decode.h"
#include "base/result.h"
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

// The payload member under `key`; null when absent or when the payload is not an object.
const json::Value* payload_member(const shell::CommandCall& call, std::string_view key);

// A required argument read by `decode`; absent or null is the missing-key error.
template <class Decode>
auto required_arg(const shell::CommandCall& call, std::string_view key, Decode decode)
    -> Result<typename std::invoke_result_t<Decode&, const json::Value&>::value_type> {
  const json::Value* member = payload_member(call, key);
  if (member == nullptr || member->is_null()) {
    return std::unexpected(invalid_args(key, call.command, missing_key_text(call.command, key)));
  }
  auto value = decode(*member);
  if (!value) return std::unexpected(invalid_args(key, call.command, decode_error_text(value.error())));
  return std::move(*value);
}

// An optional argument: absent or null is none.
template <class Decode>
auto optional_arg(const shell::CommandCall& call, std::string_view key, Decode decode)
    -> Result<std::optional<typename std::invoke_result_t<Decode&, const json::Value&>::value_type>> {
  const json::Value* member = payload_member(call, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto value = decode(*member);
  if (!value) return std::unexpected(invalid_args(key, call.command, decode_error_text(value.error())));
  return std::optional(std::move(*value));
}

inline json::Decoded<std::string> text(const json::Value& value) { return json::decode_string(value); }
inline json::Decoded<bool> boolean(const json::Value& value) { return json::decode_bool(value); }
inline json::Decoded<std::uint64_t> unsigned_integer(const json::Value& value) {
  return json::decode_integer<std::uint64_t>(value);
}
inline json::Decoded<std::vector<std::string>> texts(const json::Value& value) { return json::decode_strings(value); }

// The managed Runtime; before set-up has registered it, the shell's not-managed text naming the
// key and the command.
Result<std::shared_ptr<Runtime>> managed_runtime(const shell::App& app, const shell::CommandCall& call,
                                                 std::string_view key = "state");

// Compact JSON text of a result; "null" is the answer of a command that gives nothing.
Result<std::string> compact(const json::Record& value);
inline constexpr std::string_view kNullResult = "null";
Result<std::string> null_result(Result<void> outcome);

// The body of a command: decodes its arguments, runs its command function, writes the result.
using CommandBody = std::function<Result<std::string>(const shell::App&, const shell::CommandCall&)>;

// Synchronous arm: runs `body` on the delivering thread and answers before returning.
void answer_now(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                const CommandBody& body);

// Asynchronous arm whose work runs on the blocking pool: takes the call into a new task on the
// async runtime and returns at once; the task runs `body` on the pool and answers.
void answer_from_pool(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                      CommandBody body);

// The body of a command whose work is itself asynchronous (it awaits a lock or a timer, or hands
// only part of its work to the pool): a coroutine given its own copies of the app and the call.
using TaskCommandBody = std::function<asio::awaitable<Result<std::string>>(shell::App, shell::CommandCall)>;

// Asynchronous arm without the pool: takes the call into a new task on the async runtime and
// returns at once; the task awaits `body` and answers.
void answer_from_task(const shell::App& app, const shell::CommandCall& call, shell::CallReply& reply,
                      TaskCommandBody body);

}  // namespace ipc
}  // namespace murmlet
