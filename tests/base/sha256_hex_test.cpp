/*
 * Compares digests of short inputs with known lower-case hex strings.
 */
#include "base/sha256_hex.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace murmlet {
namespace {

TEST(Sha256Hex, GivesTheStandardDigestsInLowerCase) {
  // The inputs are strings with their own length: built from a plain literal, the third would end
  // at its NUL and hash only the letter a.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3),  // a NUL byte is hashed like any other
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [bytes, digest] : cases) EXPECT_EQ(sha256_hex(bytes), digest);
}

}  // namespace
}  // namespace murmlet
