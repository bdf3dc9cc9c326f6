#pragma once
// Gzip-compressed tar archives written by a test with libarchive's writer, so that every
// archive a test reads (good or hostile) is made at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace murmlet::testing {

struct TarMember {
  enum class Kind { File, Folder, SymbolicLink, HardLink };
  std::string path;  // written as given: "../x", "/abs" and "a\\b" included
  std::string data;  // of a file
  Kind kind = Kind::File;
  std::string link_target;  // of a link
  unsigned mode = 0644;
};

TarMember tar_file(std::string path, std::string data, unsigned mode = 0644);
TarMember tar_folder(std::string path);
TarMember tar_symbolic_link(std::string path, std::string target);
TarMember tar_hard_link(std::string path, std::string target);

// Writes the members in order; failures of the writer throw std::runtime_error.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members);

// The bytes of such an archive.
std::string tar_gz_bytes(const std::filesystem::path& scratch_folder, const std::vector<TarMember>& members);

}  // namespace murmlet::testing
