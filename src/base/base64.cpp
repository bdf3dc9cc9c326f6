/*
 * Encodes bytes as Base64 through OpenSSL into a string sized up front; empty input skips the loop
 * and gives an empty string.
 */
#include "base/base64.h"

#include <algorithm>
#include <cstddef>
#include <openssl/evp.h>

namespace murmlet {

std::string encode_base64(std::string_view bytes) {
  // Four characters per started group of three: 4 bytes give 4 * (6 / 3) = 8.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: long input goes in whole groups of three bytes.
  constexpr std::size_t kBlock = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kBlock) {
    const std::size_t count = std::min(kBlock, bytes.size() - offset);
    // The NUL written after each block isn't counted, so the next block overwrites it.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                                        static_cast<int>(count)));
  }
  text.resize(written);
  return text;
}

}  // namespace murmlet
