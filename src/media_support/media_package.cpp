#include "media_support/media_package.h"

namespace murmlet {

std::optional<MediaPackagePin> built_in_media_package() {
  // The published package runs on macOS arm64 only; no build for this platform has a pin.
  return std::nullopt;
}

ProcessSlot<std::optional<MediaPackagePin>>& media_package_slot() {
  static ProcessSlot<std::optional<MediaPackagePin>> slot{built_in_media_package()};
  return slot;
}

std::optional<MediaPackagePin> current_media_package() { return media_package_slot().get(); }

}  // namespace murmlet
