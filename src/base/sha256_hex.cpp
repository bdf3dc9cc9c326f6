#include "base/sha256_hex.h"

#include <array>
#include <openssl/evp.h>
#include <span>

#include "base/fatal.h"
#include "base/uuid.h"

namespace murmlet {

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_size = 0;
  // Only a libcrypto without its default provider fails here, and no digest can be made then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1 ||
      digest_size != digest.size()) {
    end_process_after_fault("SHA-256 digests are not available from libcrypto.");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256_digest(bytes)); }

}  // namespace murmlet
