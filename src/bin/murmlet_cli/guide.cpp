#include "bin/murmlet_cli/guide.h"

#include "base/text_utf8.h"
#include "platform/process.h"

namespace murmlet::cli_guide_data {
// src/bin/murmlet_cli/guide.md, compiled in by the build so the text is edited as the text it is.
extern const std::string_view kGuideTemplate;
}  // namespace murmlet::cli_guide_data

namespace murmlet::cli {

namespace {

// The one place in the guide where the tool's path goes.
constexpr std::string_view kPathPlaceholder = "{}";

}  // namespace

std::string cli_path_text(ExecutablePathSource source) {
  auto path = source();
  if (!path) return "murmlet-cli";
  return lossy_utf8(path->native());
}

std::string cli_path_text() { return cli_path_text(platform::current_executable_path); }

std::string guide_text_for(std::string_view path_text) {
  // A plain replacement rather than a format string: the path may hold braces of its own.
  std::string text(cli_guide_data::kGuideTemplate);
  std::size_t at = text.find(kPathPlaceholder);
  if (at != std::string::npos) text.replace(at, kPathPlaceholder.size(), path_text);
  return text;
}

std::string guide_text(ExecutablePathSource source) { return guide_text_for(cli_path_text(source)); }

std::string guide_text() { return guide_text(platform::current_executable_path); }

}  // namespace murmlet::cli
