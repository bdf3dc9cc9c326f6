#include "media_support/converter_lookup.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/store.h"

namespace murmlet {

namespace {

std::atomic<bool> media_install_running{false};

// converter.json is one short string; anything this large is not one.
constexpr std::size_t kConverterConfigCapBytes = 64 * 1024;

bool names_regular_file(const std::filesystem::path& path) { return platform::is_regular_file_following_links(path); }

// The path that converter.json holds, when its whole content is one JSON string. A NUL inside
// the string would let the system see a shorter path than the one checked, and a relative path
// would depend on the working folder of whoever reads it, so both count as no configuration.
std::optional<std::filesystem::path> configured_converter_path(const std::filesystem::path& data_folder) {
  auto bytes = platform::read_file_up_to(data_folder / kConverterConfigFileName, kConverterConfigCapBytes);
  if (!bytes) return std::nullopt;
  // The parser would skip a byte order mark, which is not white space.
  if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = json::parse_document(*bytes, json::DuplicateKeys::Refuse);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> running_executable_folder() {
  auto executable = platform::current_executable_path();
  if (!executable) return std::nullopt;
  return executable->parent_path();
}

// The first absolute folder of PATH that holds a regular file named ffmpeg. Empty and relative
// entries are passed over: they name the working folder of the moment, not a place the user
// installed programs in.
std::optional<std::filesystem::path> ffmpeg_on_search_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  std::string_view rest(value);
  while (true) {
    std::size_t colon = rest.find(':');
    std::filesystem::path folder(std::string(rest.substr(0, colon)));
    if (folder.is_absolute() && names_regular_file(folder / "ffmpeg")) return folder / "ffmpeg";
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> read_converter_config(const std::filesystem::path& data_folder) {
  return read_converter_config(data_folder, running_executable_folder());
}

std::optional<std::filesystem::path> read_converter_config(
    const std::filesystem::path& data_folder, const std::optional<std::filesystem::path>& executable_folder) {
  if (auto configured = configured_converter_path(data_folder); configured && names_regular_file(*configured)) {
    return configured;
  }
  if (executable_folder) {
    std::filesystem::path shipped = *executable_folder / "tools" / "ffmpeg";
    if (names_regular_file(shipped)) return shipped;
  }
  return std::nullopt;
}

Result<std::filesystem::path> locate_ffmpeg(const std::filesystem::path& data_folder,
                                            const std::optional<std::filesystem::path>& configured) {
  if (configured) {
    if (names_regular_file(*configured)) return *configured;
    return fail(std::string(kConfiguredConverterMissingMessage));
  }
  if (auto variable = read_prefixed_env_var("FFMPEG")) {
    std::filesystem::path path(*variable);
    if (!variable->empty() && names_regular_file(path)) return path;
    return fail(std::string(kFfmpegVariableNotAFileMessage));
  }
  std::filesystem::path hand_placed = data_folder / "tools" / "ffmpeg" / "bin" / "ffmpeg";
  if (names_regular_file(hand_placed)) return hand_placed;
  if (auto found = ffmpeg_on_search_path()) return *found;
  return fail(std::string(kFfmpegRequiredMessage));
}

bool media_support_installing() { return media_install_running.load(std::memory_order_acquire); }

void set_media_support_installing(bool installing) {
  media_install_running.store(installing, std::memory_order_seq_cst);
}

}  // namespace murmlet
