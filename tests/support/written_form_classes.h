#pragma once
// Short names of the written-form classes, and of "no written form", for the tables of the
// written-form tests.
#include <optional>
#include <string>

#include "base/written_form_class.h"

namespace murmlet::testing {

inline constexpr auto kCardinal = WrittenFormClass::Cardinal;
inline constexpr auto kDecimal = WrittenFormClass::Decimal;
inline constexpr auto kMoney = WrittenFormClass::Money;
inline constexpr auto kPercent = WrittenFormClass::Percent;
inline constexpr auto kMagnitude = WrittenFormClass::Magnitude;
inline constexpr auto kYear = WrittenFormClass::Year;
inline constexpr auto kDate = WrittenFormClass::Date;
inline constexpr auto kTime = WrittenFormClass::Time;
inline constexpr auto kOrdinal = WrittenFormClass::Ordinal;
inline constexpr auto kMeasure = WrittenFormClass::Measure;
inline constexpr auto kVersion = WrittenFormClass::Version;
inline constexpr auto kModel = WrittenFormClass::Model;
inline constexpr auto kAmp = WrittenFormClass::Amp;
inline const std::optional<std::string> kNothing;

}  // namespace murmlet::testing
