/*
 * Exercises the wrapper around the dynamic loader with small fake libraries: which paths and
 * symbol names it accepts, how failures are classed and worded, and when a library is unloaded.
 * Paths and symbol names follow the same rule for NUL bytes. The later tests cover the translation
 * of macOS file names and the two sherpa-onnx symbol lists, which must differ by a single
 * function.
 */
#include "platform/native_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

using namespace std::string_literals;

bool still_loaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process. A handle gained this
  // way adds a reference, so it has to be closed again or the probe itself would keep the library
  // loaded.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(NativeLibrary, PathsWithANulByteNeverReachTheLoaderUnlessTheNulEndsThem) {
  const std::string library = FAKE_CONSTRUCTOR_MARKER_LIBRARY;
  struct Case {
    std::string path;
    bool opens;
    std::string_view error;
  };
  // The `s` literals keep their NUL bytes, which a plain C string would end at. One NUL at the
  // very end is accepted as a terminator, any earlier one is refused, and an earlier one followed
  // by a final NUL has its own message.
  const Case cases[] = {
      {library + "\0x"s, false, kNulInsideText},
      {library + "\0x\0"s, false, kNulBeforeTrailingNulText},
      {"\0"s + library, false, kNulInsideText},
      {library + "\0"s, true, {}},
      {library, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path of " << c.path.size() << " bytes, opens " << c.opens);
    // A new folder for each case means that no marker is left over from the case before.
    testing::TempDir dir;
    const auto marker = dir / "constructor-ran";
    // Set before the library is opened, because constructors run while the loader is opening it.
    testing::ScopedEnv env("MURMLET_TEST_CONSTRUCTOR_MARKER", marker.c_str());
    auto opened = open_native_library(c.path);
    EXPECT_EQ(opened.has_value(), c.opens);
    // A C string of the first path would stop at the NUL and load the real library. The absent
    // marker shows that the refusal came before the loader. The last two cases both expect a
    // marker, so the library must also have been unloaded between them for its constructor to run
    // again.
    EXPECT_EQ(std::filesystem::exists(marker), c.opens);
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().failure, NativeBindFailure::c_string);
      EXPECT_EQ(format_runtime_load_error(opened.error()), c.error);
    }
  }
}

TEST(NativeLibrary, AMissingFileIsAnOpenFailureWithTheLoadersText) {
  testing::TempDir dir;
  const auto path = (dir / "libabsent.so").string();
  auto opened = open_native_library(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().failure, NativeBindFailure::open);
  EXPECT_NE(format_runtime_load_error(opened.error()).find("libabsent.so"), std::string::npos);
}

TEST(NativeLibrary, TheLibraryIsClosedWhenItsOwnerDropsIt) {
  const std::string path = FAKE_NULL_SYMBOL_LIBRARY;
  // If something else in the process held the library, the last check could not tell whether the
  // owner had let go.
  ASSERT_FALSE(still_loaded(path));
  {
    auto opened = open_native_library(path);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_TRUE(still_loaded(path));
  }
  EXPECT_FALSE(still_loaded(path));
}

TEST(NativeLibrary, SymbolNamesFollowTheNulRulesAndANullAddressIsRefusedWhereAFunctionIsRequired) {
  auto library = open_native_library(FAKE_NULL_SYMBOL_LIBRARY);
  ASSERT_TRUE(library) << library.error().text;
  auto real = bind_native_symbol(*library, "real_entry");
  ASSERT_TRUE(real) << real.error().text;
  // Calling through the address shows that it is the function itself and not merely some non-null
  // value.
  EXPECT_EQ(reinterpret_cast<int (*)()>(*real)(), 1);
  auto with_trailing_nul = bind_native_symbol(*library, "real_entry\0"s);
  ASSERT_TRUE(with_trailing_nul) << with_trailing_nul.error().text;
  EXPECT_EQ(*with_trailing_nul, *real);

  struct Case {
    std::string name;
    std::string_view error;
  };
  const Case refused[] = {
      {"real\0entry"s, kNulInsideText},
      {"real\0entry\0"s, kNulBeforeTrailingNulText},
  };
  for (const auto& c : refused) {
    auto bound = bind_native_symbol(*library, c.name);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().failure, NativeBindFailure::c_string);
    EXPECT_EQ(bound.error().text, c.error);
  }

  // The loader answers null without an error for the indirect function whose resolver gives null.
  auto null_value = bind_native_symbol(*library, "null_entry");
  ASSERT_TRUE(null_value) << null_value.error().text;
  // A plain bind passes the null on as a success, so its callers have to check the address. The
  // required bind turns the same null into a symbol failure, with a fixed text because the loader
  // supplied none.
  EXPECT_EQ(*null_value, nullptr);
  auto required = bind_required_native_symbol(*library, "null_entry");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().failure, NativeBindFailure::symbol);
  EXPECT_EQ(required.error().text, kSymbolFailedWithoutText);

  auto missing = bind_required_native_symbol(*library, "absent_entry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, NativeBindFailure::symbol);
  EXPECT_NE(missing.error().text.find("absent_entry"), std::string::npos);
}

TEST(NativeLibrary, MacLibraryNamesBecomeThisPlatformsNames) {
  struct Case {
    const char* macos;
    const char* here;
  };
  // Only a `.dylib` at the very end is replaced: a bare `.dylib` becomes `.so`, while
  // `libx.dylib.txt` stays as it is.
  const Case cases[] = {{"libtranscribe.dylib", "libtranscribe.so"},
                        {"libggml-metal.dylib", "libggml-metal.so"},
                        {"contract.json", "contract.json"},
                        {"licenses/LICENSE", "licenses/LICENSE"},
                        {".dylib", ".so"},
                        {"libx.dylib.txt", "libx.dylib.txt"}};
  for (const Case& c : cases) EXPECT_EQ(platform::native_library_file_name(c.macos), c.here) << c.macos;
  EXPECT_TRUE(platform::is_native_library_file_name("libtranscribe.so"));
  EXPECT_FALSE(platform::is_native_library_file_name("libtranscribe.dylib"));
  EXPECT_FALSE(platform::is_native_library_file_name("contract.json"));
}

TEST(NativeLibrary, TheSherpaSetsDifferOnlyInTheDetectedQuery) {
  struct Case {
    const char* library;
    bool cpu_binds;
  };
  // The second library lacks just the detected query, so the GPU list binds in both, and the CPU
  // list fails in the second with that symbol named.
  const Case cases[] = {{FAKE_SHERPA_ONNX_LIBRARY, true}, {FAKE_SHERPA_ONNX_WITHOUT_DETECTED_LIBRARY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto library = open_native_library(c.library);
    ASSERT_TRUE(library) << library.error().text;
    auto gpu = bind_native_symbols(*library, kSherpaOnnxGpuSymbols);
    ASSERT_TRUE(gpu) << gpu.error().symbol;
    EXPECT_EQ(gpu->size(), kSherpaOnnxGpuSymbols.size());
    auto cpu = bind_native_symbols(*library, kSherpaOnnxCpuSymbols);
    EXPECT_EQ(cpu.has_value(), c.cpu_binds);
    if (!c.cpu_binds) {
      ASSERT_FALSE(cpu);
      EXPECT_EQ(cpu.error().symbol, "SherpaOnnxVoiceActivityDetectorDetected");
      EXPECT_EQ(cpu.error().error.failure, NativeBindFailure::symbol);
      EXPECT_NE(cpu.error().error.text.find("SherpaOnnxVoiceActivityDetectorDetected"), std::string::npos);
    }
  }
}

TEST(NativeLibrary, TheGpuSetIsTheCpuSetWithoutTheDetectedQueryInTheSameOrder) {
  std::vector<std::string_view> expected;
  for (auto name : kSherpaOnnxCpuSymbols) {
    if (name != "SherpaOnnxVoiceActivityDetectorDetected") expected.push_back(name);
  }
  // Comparing whole vectors checks the order too: two swapped names in the GPU list would fail.
  EXPECT_EQ(std::vector<std::string_view>(kSherpaOnnxGpuSymbols.begin(), kSherpaOnnxGpuSymbols.end()), expected);
}

}  // namespace
}  // namespace murmlet::platform
