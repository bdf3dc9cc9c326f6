#pragma once
// The one JSON layer of the program, on nlohmann-json.
//
// Generic values (`json::Value`) keep their object members sorted by key; typed records are
// written through `json::Record`, which keeps the members in the order the writer added them
// (the record's declared order). Reading refuses trailing data, nesting deeper than 128 levels
// and, where the caller asks, repeated keys; every failure carries the line and column where
// parsing stopped.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace murmlet::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;
using Pointer = nlohmann::json::json_pointer;

inline constexpr std::size_t kMaxDepth = 128;

// The text as a JSON string, or null when there is none.
inline Record text_or_null(const std::optional<std::string>& text) { return text ? Record(*text) : Record(nullptr); }

enum class DuplicateKeys {
  KeepLast,  // generic values: a repeated key replaces the earlier member
  Refuse,    // typed records: a repeated key is a parse failure
};

// Where parsing stopped: line and column count from 1; the column counts bytes.
struct ParseFailure {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string reason;  // for logs and tests; never shown to users as it stands
};

// Parses exactly one JSON document; only white space may follow it. A leading UTF-8 byte
// order mark is skipped, as nlohmann does; positions still count its bytes.
std::expected<Value, ParseFailure> parse_document(std::string_view text, DuplicateKeys duplicates);

// Line and column of the first character of the value at `pointer` inside `text`, a document
// that parse_document accepted. Used to place an error found after parsing (a wrong type).
std::optional<ParseFailure> locate_value(std::string_view text, const Pointer& pointer);

// The place of the value at `pointer`, or else of its nearest ancestor in `text`: a missing
// member is reported at the object that lacks it. Line 1, column 1 when nothing is found.
ParseFailure locate_nearest_value(std::string_view text, Pointer pointer);

// Pretty form: two spaces per level, every member and element on its own line, ": " between
// key and value, "[]" and "{}" for empty containers, no final newline; non-finite numbers are
// written as null. Nothing when a string is not valid UTF-8.
std::optional<std::string> write_pretty(const Value& value);
std::optional<std::string> write_pretty(const Record& value);
std::optional<std::string> write_compact(const Value& value);
std::optional<std::string> write_compact(const Record& value);

// A 32-bit float as the double nearest its shortest decimal form, so that the writers above put
// 0.1f as 0.1 rather than 0.10000000149011612. Their double digits are the float's own for all
// but a few values in a thousand, which get a longer form that still reads back as the same
// float; json_append's write_float32 writes the shortest digits always.
double float32_number(float value);

}  // namespace murmlet::json
