/*
 * Tests the ONNX Runtime wrapper against the installed library, from opening it at a chosen API
 * version to running a small generated model. Refusals are checked at each stage: the version, the
 * library file, the model file, the inputs and the run itself. The last test compares the declared
 * slots of the API table with the library's own symbol table, since a wrong slot number would call
 * a different function without any error from the compiler.
 */
#include <dlfcn.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "platform/native_runtimes.h"
#include "platform/onnx_runtime.h"
#include "platform/onnx_runtime_api.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

fs::path onnx_runtime_library() { return platform::installed_native_runtimes()->onnx_runtime_library; }

// The runtime's own answer to an API version it does not have, asked directly in a child
// process: 0 when GetApi gave a null table, 1 when it gave one.
MURMLET_CHILD_ROUTINE(ort_get_api) {
  // The arguments start after the `--child` option: the library's path, then the API version. Exit
  // status 3 keeps a failed load apart from the two answers.
  void* library = ::dlopen(argv[0], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 3;
  // Mirrors the first two members of the runtime's OrtApiBase. They are reached by position, so
  // their order and signatures must match the library's.
  struct Base {
    const void* (*get_api)(unsigned);
    const char* (*version)();
  };
  auto get_base = reinterpret_cast<const Base* (*)()>(::dlsym(library, "OrtGetApiBase"));
  return get_base()->get_api(static_cast<unsigned>(std::stoul(argv[1]))) == nullptr ? 0 : 1;
}

TEST(OnnxRuntime, RunsAGeneratedGraphThroughItsCApi) {
  testing::TempDir folder;
  testing::run_generator("onnx_graph.py", {(folder / "affine.onnx").string()});
  // Runs the same model at both ends of the supported range and at one version between, as each
  // asks the library for its table anew.
  for (std::uint32_t api : {platform::kOldestOnnxRuntimeApi, 17U, platform::kNewestOnnxRuntimeApi}) {
    auto runtime = platform::open_onnx_runtime(onnx_runtime_library(), api);
    ASSERT_TRUE(runtime) << runtime.error().message;
    EXPECT_EQ(runtime->version, "1.28.2");
    const platform::OnnxTensor x{.name = "x", .shape = {1, 4}, .values = {0.f, 1.f, -2.5f, 100.f}};
    auto outputs = platform::run_onnx_model(*runtime, folder / "affine.onnx", {&x, 1}, 2);
    ASSERT_TRUE(outputs) << outputs.error().message;
    ASSERT_EQ(outputs->size(), 1U);
    EXPECT_EQ((*outputs)[0].name, "y");
    EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, 4}));
    // The model computes 2x + 1 for each element: -2.5 gives -4 and 100 gives 201. These values
    // are exact in a float, so plain equality holds.
    EXPECT_EQ((*outputs)[0].values, (std::vector<float>{1.f, 3.f, -4.f, 201.f})) << "API " << api;
  }
}

TEST(OnnxRuntime, RefusesWhatItCannotRun) {
  // One version below the range, the first one above it and one far above.
  for (std::uint32_t api : {0U, platform::kNewestOnnxRuntimeApi + 1, 1000U}) {
    auto refused = platform::open_onnx_runtime(onnx_runtime_library(), api);
    ASSERT_FALSE(refused) << api;
    EXPECT_EQ(refused.error().message, "ONNX Runtime API version " + std::to_string(api) +
                                           " is not one of the versions 1 to 28 that ONNX Runtime 1.28.2 provides.");
  }
  // What our refusal stands in for: the runtime itself gives no table past version 28.
  const std::string binary = testing::test_binary_path();
  for (const auto& [api, answer] : {std::pair{"28", 1}, std::pair{"29", 0}}) {
    auto run = testing::run_program(binary, {binary, "--child=ort_get_api", onnx_runtime_library().string(), api});
    EXPECT_EQ(run.exit_status, answer) << api << run.standard_error;
  }

  testing::TempDir folder;
  auto missing = platform::open_onnx_runtime(folder / "libonnxruntime.so", 17);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot load ONNX Runtime: ")) << missing.error().message;

  auto runtime = platform::open_onnx_runtime(onnx_runtime_library(), 17);
  ASSERT_TRUE(runtime);
  testing::write_file(folder / "broken.onnx", "not a model");
  auto broken = platform::run_onnx_model(*runtime, folder / "broken.onnx", {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("ONNX Runtime could not load broken.onnx: "))
      << broken.error().message;
  testing::run_generator("onnx_graph.py", {(folder / "affine.onnx").string()});
  auto no_input = platform::run_onnx_model(*runtime, folder / "affine.onnx", {});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().message, "The model input x was not given.");
  // The shape holds 2 * 2 * 1 = 4 elements, which agrees with the four values, so only the rank is
  // wrong. The wrapper hands this on, and the refusal comes from the runtime.
  const platform::OnnxTensor wrong{.name = "x", .shape = {2, 2, 1}, .values = {1, 2, 3, 4}};
  auto wrong_rank = platform::run_onnx_model(*runtime, folder / "affine.onnx", {&wrong, 1});
  ASSERT_FALSE(wrong_rank);
  EXPECT_TRUE(wrong_rank.error().message.starts_with("ONNX Runtime could not run the model: "))
      << wrong_rank.error().message;
}

// Every declared entry of the API table is the library's implementation of that function: the
// carried library keeps its local symbol table, where each one is named OrtApis::<entry>.
TEST(OnnxRuntime, EveryDeclaredApiEntryIsTheLibrarysFunctionOfThatName) {
  auto runtime = platform::open_onnx_runtime(onnx_runtime_library(), 17);
  ASSERT_TRUE(runtime) << runtime.error().message;
  const platform::OnnxRuntimeLibrary& library = *runtime->library;
  Dl_info info{};
  // Any function inside the library would do here: dladdr reports where the library that contains
  // it was loaded, and returns 0 if it finds none.
  ASSERT_NE(::dladdr(library.api[platform::ort::kCreateStatus], &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);

  // For a shared library nm prints addresses as offsets from the load base, and `-C` turns the
  // mangled C++ names into readable ones.
  auto listing = testing::run_program("/usr/bin/nm", {"nm", "-C", "--defined-only", onnx_runtime_library().string()});
  ASSERT_EQ(listing.exit_status, 0) << listing.standard_error;
  std::map<std::string, std::uintptr_t> implementations;
  std::istringstream lines(listing.standard_output);
  for (std::string line; std::getline(lines, line);) {
    // "<16 hex digits> <t or T> OrtApis::<name>(<parameters>)": functions only, no clones.
    if (line.size() < 19 || (line[17] != 't' && line[17] != 'T')) continue;
    // The address fills columns 0 to 15 and the type letter stands at 17, so the name starts at
    // 19.
    const std::string_view symbol = std::string_view(line).substr(19);
    if (!symbol.starts_with("OrtApis::") || symbol.find("[clone") != std::string_view::npos) continue;
    const std::size_t name_end = symbol.find('(');
    if (name_end == std::string_view::npos) continue;
    // `OrtApis::` is 9 characters long. In `OrtApis::Run(` the bracket is at 12, so the 3
    // characters from 9 on give `Run`.
    implementations[std::string(symbol.substr(9, name_end - 9))] = std::stoull(line.substr(0, 16), nullptr, 16);
  }
  for (const auto& [slot, name] : platform::ort::kApiSlotNames) {
    SCOPED_TRACE(std::string(name));
    const auto found = implementations.find(std::string(name));
    ASSERT_NE(found, implementations.end());
    // Taking off the load base makes the two comparable: with a base of 0x7f0000000000, an entry
    // at 0x7f0000001230 has to be listed by nm at 0x1230.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(library.api[slot]) - base, found->second) << "slot " << slot;
  }
}

}  // namespace
}  // namespace murmlet
