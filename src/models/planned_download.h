#pragma once
// One file that an install of a model package fetches, as the package's own table describes it.
// The tables of the packages name their files here, below the install steps that fetch them.

#include <cstdint>
#include <filesystem>
#include <string>

namespace murmlet {

// One file a planned install fetches.
struct PlannedDownload {
  std::string url;
  std::filesystem::path file;  // relative to the staging folder, also its path in the final folder
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

}  // namespace murmlet
