#pragma once
// Compact JSON written straight into memory, for the few records that are written often and can
// be large (the app-state snapshot carries whole dictation texts and goes out several times a
// second). Building a json::Record first and dumping it costs several times more.
//
// The output is byte for byte what write_compact gives for the same values: the same string
// escapes (\" \\ \b \f \n \r \t, other controls as \u00xx), the same number forms, and null for
// a number that is not finite. One difference: a 32-bit float is always written with its
// shortest digits, where write_compact of float32_number adds digits for a few values in a
// thousand (1.1817372e-06 is written 1.1817371999999999e-06 there).
//
//   bool valid = json::append_with(out, estimated_bytes, [&](json::SpanWriter& w) {
//     json::write_raw(w, "{\"id\":");
//     json::write_string(w, record.id);
//     json::write_raw(w, "}");
//   });

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace murmlet::json {

// A window of memory being filled. Once something does not fit, the writer stops (nothing more is
// written) and `overflowed` tells append_with to run the writing again with more room.
struct SpanWriter {
  char* at = nullptr;
  char* limit = nullptr;
  bool overflowed = false;
  bool invalid_text = false;  // a string was not valid UTF-8
};

inline void mark_overflow(SpanWriter& w) {
  w.overflowed = true;
  w.limit = w.at;
}

inline void write_raw(SpanWriter& w, std::string_view bytes) {
  if (static_cast<std::size_t>(w.limit - w.at) < bytes.size()) return mark_overflow(w);
  std::memcpy(w.at, bytes.data(), bytes.size());
  w.at += bytes.size();
}

inline void write_bool(SpanWriter& w, bool value) { write_raw(w, value ? std::string_view("true") : "false"); }
inline void write_null(SpanWriter& w) { write_raw(w, "null"); }

// `text` as a JSON string; marks invalid_text (writing on) when it is not valid UTF-8.
void write_string(SpanWriter& w, std::string_view text);
void write_unsigned(SpanWriter& w, std::uint64_t value);
// The shortest decimal form that reads back as the same 32-bit value (0.1 as 0.1), in the
// number notation of write_compact (1.0, 0.0001, 1e-05, 1e+16); null when not finite.
void write_float32(SpanWriter& w, float value);

// Appends what `write` writes to `out`, first into `estimate` bytes of room, again with twice
// the room while it does not fit. False when a string was not valid UTF-8 (`out` then holds
// partial output).
template <class Write>
bool append_with(std::string& out, std::size_t estimate, Write&& write) {
  std::size_t start = out.size();
  std::size_t room = estimate < 64 ? 64 : estimate;
  for (;;) {
    SpanWriter w;
    out.resize_and_overwrite(start + room, [&](char* data, std::size_t size) {
      w.at = data + start;
      w.limit = data + size;
      write(w);
      return w.overflowed ? start : static_cast<std::size_t>(w.at - data);
    });
    if (!w.overflowed) return !w.invalid_text;
    room *= 2;
  }
}

// Appends one JSON string to `out`; false when `text` is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

}  // namespace murmlet::json
