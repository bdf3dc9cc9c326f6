#pragma once
// Puts other native runtimes in place of the ones this installation carries, for the life of the
// object. With none (the default), the process stands where the macOS product stands: a model
// install's runtime step downloads the llama.cpp release and ONNX Runtime into the models folder,
// which is the path the archive tests exercise with fixture pins.

#include <memory>

#include "platform/native_runtimes.h"

namespace murmlet::testing {

struct ScopedCarriedRuntimes {
  explicit ScopedCarriedRuntimes(platform::NativeRuntimes runtimes = {})
      : previous(platform::replace_installed_native_runtimes(std::move(runtimes))) {}
  ~ScopedCarriedRuntimes() { platform::restore_installed_native_runtimes(std::move(previous)); }
  ScopedCarriedRuntimes(const ScopedCarriedRuntimes&) = delete;
  ScopedCarriedRuntimes& operator=(const ScopedCarriedRuntimes&) = delete;
  std::shared_ptr<const platform::NativeRuntimes> previous;
};

}  // namespace murmlet::testing
