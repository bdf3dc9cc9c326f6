#pragma once
// Paths compared by whole components: "/data2" does not start with "/data". Repeated
// separators, inner "." and a trailing separator do not count as components; ".." does.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

std::vector<std::string_view> path_components(std::string_view path);

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// When `path` starts with `old_prefix`, the same path under `new_prefix`.
std::optional<std::string> replace_path_prefix(std::string_view path, std::string_view old_prefix,
                                               std::string_view new_prefix);

// The path's bytes as text for messages and files, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace murmlet
