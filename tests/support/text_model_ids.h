#pragma once
// The catalog id of the local text model that the text server tests install and run.
#include <string_view>

namespace murmlet::testing {

inline constexpr std::string_view kQwen = "qwen3-4b-instruct-2507";

}  // namespace murmlet::testing
