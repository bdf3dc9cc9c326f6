#include "models/model_pins.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_dispatch.h"
#include "install/model_catalog.h"
#include "models/installed_models.h"
#include "platform/native_runtimes.h"
#include "support/carried_runtimes.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedModelPins;
using testing::TempDir;

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A commit, or a release tag such as "v0.3.1" or "b10964"; branch names such as "main" are neither.
bool is_fixed_revision(const std::string& revision) {
  static const std::regex tag(R"(v?[0-9]+(\.[0-9]+)*|b[0-9]+)");
  return is_lower_hex(revision, 40) || std::regex_match(revision, tag);
}

std::string_view name_part(std::string_view repository) { return repository.substr(repository.rfind('/') + 1); }

// Files whose size is published but whose digest is not: the pin keeps the size for the
// archive's member check, and the file never verifies.
constexpr std::string_view kSizeOnlyPins[] = {"onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"};

TEST(BuiltInModelPins, EveryValueHasTheFormOfAPublishedOne) {
  const ModelPins pins = built_in_model_pins();
  ASSERT_FALSE(pins.files.empty());
  for (const auto& [key, pin] : pins.files) {
    SCOPED_TRACE(key);
    EXPECT_GT(pin.size_bytes, 0u);
    if (std::ranges::find(kSizeOnlyPins, key) != std::end(kSizeOnlyPins)) {
      EXPECT_EQ(pin.sha256, "");
    } else {
      EXPECT_TRUE(is_lower_hex(pin.sha256, 64)) << pin.sha256;
    }
  }
  for (const auto& [key, pin] : pins.repositories) {
    SCOPED_TRACE(key);
    if (!pin.repository.empty()) {
      // "owner/name", where the name is the key's own: a misspelt owner or name fails here.
      const std::size_t slash = pin.repository.find('/');
      EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < pin.repository.size() &&
                  pin.repository.find('/', slash + 1) == std::string::npos)
          << pin.repository;
      EXPECT_EQ(name_part(pin.repository), name_part(key));
    }
    if (!pin.revision.empty()) {
      EXPECT_TRUE(is_fixed_revision(pin.revision)) << pin.revision;
    }
  }
}

// The rows this build offers, read with the pins it ships: a row offered for install plans every
// download from the hub at a pinned commit with a full pin; every other row says why not, and
// its install is refused before anything is fetched.
TEST(BuiltInModelPins, EveryRowOfferedHereIsPinnedOrShowsWhyNot) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  ScopedModelPins pins(built_in_model_pins());
  const std::vector<CatalogModel> rows = build_catalog_rows(models, Settings{});

  const std::regex hub_url(R"(https://huggingface\.co/[^/]+/[^/]+/resolve/([0-9a-f]{40})/[^/].*)");
  const std::vector<std::string_view> refusals = {kUnpinnedDownloadMessage,
                                                  "Download is unavailable until the model upload is complete.",
                                                  "Download is not available yet."};
  std::vector<std::string> installable;
  std::vector<std::string> refused;
  for (const CatalogModel& row : rows) {
    if (!available_on_this_mac(row.id) || row.id == "local-rules") continue;
    SCOPED_TRACE(row.id);
    auto plan = build_install_plan(models, row.id);
    if (row.installable) {
      installable.push_back(row.id);
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      EXPECT_GT(plan->download_bytes, 0u);
      ASSERT_FALSE(plan->downloads.empty());
      for (const PlannedDownload& download : plan->downloads) {
        EXPECT_TRUE(std::regex_match(download.url, hub_url)) << download.url;
        EXPECT_TRUE(is_lower_hex(download.sha256, 64)) << download.sha256;
        EXPECT_GT(download.size_bytes, 0u);
      }
      EXPECT_TRUE(std::ranges::none_of(refusals, [&](std::string_view text) { return row.guidance.ends_with(text); }));
    } else {
      refused.push_back(row.id);
      EXPECT_TRUE(std::ranges::any_of(refusals, [&](std::string_view text) { return row.guidance.ends_with(text); }))
          << row.guidance;
      EXPECT_FALSE(plan.has_value());
    }
  }
  EXPECT_EQ(installable, (std::vector<std::string>{"whisper-small-metal", "whisper-turbo-metal", "lfm2.5-1.2b",
                                                   "lfm2.5-2.6b", "qwen3-4b-instruct-2507"}));
  // Granite, the diarization files and DuzuvuVira have no published pins, the punctuation
  // packages no published revision, and the Qwen3-ASR rows need the speech detector, whose
  // ONNX Runtime library has no published digest.
  EXPECT_EQ(refused, (std::vector<std::string>{"qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q4-metal",
                                               "granite-speech-4.1-2b-nar-q8", "nemotron-3-diarization",
                                               "murmlet-punct-v1", "murmlet-punct-v2", "duzuvuvira-mini-q4_k_m"}));
}

// Where the installation carries llama.cpp's server and ONNX Runtime, a Qwen3-ASR row downloads
// only its decoder, its projector and the speech detector's model, which are all pinned.
TEST(BuiltInModelPins, WithTheInstallationsRuntimesQwen3AsrRowsNeedOnlyTheirOwnFiles) {
  TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  platform::NativeRuntimes carried{.llama_dir = dir / "vendor/llama",
                                   .onnx_runtime_library = dir / "vendor/libonnxruntime.so"};
  for (std::string_view name : platform::kLlamaRuntimeFileNames) testing::write_file(carried.llama_dir / name, "x");
  testing::write_file(carried.onnx_runtime_library, "x");
  testing::ScopedCarriedRuntimes installation(carried);
  ScopedModelPins pins(built_in_model_pins());
  constexpr std::uint64_t kSileroBytes = 643'854;
  for (std::string_view id : {"qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q4-metal"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(has_unpinned_download(models, id));
    auto plan = build_install_plan(models, id);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    auto model = find_qwen3_gguf_model(id);
    ASSERT_TRUE(model);
    EXPECT_EQ(plan->download_bytes, model->decoder.size_bytes + model->projector.size_bytes + kSileroBytes);
  }
}

}  // namespace
}  // namespace murmlet
