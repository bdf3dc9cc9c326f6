/*
 * Opens the installed ONNX Runtime and sherpa-onnx libraries and binds the symbol lists against
 * them, so a runtime lacking a required function fails here by that function's name.
 */
#include <gtest/gtest.h>

#include "platform/native_library.h"
#include "platform/native_runtimes.h"

namespace murmlet::platform {
namespace {

// The carried runtimes export every function their loaders require, as real addresses.
TEST(NativeLibraryWithCarriedRuntimes, EveryRequiredSymbolBinds) {
  const auto runtimes = installed_native_runtimes();
  // Checked first, so that a runtime that is not installed shows as an empty path and not as a
  // loader error.
  ASSERT_FALSE(runtimes->onnx_runtime_library.empty());
  ASSERT_FALSE(runtimes->sherpa_onnx_library.empty());
  auto onnx = open_native_library(runtimes->onnx_runtime_library.string());
  ASSERT_TRUE(onnx) << format_runtime_load_error(onnx.error());
  auto onnx_symbols = bind_native_symbols(*onnx, kOnnxRuntimeSymbols);
  ASSERT_TRUE(onnx_symbols) << onnx_symbols.error().symbol << ": " << onnx_symbols.error().error.text;

  auto sherpa = open_native_library(runtimes->sherpa_onnx_library.string());
  ASSERT_TRUE(sherpa) << format_runtime_load_error(sherpa.error());
  // The two lists differ in length, and viewing both as spans gives the loop one element type.
  for (auto names : {std::span<const std::string_view>(kSherpaOnnxCpuSymbols),
                     std::span<const std::string_view>(kSherpaOnnxGpuSymbols)}) {
    auto bound = bind_native_symbols(*sherpa, names);
    ASSERT_TRUE(bound) << bound.error().symbol << ": " << bound.error().error.text;
    EXPECT_EQ(bound->size(), names.size());
  }
  // The counterpart to the checks above: a name the library does not export must fail, and the
  // message must carry that name.
  auto missing = bind_native_symbol(*sherpa, "SherpaOnnxNoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_NE(format_runtime_load_error(missing.error()).find("SherpaOnnxNoSuchFunction"), std::string::npos);
}

}  // namespace
}  // namespace murmlet::platform
