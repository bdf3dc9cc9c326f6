/*
 * Decodes the two embedded icons and three byte strings that are not a complete PNG, checking the
 * size and alpha of the pixels and the wording of the error.
 */
#include "platform/png_image.h"

#include <gtest/gtest.h>

#include "shell/brand_icons.h"

namespace murmlet::platform {
namespace {

TEST(PngImage, DecodesTheBrandIconsToRgba) {
  const std::tuple<std::string_view, std::uint32_t> icons[] = {{main_window_icon_png(), 512}, {tray_icon_png(), 32}};
  for (const auto& [png, side] : icons) {
    RgbaImage image = decode_png(png).value();
    EXPECT_EQ(image.width, side);
    EXPECT_EQ(image.height, side);
    ASSERT_EQ(image.pixels.size(), std::size_t{side} * side * 4);
    // The corners are transparent and the middle column holds drawn pixels.
    EXPECT_EQ(image.pixels[3], '\0');
    bool drawn = false;
    // Alpha is the last of a pixel's four bytes: for side 32 and row 1 it is byte (32 + 16) * 4 +
    // 3 = 195.
    for (std::uint32_t y = 0; y < side; ++y) drawn = drawn || image.pixels[(y * side + side / 2) * 4 + 3] != '\0';
    EXPECT_TRUE(drawn);
  }
}

TEST(PngImage, RefusesWhatIsNotAWholePngWithASentence) {
  // Half of a real icon still begins with a valid PNG signature, so checking the leading bytes
  // would not refuse it.
  const std::string cut(main_window_icon_png().substr(0, main_window_icon_png().size() / 2));
  for (std::string_view bytes : {std::string_view(), std::string_view("GIF89a not a png"), std::string_view(cut)}) {
    Result<RgbaImage> decoded = decode_png(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message.starts_with("The image could not be decoded: ")) << decoded.error().message;
    EXPECT_TRUE(decoded.error().message.ends_with(".")) << decoded.error().message;
  }
}

}  // namespace
}  // namespace murmlet::platform
