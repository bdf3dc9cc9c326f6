/*
 * Turns parsed JSON values into plain C++ values, or into a DecodeError that pairs a JSON pointer
 * with a reason. The single-value decoders report with an empty pointer, and ObjectReader puts the
 * member's key in front as the failure travels outward. For each member the header's templates
 * call take, run the decoder if told to, and hand its error to fail_member. The first failure
 * stays in the reader and turns later reads into skips, so the caller learns of it from finish,
 * called after the last read.
 */
#include "json/json_decode.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace murmlet::json {
namespace decode_detail {
namespace {

// What was found instead, for logs. Strings are not repeated: they may be the user's text.
std::string describe_found(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return found.dump();
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return "no JSON value";
}

}  // namespace

DecodeError type_error(const Value& found, std::string_view expected) {
  return DecodeError{Pointer(), fmt::format("expected {}, found {}", expected, describe_found(found))};
}

DecodeError integer_error(const Value& found, std::int64_t min, std::uint64_t max) {
  return type_error(found, fmt::format("an integer from {} to {}", min, max));
}

DecodeError enum_error(const Value& found, std::span<const std::string_view> texts) {
  std::string expected = "one of";
  // The prefix "one of" is six characters long, so the first text gets no comma and later ones do:
  // one of "a", "b".
  for (std::string_view text : texts) expected += fmt::format("{} \"{}\"", expected.size() > 6 ? "," : "", text);
  // An enum's text is a setting, not the user's words: name it, so the log shows the typo.
  if (const auto* text = found.get_ptr<const Value::string_t*>()) {
    // The replace handler matters because dump by default throws on a string that is not valid
    // UTF-8.
    return DecodeError{Pointer(), fmt::format("expected {}, found {}", expected,
                                              Value(*text).dump(-1, ' ', false, Value::error_handler_t::replace))};
  }
  return type_error(found, expected);
}

// With value_bits 31 and a sign, the limit is 2147483648.0: 2147483647.0 and -2147483648.0 pass,
// 2147483648.0 does not. NaN fails the trunc comparison and the infinities fail the bounds, so the
// caller's cast is always defined.
bool is_whole_number_within(double value, int value_bits, bool is_signed) {
  // 2^value_bits is exact as a double, unlike the type's largest value.
  double limit = std::ldexp(1.0, value_bits);
  return std::trunc(value) == value && value < limit && value >= (is_signed ? -limit : 0.0);
}

}  // namespace decode_detail

std::string describe(const DecodeError& error) {
  return fmt::format("{}: {}", error.at.empty() ? std::string("(root)") : error.at.to_string(), error.reason);
}

Decoded<bool> decode_bool(const Value& value) {
  if (const auto* flag = value.get_ptr<const Value::boolean_t*>()) return *flag;
  return std::unexpected(decode_detail::type_error(value, "true or false"));
}

Decoded<double> decode_double(const Value& value) {
  if (value.is_number()) return value.get<double>();
  return std::unexpected(decode_detail::type_error(value, "a number"));
}

Decoded<float> decode_float(const Value& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    // The range is checked before the cast, since converting a double beyond float's range is
    // undefined.
    if (std::abs(number) <= std::numeric_limits<float>::max()) return static_cast<float>(number);
  }
  return std::unexpected(decode_detail::type_error(value, "a number within the range of a 32-bit float"));
}

Decoded<std::string> decode_string(const Value& value) {
  if (const auto* text = value.get_ptr<const Value::string_t*>()) return *text;
  return std::unexpected(decode_detail::type_error(value, "a string"));
}

Decoded<std::vector<std::string>> decode_strings(const Value& value) { return decode_array(value, decode_string); }

Decoded<std::filesystem::path> decode_path(const Value& value) {
  auto text = decode_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

ObjectReader::ObjectReader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    // A constructor cannot return the error, so it is kept for finish, and object_ stays null.
    failure_ = decode_detail::type_error(value, "an object");
  }
}

ObjectReader::Member ObjectReader::take(std::string_view key, Presence presence, Null null, const Value*& member) {
  keys_read_.emplace_back(key);
  // This must come before the lookup: after a failed construction object_ is null.
  if (failure_) return Member::Skip;
  auto found = object_->find(key);
  if (found == object_->end()) {
    if (presence == Presence::Required)
      failure_ = DecodeError{Pointer() / std::string(key), "required member is missing"};
    return Member::Skip;
  }
  // A null that is not allowed goes on to the decoder; the basic ones report it as a wrong type.
  if (found->is_null() && null == Null::Allowed) return Member::Null;
  member = &*found;
  return Member::Decode;
}

void ObjectReader::fail_member(std::string_view key, DecodeError error) {
  // A nested failure at /width in member "window" becomes /window/width.
  failure_ = DecodeError{Pointer() / std::string(key) / error.at, std::move(error.reason)};
}

std::optional<DecodeError> ObjectReader::finish(UnknownMembers unknown) const {
  // Past this line there is no failure, so object_ is set.
  if (failure_ || unknown == UnknownMembers::Skip) return failure_;
  for (const auto& [key, value] : object_->items()) {
    if (std::ranges::find(keys_read_, key) == keys_read_.end()) {
      return DecodeError{Pointer() / key, "unknown member"};
    }
  }
  return std::nullopt;
}

namespace decode_detail {

DecodeError single_key_map_error(const Value& found) {
  // write_compact gives nothing for invalid UTF-8; "?" then stands in.
  return DecodeError{Pointer(), fmt::format("invalid value: {}, expected a map with a single key whose value is null",
                                            write_compact(found).value_or("?"))};
}

DecodeError string_or_map_error(const Value& found) {
  return DecodeError{Pointer(),
                     fmt::format("invalid type: {}, expected a string or a map", write_compact(found).value_or("?"))};
}

}  // namespace decode_detail

}  // namespace murmlet::json
