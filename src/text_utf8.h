#pragma once
// UTF-8 helpers for text that comes from the file system or the environment.
#include <string>
#include <string_view>

namespace murmlet {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace murmlet
