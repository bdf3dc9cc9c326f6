#pragma once
// The check of a minisign signature over an update package, with the public key the build was
// configured with. Both come as the release feed and the build hand them over: the base64 of the
// whole text file minisign writes (a public key's two lines, a signature's four).
//
//   MURMLET_TRY_VOID(verify_minisign_signature(package, handle.signature, feed.public_key));

#include <string_view>

#include "base/result.h"

namespace murmlet {

// Succeeds when `signature_file_base64` signs `message` with the key of `public_key_file_base64`:
// the key ids agree, the signature is good (over the BLAKE2b-512 hash of the message for the
// "ED" kind minisign makes by default, over the message itself for the legacy "Ed" kind), and so
// is the global signature over the signature and its trusted comment. Anything else, a file
// that does not read as one of minisign's included, fails with a sentence that says what.
Result<void> verify_minisign_signature(std::string_view message, std::string_view signature_file_base64,
                                       std::string_view public_key_file_base64);

}  // namespace murmlet
