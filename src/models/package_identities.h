#pragma once
// The exact identity (name, size, SHA-256) of the files of the Moonshine models and runtime:
// the live-preview model's built-in list and the groups of the Windows package's identity
// document (model_pins.h). On this build they are read only for the Moonshine rows' disk size,
// the sum of their files' sizes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

struct BundledIdentityFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// "moonshine-tiny-streaming": its eight built-in files. "moonshine-small", "moonshine-medium",
// "moonshine-runtime": the files of the document's group with that id, when the document reads
// and the group has files. Any other id (even one the document holds): nothing.
std::optional<std::vector<BundledIdentityFile>> package_file_identities(std::string_view id);

}  // namespace murmlet
