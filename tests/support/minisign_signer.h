#pragma once
// A minisign key pair made at test time with Debian's minisign (under a temporary HOME, with an
// unencrypted secret key), and the signatures it makes, in the form the release feed and the
// build hand them to the updater: the base64 of the whole public-key or signature file.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace murmlet::testing {

enum class MinisignKind { prehashed, legacy };

class MinisignSigner {
 public:
  // Failures of minisign throw std::runtime_error with its output.
  MinisignSigner();

  // base64 of the public-key file.
  std::string public_key_base64() const;
  // base64 of the signature file over `bytes`, with `trusted_comment`.
  std::string sign_base64(std::string_view bytes, MinisignKind kind = MinisignKind::prehashed,
                          std::string_view trusted_comment = "timestamp:1765000000\tfile:package.tar.gz") const;
  // The signature file's text itself.
  std::string sign(std::string_view bytes, MinisignKind kind, std::string_view trusted_comment) const;

  const std::filesystem::path& public_key_file() const { return public_key_; }
  const std::filesystem::path& folder() const { return home_.path(); }

 private:
  TempDir home_;
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// The path of Debian's minisign.
inline constexpr const char* kMinisignProgram = "/usr/bin/minisign";

}  // namespace murmlet::testing
