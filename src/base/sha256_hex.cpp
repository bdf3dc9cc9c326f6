#include "base/sha256_hex.h"

#include <openssl/evp.h>

#include <array>
#include <span>

#include "base/fatal.h"
#include "base/uuid.h"

namespace murmlet {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // Only a libcrypto without its default provider fails here, and no digest can be made then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
    end_process_after_fault("SHA-256 digests are not available from libcrypto.");
  }
  return lower_hex(std::span(digest.data(), digest_size));
}

}  // namespace murmlet
