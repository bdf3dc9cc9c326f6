/*
 * Decodes a PNG from memory with libpng's simplified API: the header read yields the size, which
 * is checked before the pixel buffer is allocated, and a second read fills that buffer.
 */
#include "platform/png_image.h"

#include <png.h>

#include <cstring>
#include <fmt/format.h>

namespace murmlet::platform {
namespace {

Error decode_error(std::string_view reason) {
  return Error{fmt::format("The image could not be decoded: {}.", reason)};
}

// Strips trailing full stops and newlines because decode_error ends the sentence itself: "bad
// data.\n" gives "bad data".
std::string_view trimmed_reason(const char* message) {
  std::string_view reason(message);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.remove_suffix(1);
  return reason.empty() ? std::string_view("unknown error") : reason;
}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::unexpected<Error> failure(decode_error(trimmed_reason(image.message)));
    png_image_free(&image);
    return failure;
  }
  // The limit also caps the allocation below, at 4096 × 4096 × 4 bytes or 64 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide || image.height > kMaxPngSide) {
    png_image_free(&image);
    return std::unexpected(
        decode_error(fmt::format("a size of {} × {} pixels is not supported", image.width, image.height)));
  }
  // Has to come before PNG_IMAGE_SIZE, which computes from it: a 16 × 16 icon takes 1024 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage decoded{image.width, image.height, std::string(PNG_IMAGE_SIZE(image), '\0')};
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
    std::unexpected<Error> failure(decode_error(trimmed_reason(image.message)));
    png_image_free(&image);
    return failure;
  }
  return decoded;
}

}  // namespace murmlet::platform
