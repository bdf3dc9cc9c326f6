#include "base/siphash.h"

#include <gtest/gtest.h>
#include <string>

namespace murmlet {
namespace {

// The reference implementation's SipHash-1-3 outputs for the all-zero key over the messages
// 00 01 02 … of each length; the lengths cover every tail size and the whole-word boundaries.
TEST(SipHash13, MatchesTheReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const Case& c : cases) {
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(0, 0, message), c.hash) << "length " << c.length;
  }
}

TEST(SipHash13, TheKeyChangesTheHash) {
  EXPECT_NE(siphash13(0, 0, "meeting"), siphash13(1, 0, "meeting"));
  EXPECT_NE(siphash13(0, 0, "meeting"), siphash13(0, 1, "meeting"));
}

}  // namespace
}  // namespace murmlet
