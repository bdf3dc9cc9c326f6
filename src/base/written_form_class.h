#pragma once
// The classes of written-form spans and their upper-case names: the one table that the punctuation
// worker's tags ("B-AMP"), its model configuration and the written-form grammars all use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmlet {

// The class of a written-form span, by index; 0 to 9 are the number classes.
enum class WrittenFormClass : std::uint8_t {
  Cardinal = 0,
  Decimal = 1,
  Money = 2,
  Percent = 3,
  Magnitude = 4,
  Year = 5,
  Date = 6,
  Time = 7,
  Ordinal = 8,
  Measure = 9,
  Version = 10,
  Model = 11,
  Amp = 12,
};

inline constexpr std::size_t kWrittenFormClassCount = 13;

// The upper-case name: "CARDINAL" to "AMP"; empty for a value outside the enum.
std::string_view written_form_class_name(WrittenFormClass span_class);

// The class of an upper-case name, compared exactly; nothing for any other text.
std::optional<WrittenFormClass> written_form_class_from_name(std::string_view name);

}  // namespace murmlet
