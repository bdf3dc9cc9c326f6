#pragma once
// Compact JSON written straight into a text buffer, for the few records that are written often
// and can be large (the app-state snapshot carries whole dictation texts and goes out several
// times a second). Building a json::Record first and dumping it costs several times more.
//
// The output is byte for byte what write_compact gives for the same values: the same string
// escapes (\" \\ \b \f \n \r \t, other controls as \u00xx), the same number forms, and null for
// a number that is not finite.

#include <cstdint>
#include <string>
#include <string_view>

namespace murmlet::json {

// Appends `text` as a JSON string. False, with `out` holding a partial string, when `text` is not
// valid UTF-8.
[[nodiscard]] bool append_string(std::string& out, std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_bool(std::string& out, bool value);

// The shortest decimal form that reads back as the same 32-bit value (0.1 as 0.1), in the number
// notation of write_compact; null when not finite.
void append_float32(std::string& out, float value);

}  // namespace murmlet::json
