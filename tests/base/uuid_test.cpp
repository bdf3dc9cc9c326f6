// Hexadecimal text and the two written forms of version-4 UUIDs.
#include "base/uuid.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "platform/files.h"

namespace murmlet {
namespace {

TEST(Uuid, WritesBytesAsLowerCaseHexInBothForms) {
  EXPECT_EQ(lower_hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(lower_hex(std::vector<std::uint8_t>{0x00, 0x0F, 0xA5, 0xFF}), "000fa5ff");

  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
  mark_uuid_v4(bytes);
  EXPECT_EQ(uuid_hex(bytes), "00112233445546778899aabbccddeeff");
  EXPECT_EQ(uuid_hyphenated(bytes), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomOnesCarryTheVersionAndVariantBits) {
  for (int round = 0; round < 64; ++round) {
    auto uuid = platform::random_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ((*uuid)[6] >> 4, 4);
    EXPECT_EQ((*uuid)[8] >> 6, 2);
  }
  EXPECT_NE(platform::random_uuid_v4().value(), platform::random_uuid_v4().value());
}

}  // namespace
}  // namespace murmlet
