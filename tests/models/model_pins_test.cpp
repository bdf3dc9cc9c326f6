#include "models/model_pins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>

namespace murmlet {
namespace {

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A commit, or a release tag such as "v0.3.1" or "b10964"; branch names such as "main" are neither.
bool is_fixed_revision(const std::string& revision) {
  static const std::regex tag(R"(v?[0-9]+(\.[0-9]+)*|b[0-9]+)");
  return is_lower_hex(revision, 40) || std::regex_match(revision, tag);
}

std::string_view name_part(std::string_view repository) { return repository.substr(repository.rfind('/') + 1); }

// Files whose size is published but whose digest is not: the pin keeps the size for the
// archive's member check, and the file never verifies.
constexpr std::string_view kSizeOnlyPins[] = {"onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"};

TEST(BuiltInModelPins, EveryValueHasTheFormOfAPublishedOne) {
  const ModelPins pins = built_in_model_pins();
  ASSERT_FALSE(pins.files.empty());
  for (const auto& [key, pin] : pins.files) {
    SCOPED_TRACE(key);
    EXPECT_GT(pin.size_bytes, 0u);
    if (std::ranges::find(kSizeOnlyPins, key) != std::end(kSizeOnlyPins)) {
      EXPECT_EQ(pin.sha256, "");
    } else {
      EXPECT_TRUE(is_lower_hex(pin.sha256, 64)) << pin.sha256;
    }
  }
  for (const auto& [key, pin] : pins.repositories) {
    SCOPED_TRACE(key);
    if (!pin.repository.empty()) {
      // "owner/name", where the name is the key's own: a misspelt owner or name fails here.
      const std::size_t slash = pin.repository.find('/');
      EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < pin.repository.size() &&
                  pin.repository.find('/', slash + 1) == std::string::npos)
          << pin.repository;
      EXPECT_EQ(name_part(pin.repository), name_part(key));
    }
    if (!pin.revision.empty()) {
      EXPECT_TRUE(is_fixed_revision(pin.revision)) << pin.revision;
    }
  }
}

}  // namespace
}  // namespace murmlet
