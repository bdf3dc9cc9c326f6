/*
 * Maps written-form classes to their names and back through one array, in which a name's position
 * is the numeric value of its class.
 */
#include "base/written_form_class.h"

#include <array>

namespace murmlet {
namespace {

// The order must follow the enum: both lookups take the index as the class, so "MONEY" stands at 2
// because Money = 2.
constexpr std::array<std::string_view, kWrittenFormClassCount> kNames = {
    "CARDINAL", "DECIMAL", "MONEY",   "PERCENT", "MAGNITUDE", "YEAR", "DATE",
    "TIME",     "ORDINAL", "MEASURE", "VERSION", "MODEL",     "AMP",
};

}  // namespace

std::string_view written_form_class_name(WrittenFormClass span_class) {
  auto index = static_cast<std::size_t>(span_class);
  return index < kNames.size() ? kNames[index] : std::string_view();
}

std::optional<WrittenFormClass> written_form_class_from_name(std::string_view name) {
  for (std::size_t index = 0; index < kNames.size(); ++index) {
    if (kNames[index] == name) return static_cast<WrittenFormClass>(index);
  }
  return std::nullopt;
}

}  // namespace murmlet
