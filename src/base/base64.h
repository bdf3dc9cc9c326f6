#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4), no line breaks.

#include <string>
#include <string_view>

namespace murmlet {

std::string encode_base64(std::string_view bytes);

}  // namespace murmlet
