#pragma once
// Decoding of PNG images (window and status-bar icons) into plain RGBA pixels.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width × height × 4 bytes, rows top to bottom, not premultiplied
};

// Images larger than this on either side are refused rather than decoded.
inline constexpr std::uint32_t kMaxPngSide = 4096;

// The pixels of the PNG file `bytes`, or "The image could not be decoded: …" with the reason.
Result<RgbaImage> decode_png(std::string_view bytes);

}  // namespace murmlet::platform
