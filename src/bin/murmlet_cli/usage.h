#pragma once
// The fixed texts the tool prints without the application.

#include <string_view>

namespace murmlet::cli {

// The text of `help`; it ends with a newline.
std::string_view usage_text();

// "murmlet-cli 0.28.8 (protocol 1)" and a newline.
std::string_view version_line();

}  // namespace murmlet::cli
