#pragma once
// What the tool prints on standard output: results as indented JSON, and fixed texts.

#include <string_view>

#include "bin/murmlet_cli/cli_error.h"
#include "json/json.h"

namespace murmlet::cli {

// Two spaces per level, object members in ascending byte order of their keys, numbers in their
// own form (integers as integers, other numbers in the shortest text that reads back to the
// same double), then one newline.
CliResult<void> print_json(const json::Value& value);

// The same layout for a record the tool builds itself, whose members keep their declared order.
CliResult<void> print_json(const json::Record& value);

// The member `key` of `value`, or null when `value` is no object or has no such member.
json::Value member_or_null(const json::Value& value, std::string_view key);

// Writes `text` as it is, with nothing added.
void write_standard_output(std::string_view text);

}  // namespace murmlet::cli
