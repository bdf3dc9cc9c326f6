/*
 * Carries out the `dictation` words: each known one sends a single application command and prints
 * JSON from the reply. Start, stop and cancel print a short view of the reply, while history and
 * copy-last print it whole. A failed call is handed back before anything is printed.
 */
#include "bin/murmlet_cli/dictation.h"

#include <string_view>

#include "bin/murmlet_cli/launch.h"
#include "bin/murmlet_cli/meetings.h"
#include "bin/murmlet_cli/output.h"
#include "bin/murmlet_cli/socket_client.h"

namespace murmlet::cli {

namespace {

Detach dictation_detach(const CliOptions& options) { return options.detach ? Detach::Yes : Detach::No; }

// `call_application` with {} and the run's --detach switch; prints the dictation view.
CliResult<void> call_and_print_dictation(const CliOptions& options, std::string_view command) {
  auto result = call_application(options, command, json::Value::object(), dictation_detach(options));
  if (!result) return std::unexpected(std::move(result.error()));
  // Narrows the reply to three members, so whatever else it holds stays out of the output.
  return print_json(json::Value{{"state", member_or_null(*result, "state")},
                                {"error", member_or_null(*result, "error")},
                                {"outputText", member_or_null(*result, "outputText")}});
}

CliResult<void> call_and_print_result(const CliOptions& options, std::string_view command, const json::Value& args) {
  auto result = call_application(options, command, args, dictation_detach(options));
  if (!result) return std::unexpected(std::move(result.error()));
  return print_json(*result);
}

// Without --limit the default applies. The text is checked before the call, so a bad number is a
// usage error and sends nothing.
CliResult<void> list_dictation_history(const CliOptions& options) {
  std::uint64_t limit = kDefaultHistoryLimit;
  if (auto text = option_value(options, "limit")) {
    auto parsed = whole_number_argument(*text);
    if (!parsed) return usage_error("--limit must be a number.");
    limit = *parsed;
  }
  return call_and_print_result(options, "list_dictations", {{"limit", limit}});
}

}  // namespace

// The words come without the leading `dictation`, which the caller removed. Exactly one must be
// left: none, an unknown one or an extra one, as in `start now`, falls through to the usage error.
CliResult<void> run_dictation_command(const CliOptions& options, std::span<const std::string> words) {
  if (words.size() == 1) {
    const std::string& word = words.front();
    if (word == "start") return call_and_print_dictation(options, "start_dictation");
    if (word == "stop") return call_and_print_dictation(options, "stop_dictation");
    if (word == "cancel") return call_and_print_dictation(options, "cancel_dictation");
    if (word == "history") return list_dictation_history(options);
    if (word == "copy-last") return call_and_print_result(options, "copy_last_dictation", json::Value::object());
  }
  return usage_error("Use `dictation start|stop|cancel|history|copy-last`.");
}

}  // namespace murmlet::cli
