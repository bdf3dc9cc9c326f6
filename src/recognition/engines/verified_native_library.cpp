/*
 * Opens a native library only after its size and SHA-256 digest match a pin; a missing pin, a
 * mismatch and a loader failure all come back as errors.
 */
#include "recognition/engines/verified_native_library.h"

#include <fmt/format.h>
#include <system_error>

#include "models/model_verification.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

bool lies_inside(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path file = fs::weakly_canonical(path, error);
  if (error) return false;
  // Compares whole path components after links and dot-dot parts are resolved: folder /m/a holds
  // /m/a/x, but not /m/ab/x or /m/a itself.
  auto [folder_end, file_at] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  return folder_end == base.end() && file_at != file.end();
}

bool matches_pin(const fs::path& model_root, const fs::path& path, const FilePin& pin) {
  // A pin without a digest matches nothing, whatever its size says.
  if (pin.sha256.empty()) return false;
  if (lies_inside(model_root, path)) {
    return verify_model_file(WaitForDigest::Yes, model_root, path, pin.size_bytes, pin.sha256) ==
           InstallCheck::Installed;
  }
  // A verification that fails with an error counts as a mismatch.
  auto verified = verify_pinned_model_file(path, pin.size_bytes, pin.sha256);
  return verified && *verified;
}

}  // namespace

Result<platform::NativeLibrary> open_verified_native_library(const fs::path& model_root, const fs::path& path,
                                                             const std::optional<FilePin>& pin) {
  if (!pin || !matches_pin(model_root, path, *pin)) {
    return fail(fmt::format("{} does not match its pinned identity.", path.filename().string()));
  }
  auto library = platform::open_native_library(path.native());
  if (!library) return fail(platform::format_runtime_load_error(library.error()));
  return std::move(*library);
}

}  // namespace murmlet
