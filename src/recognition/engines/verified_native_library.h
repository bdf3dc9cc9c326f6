#pragma once
// Native code that comes from the models folder or a paths.json override is opened only after it
// matches its pinned size and SHA-256, so a replaced or unknown library never runs its
// constructors in the worker. The runtimes the installation carries are not checked again.

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "models/model_pins.h"
#include "platform/native_library.h"

namespace murmlet {

// Checks `path` against `pin` (the cached check inside `model_root`, the uncached one for a file
// elsewhere) and opens it. The error is one sentence without a runtime prefix: "<file name> does
// not match its pinned identity." for no pin or a mismatch, or the loader's text.
Result<platform::NativeLibrary> open_verified_native_library(const std::filesystem::path& model_root,
                                                             const std::filesystem::path& path,
                                                             const std::optional<FilePin>& pin);

}  // namespace murmlet
