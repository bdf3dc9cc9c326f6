/*
 * Hashes an open file in one loop that alternates reads with digest updates and lets optional
 * hooks stop it at either point. The digest and the byte count come from the same reads, so they
 * describe the same data.
 */
#include "models/file_sha256.h"

#include <array>
#include <memory>
#include <openssl/evp.h>
#include <span>

#include "base/uuid.h"
#include "platform/file_reading.h"

namespace murmlet {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<Sha256Digest, Sha256PassFailure> sha256_file_pass(const platform::UniqueFd& file, std::size_t read_bytes,
                                                                const Sha256PassHooks& hooks) {
  platform::advise_sequential_read(file);
  // The owning pointer frees the context on each early return below.
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(Sha256Unavailable{});
  }
  // Not zero-filled: every byte hashed was read first.
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(read_bytes);
  std::uint64_t counted = 0;
  for (;;) {
    // This hook also runs before the read that finds the end, while after_read does not. With full
    // reads of 65,536 bytes, a file of 150,000 bytes calls before_read four times and after_read
    // three times, with 65,536, 131,072 and 150,000.
    if (hooks.before_read) {
      if (auto go_on = hooks.before_read(); !go_on) return std::unexpected(std::move(go_on.error()));
    }
    auto got = platform::read_chunk(file, buffer.get(), read_bytes);
    if (!got) return std::unexpected(Sha256ReadFailed{got.error()});
    if (*got == 0) break;
    counted += *got;
    if (EVP_DigestUpdate(context.get(), buffer.get(), *got) != 1) return std::unexpected(Sha256Unavailable{});
    if (hooks.after_read) {
      if (auto go_on = hooks.after_read(counted); !go_on) return std::unexpected(std::move(go_on.error()));
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size) != 1) {
    return std::unexpected(Sha256Unavailable{});
  }
  // The array has room for the largest digest, so the span is cut to digest_size: 32 bytes for
  // SHA-256, giving 64 digits.
  return Sha256Digest{lower_hex(std::span(digest.data(), digest_size)), counted};
}

}  // namespace murmlet
