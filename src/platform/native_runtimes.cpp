/*
 * Holds the process's current runtime paths behind one mutex, starting from the paths compiled
 * into the build. Readers get a shared pointer to an immutable record, so a later replacement
 * leaves the record they already hold intact.
 */
#include "platform/native_runtimes.h"

#include <mutex>
#include <utility>

namespace murmlet::platform {
namespace {

// Compile definitions of this one file, from the vendor folder that the build read.
NativeRuntimes recorded_runtimes() {
  return NativeRuntimes{
      .llama_dir = MURMLET_LLAMA_RUNTIME_DIR,
      .onnx_runtime_library = MURMLET_ONNX_RUNTIME_LIBRARY,
      .sherpa_onnx_library = MURMLET_SHERPA_ONNX_LIBRARY,
  };
}

std::mutex runtimes_mutex;

// Built on first use. Callers hold runtimes_mutex for as long as they use the reference, since
// they read or reassign the pointer through it.
std::shared_ptr<const NativeRuntimes>& runtimes_in_force() {
  static std::shared_ptr<const NativeRuntimes> runtimes = std::make_shared<const NativeRuntimes>(recorded_runtimes());
  return runtimes;
}

}  // namespace

std::shared_ptr<const NativeRuntimes> installed_native_runtimes() {
  std::lock_guard lock(runtimes_mutex);
  return runtimes_in_force();
}

std::shared_ptr<const NativeRuntimes> replace_installed_native_runtimes(NativeRuntimes runtimes) {
  std::lock_guard lock(runtimes_mutex);
  return std::exchange(runtimes_in_force(), std::make_shared<const NativeRuntimes>(std::move(runtimes)));
}

void restore_installed_native_runtimes(std::shared_ptr<const NativeRuntimes> previous) {
  std::lock_guard lock(runtimes_mutex);
  runtimes_in_force() = std::move(previous);
}

}  // namespace murmlet::platform
