/*
 * Splits paths into views of their components and does prefix tests and prefix swaps on those
 * lists instead of on raw text. Both public prefix functions go through the same split and
 * comparison, so they agree on what counts as a prefix. Nothing touches the file system or
 * resolves "..".
 */
#include "base/path_components.h"

#include "base/text_utf8.h"

namespace murmlet {

// The views point into the caller's text, which must outlive them. "/a//b/./c/" gives "/", "a",
// "b", "c"; an empty path gives no components.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A leading "." of a relative path is kept, as it changes nothing but is what was written.
    if (!part.empty() && (part != "." || components.empty())) components.push_back(part);
    start = end + 1;
  }
  return components;
}

namespace {

bool starts_with_components(const std::vector<std::string_view>& path, const std::vector<std::string_view>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  return starts_with_components(path_components(path.native()), path_components(prefix.native()));
}

std::optional<std::string> replace_path_prefix(std::string_view path, std::string_view old_prefix,
                                               std::string_view new_prefix) {
  auto components = path_components(path);
  auto old_components = path_components(old_prefix);
  if (!starts_with_components(components, old_components)) return std::nullopt;
  std::string result(new_prefix);
  for (std::size_t i = old_components.size(); i < components.size(); ++i) {
    // No second separator after a prefix that ends in one: moving "/data/x" from "/data" to "/"
    // gives "/x".
    if (!result.empty() && !result.ends_with('/')) result += '/';
    result += components[i];
  }
  return result;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace murmlet
