/*
 * Decodes a minisign public key and signature and checks a message against them with libsodium's
 * Ed25519 functions. Both inputs are base64 in two layers: the outer one wraps the whole text
 * file, the inner ones its data lines. verify_minisign_signature reads the key, then the
 * signature, compares their key ids, and checks the signature over the message and the global
 * signature. The first step that fails ends the check with its message.
 */
#include "setup/minisign.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

// A decoded key or signature line starts with the algorithm and the key id: 2 + 8 + 32 = 42 bytes
// for a key, 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// The bytes that `text` encodes in standard base64 with padding, or nothing when it is not that
// (white space inside is not accepted; around the whole text it is).
std::optional<std::string> decode_strict_base64(std::string_view text) {
  text = trim_ascii_white_space(text);
  // Four characters give at most three bytes; the extra 3 cover the rounding down. For a key line
  // of 56 characters this makes room for 45 bytes, of which 42 are used.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success. "QUJD!" would pass as "ABC", so the end must also be the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct PublicKey {
  std::string key_id;
  std::string key;  // crypto_sign_PUBLICKEYBYTES
};

Result<PublicKey> read_public_key(std::string_view file_base64) {
  std::optional<std::string> file = decode_strict_base64(file_base64);
  if (!file) return fail("The update public key is not base64.");
  // The lines are views into `file`, which has to outlive them.
  const std::vector<std::string_view> lines = split_line_views(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedCommentPrefix)) {
    return fail("The update public key is not a minisign public-key file.");
  }
  std::optional<std::string> key = decode_strict_base64(lines[1]);
  // The exact length matters beyond the format: libsodium takes the key as a bare pointer and
  // reads its fixed size. The key is tagged "Ed" for both kinds of signature.
  if (!key || key->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed")) {
    return fail("The update public key is not an Ed25519 key of minisign's.");
  }
  return PublicKey{key->substr(kAlgorithmBytes, kKeyIdBytes), key->substr(kAlgorithmBytes + kKeyIdBytes)};
}

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the message's BLAKE2b-512 hash
  std::string key_id;
  std::string signature;  // crypto_sign_BYTES
  std::string trusted_comment;
  std::string global_signature;  // over signature + trusted_comment
};

Result<Signature> read_signature(std::string_view file_base64) {
  std::optional<std::string> file = decode_strict_base64(file_base64);
  if (!file) return fail("The update signature is not base64.");
  const std::vector<std::string_view> lines = split_line_views(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedCommentPrefix) ||
      !lines[2].starts_with(kTrustedCommentPrefix)) {
    return fail("The update signature is not a minisign signature file.");
  }
  std::optional<std::string> signature = decode_strict_base64(lines[1]);
  if (!signature || signature->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES) {
    return fail("The update signature has the wrong length.");
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, kAlgorithmBytes);
  if (algorithm != "ED" && algorithm != "Ed") return fail("The update signature is of an unknown kind.");
  // This line holds the bare 64 bytes, with no algorithm or key id in front.
  std::optional<std::string> global = decode_strict_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return fail("The update signature's global signature is unreadable.");
  // The trusted comment is kept without its prefix, because the global signature covers only the
  // text after it.
  return Signature{
      .prehashed = algorithm == "ED",
      .key_id = signature->substr(kAlgorithmBytes, kKeyIdBytes),
      .signature = signature->substr(kAlgorithmBytes + kKeyIdBytes),
      .trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size())),
      .global_signature = std::move(*global),
  };
}

// libsodium returns 0 for a good signature. It is given no length for the signature or the key, so
// both must have been measured by the readers above.
bool verify_ed25519(std::string_view signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), bytes_of(key.key)) == 0;
}

}  // namespace

Result<void> verify_minisign_signature(std::string_view message, std::string_view signature_file_base64,
                                       std::string_view public_key_file_base64) {
  // Safe to call from any thread and any number of times; it fails only without an entropy
  // source, which verifying does not need.
  if (sodium_init() < 0) return fail("The signature library could not be started.");
  const PublicKey key = MURMLET_TRY(read_public_key(public_key_file_base64));
  const Signature signature = MURMLET_TRY(read_signature(signature_file_base64));
  // Tells a signature made with another key apart from a package that does not match.
  if (signature.key_id != key.key_id) return fail("The update was signed with another key.");

  if (signature.prehashed) {
    // The full 64 bytes are needed: BLAKE2b mixes the output length into the hash, so a shorter
    // one would not be a prefix of it.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (crypto_generichash(hash.data(), hash.size(), bytes_of(message), message.size(), nullptr, 0) != 0) {
      return fail("The update package could not be hashed.");
    }
    const std::string_view hashed(reinterpret_cast<const char*>(hash.data()), hash.size());
    if (!verify_ed25519(signature.signature, hashed, key))
      return fail("The update package's signature does not match.");
  } else if (!verify_ed25519(signature.signature, message, key)) {
    return fail("The update package's signature does not match.");
  }
  // The trusted comment is signed together with the signature, so that it cannot be swapped.
  if (!verify_ed25519(signature.global_signature, signature.signature + signature.trusted_comment, key)) {
    return fail("The update signature's trusted comment does not match.");
  }
  // Reached only when both signatures hold. The untrusted comments are covered by neither and play
  // no part beyond their prefix.
  return ok();
}

}  // namespace murmlet
