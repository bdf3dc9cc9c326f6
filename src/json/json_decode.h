#pragma once
// Typed records from JSON values. A record is a plain struct with defaults in its declaration;
// its module writes a free function that reads each member explicitly:
//
//   std::expected<Settings, json::DecodeError> decode_settings(const json::Value& value) {
//     Settings settings;
//     json::ObjectReader reader(value);
//     reader.required("schemaVersion", settings.schema_version);
//     reader.optional("hotkey", settings.hotkey);
//     reader.optional("language", settings.language, json::Null::Allowed);
//     reader.optional("mode", settings.mode, kModeNames);
//     reader.optional("window", settings.window, decode_window);
//     reader.optional("vocabulary", settings.vocabulary, json::array_of(decode_term));
//     if (auto error = reader.finish()) return std::unexpected(*error);
//     return settings;
//   }
//
// Every failure is a value naming the JSON pointer of the offending value (or of the missing
// member), relative to the value being decoded; nested decoders' pointers are prefixed with
// the member's. Nothing here throws.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.h"

namespace murmlet::json {

struct DecodeError {
  Pointer at;          // the offending value or the missing member
  std::string reason;  // for logs: "expected a string, found 5"
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// "/settings/hotkey: expected a string, found 5"; the top level is written "(root)".
std::string describe(const DecodeError& error);

// One row of the table that maps an enum to its JSON text and back. Tables live in static
// storage (`constexpr std::array`): readers keep a view of them.
template <class E>
struct EnumName {
  std::string_view text;
  E value;
};

template <class E>
using EnumNames = std::span<const EnumName<E>>;

namespace decode_detail {
DecodeError type_error(const Value& found, std::string_view expected);
DecodeError integer_error(const Value& found, std::int64_t min, std::uint64_t max);
DecodeError enum_error(const Value& found, std::span<const std::string_view> texts);
bool is_whole_number_within(double value, int value_bits, bool is_signed);
DecodeError single_key_map_error(const Value& found);
DecodeError string_or_map_error(const Value& found);
}  // namespace decode_detail

// Decoders of one value; their failures point at the value itself (an empty pointer).
Decoded<bool> decode_bool(const Value& value);
Decoded<double> decode_double(const Value& value);
// Refuses a number beyond the range of a 32-bit float; a closer value is rounded to it.
Decoded<float> decode_float(const Value& value);
Decoded<std::string> decode_string(const Value& value);
Decoded<std::vector<std::string>> decode_strings(const Value& value);
// A path written as its text.
Decoded<std::filesystem::path> decode_path(const Value& value);

// Any integer type. Refuses fractions and values outside the type's range; a number written
// with a fraction or exponent that is a whole number in range (3.0, 1e3) is accepted.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Decoded<T> decode_integer(const Value& value) {
  if (const auto* whole = value.get_ptr<const Value::number_unsigned_t*>()) {
    if (std::in_range<T>(*whole)) return static_cast<T>(*whole);
  } else if (const auto* whole = value.get_ptr<const Value::number_integer_t*>()) {
    if (std::in_range<T>(*whole)) return static_cast<T>(*whole);
  } else if (const auto* number = value.get_ptr<const Value::number_float_t*>()) {
    if (decode_detail::is_whole_number_within(*number, std::numeric_limits<T>::digits, std::is_signed_v<T>)) {
      return static_cast<T>(*number);
    }
  }
  return std::unexpected(
      decode_detail::integer_error(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The table's value for `text` (compared exactly); nothing when the table lacks it.
template <class E>
std::optional<E> enum_named(std::string_view text, std::type_identity_t<EnumNames<E>> names) {
  for (const EnumName<E>& name : names) {
    if (name.text == text) return name.value;
  }
  return std::nullopt;
}

// A string that is one of the table's texts (compared exactly).
template <class E>
Decoded<E> decode_enum(const Value& value, std::type_identity_t<EnumNames<E>> names) {
  if (const auto* text = value.get_ptr<const Value::string_t*>()) {
    if (std::optional<E> named = enum_named<E>(*text, names)) return *named;
  }
  std::vector<std::string_view> texts;
  for (const EnumName<E>& name : names) texts.push_back(name.text);
  return std::unexpected(decode_detail::enum_error(value, texts));
}

// The table's text for `value`, for writers; empty when the table lacks it.
template <class E>
std::string_view enum_text(E value, std::type_identity_t<EnumNames<E>> names) {
  for (const EnumName<E>& name : names) {
    if (name.value == value) return name.text;
  }
  return {};
}

// An array whose elements `decode` reads; a failure points at the element (/3/...).
template <class Decode>
auto decode_array(const Value& value, Decode&& decode)
    -> Decoded<std::vector<typename std::invoke_result_t<Decode&, const Value&>::value_type>> {
  using Element = typename std::invoke_result_t<Decode&, const Value&>::value_type;
  if (!value.is_array()) return std::unexpected(decode_detail::type_error(value, "an array"));
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    auto element = std::invoke(decode, value[index]);
    if (!element)
      return std::unexpected(DecodeError{Pointer() / index / element.error().at, std::move(element.error().reason)});
    elements.push_back(std::move(*element));
  }
  return elements;
}

// A decoder of arrays of what `decode` reads, for ObjectReader members.
template <class Decode>
auto array_of(Decode decode) {
  return [decode = std::move(decode)](const Value& value) { return decode_array(value, decode); };
}

// What a member that is present and null does. A refused null is a wrong type.
enum class Null {
  Refused,
  Allowed,  // a std::optional field becomes empty; any other field keeps its default
};

enum class UnknownMembers {
  Skip,    // members the decoder did not ask for are ignored
  Refuse,  // the first of them (in key order) is a failure
};

namespace decode_detail {
template <class Field>
struct FieldValue {
  using type = Field;
};
template <class T>
struct FieldValue<std::optional<T>> {
  using type = T;
};
template <class Field>
using field_value_t = typename FieldValue<Field>::type;

template <class Field>
inline constexpr bool is_optional_v = !std::is_same_v<Field, field_value_t<Field>>;

template <class T>
Decoded<T> decode_as(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(value);
  } else if constexpr (std::integral<T>) {
    return decode_integer<T>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_double(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return decode_float(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return decode_strings(value);
  } else {
    static_assert(!sizeof(T), "Pass an enum table or a decode function for this field type.");
  }
}
}  // namespace decode_detail

// Reads the members of one object into a record's fields. A required member that is missing,
// or a member of the wrong type, records a failure; the first failure is the one reported and
// later reads leave their fields alone. An optional member that is missing keeps the default.
// The reader refers to `value`, which must outlive it.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& value);
  ObjectReader(Value&&) = delete;

  // Fields of type bool, any integer, double, float, std::string, std::vector<std::string>,
  // or std::optional of one of them.
  template <class Field>
  void required(std::string_view key, Field& field, Null null = Null::Refused) {
    read(key, field, decode_detail::decode_as<decode_detail::field_value_t<Field>>, Presence::Required, null);
  }
  template <class Field>
  void optional(std::string_view key, Field& field, Null null = Null::Refused) {
    read(key, field, decode_detail::decode_as<decode_detail::field_value_t<Field>>, Presence::Optional, null);
  }

  // Enum fields (or std::optional of one) through their table of texts.
  template <class Field>
  requires std::is_enum_v<decode_detail::field_value_t<Field>>
  void required(std::string_view key, Field& field, EnumNames<decode_detail::field_value_t<Field>> names,
                Null null = Null::Refused) {
    read(key, field, enum_decoder(names), Presence::Required, null);
  }
  template <class Field>
  requires std::is_enum_v<decode_detail::field_value_t<Field>>
  void optional(std::string_view key, Field& field, EnumNames<decode_detail::field_value_t<Field>> names,
                Null null = Null::Refused) {
    read(key, field, enum_decoder(names), Presence::Optional, null);
  }

  // Any field through a decode function returning Decoded<value type>: nested records
  // (decode_window), arrays of them (array_of(decode_term)).
  template <class Field, class Decode>
  requires std::invocable<Decode&, const Value&>
  void required(std::string_view key, Field& field, Decode decode, Null null = Null::Refused) {
    read(key, field, decode, Presence::Required, null);
  }
  template <class Field, class Decode>
  requires std::invocable<Decode&, const Value&>
  void optional(std::string_view key, Field& field, Decode decode, Null null = Null::Refused) {
    read(key, field, decode, Presence::Optional, null);
  }

  // The first failure, if any.
  std::optional<DecodeError> finish(UnknownMembers unknown = UnknownMembers::Skip) const;

 private:
  enum class Presence { Required, Optional };
  enum class Member { Skip, Null, Decode };

  // What to do with member `key`, noting that the decoder asked for it.
  Member take(std::string_view key, Presence presence, Null null, const Value*& member);
  void fail_member(std::string_view key, DecodeError error);

  template <class E>
  static auto enum_decoder(EnumNames<E> names) {
    return [names](const Value& value) { return decode_enum<E>(value, names); };
  }

  template <class Field, class Decode>
  void read(std::string_view key, Field& field, Decode&& decode, Presence presence, Null null) {
    const Value* member = nullptr;
    switch (take(key, presence, null, member)) {
      case Member::Skip: return;
      case Member::Null:
        if constexpr (decode_detail::is_optional_v<Field>) field.reset();
        return;
      case Member::Decode: break;
    }
    auto decoded = std::invoke(decode, *member);
    static_assert(std::is_same_v<decltype(decoded), Decoded<decode_detail::field_value_t<Field>>>,
                  "The decode function must return Decoded<the field's value type>.");
    if (!decoded) return fail_member(key, std::move(decoded.error()));
    field = std::move(*decoded);
  }

  const Value* object_ = nullptr;
  std::vector<std::string> keys_read_;
  std::optional<DecodeError> failure_;
};

// A word of `names` given as a string, or as {"word": null}. An unknown word is the reader's
// unknown-variant error; an object with other than one entry, or whose value is not null, is an
// invalid value; anything else an invalid type.
template <class E>
Decoded<E> decode_word_variant(const Value& value, std::type_identity_t<EnumNames<E>> names) {
  if (value.is_string()) return decode_enum<E>(value, names);
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(decode_detail::single_key_map_error(value));
    auto entry = value.begin();
    if (!entry.value().is_null()) return std::unexpected(decode_detail::single_key_map_error(value));
    auto word = decode_enum<E>(Value(entry.key()), names);
    if (!word) return std::unexpected(DecodeError{Pointer() / entry.key(), std::move(word.error().reason)});
    return word;
  }
  return std::unexpected(decode_detail::string_or_map_error(value));
}

// The tag member `key` of a variant object, read alone before the variant's own members; the
// object's other members are left for the variant's own reader.
template <class Kind>
Decoded<Kind> decode_variant_tag(const Value& value, std::string_view key,
                                 std::type_identity_t<EnumNames<Kind>> names) {
  Kind kind{};
  ObjectReader reader(value);
  reader.required(key, kind, names);
  if (auto error = reader.finish()) return std::unexpected(std::move(*error));
  return kind;
}

}  // namespace murmlet::json
