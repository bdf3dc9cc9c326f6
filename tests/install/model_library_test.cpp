/*
 * Checks what the model library reports about hardware, model rows, install offers and queued
 * downloads, using temporary folders in place of a real models folder. Tests that depend on
 * downloads first put their own pins in force, because the catalog, the option list and the
 * install plan take no pins argument. Probes with fixed answers supply the memory and GPU figures,
 * so the numbers don't depend on the machine. Listing models can start a check of their files that
 * goes on after the call returns; the option and offer tests therefore wait for it to go idle
 * before they read the final state or let their folder go.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/runtime.h"
#include "features/models/library_commands.h"
#include "install/install_dispatch.h"
#include "json/json.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "store/store.h"
#include "support/app_state_samples.h"
#include "support/carried_runtimes.h"
#include "support/expected_catalog.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ScopedModelPins;
using testing::TempDir;
using testing::write_file;
using testing::write_model_file;

// The ULL suffix keeps products in 64 bits: 8 * kOneGiB is 8589934592, which no longer fits in 32
// bits.
constexpr std::uint64_t kOneGiB = 1ULL << 30;

// The kept NVIDIA answer is the process's; every test that measures starts and ends without one.
struct NoKeptGpuAnswer {
  // An answer left by an earlier test could serve the first read, and the query count would then
  // stay at 0 instead of reaching 1.
  NoKeptGpuAnswer() { forget_cuda_device_answer(); }
  ~NoKeptGpuAnswer() { forget_cuda_device_answer(); }
};

// Builds probes whose memory and GPU answers never change. The counter is a shared pointer because
// the lambda is copied along with the probes, and the copies must add to the same count that the
// test reads.
HardwareProbes fixed_probes(MemoryStatus memory, std::optional<CudaDevice> device,
                            std::shared_ptr<std::atomic<int>> queries, Clock clock) {
  return HardwareProbes{
      .read_memory = [memory] { return memory; },
      .query_gpu =
          [device, queries] {
            // Counts real queries, so a read served from the kept answer shows as an unchanged
            // count.
            queries->fetch_add(1);
            return device;
          },
      .clock = std::move(clock),
  };
}

// Walks the clock up to the edge of the five seconds: at 4999 ms the first answer is still used,
// at 5000 ms the GPU is asked again.
TEST(ModelLibrary, HardwareSummaryKeepsTheNvidiaAnswerForFiveSeconds) {
  NoKeptGpuAnswer fresh;
  // Time moves only through the advance calls below, so the window is tested to the millisecond
  // without sleeping.
  ManualClock manual = make_manual_clock();
  auto queries = std::make_shared<std::atomic<int>>(0);
  const MemoryStatus memory{.total_ram_bytes = 16 * kOneGiB, .available_ram_bytes = 9 * kOneGiB};
  HardwareProbes probes = fixed_probes(memory, CudaDevice{0, 8 * kOneGiB, 6 * kOneGiB}, queries, manual);

  HardwareSummary first = read_hardware_summary(probes);
  // Expected true although a device with its own memory is present, and again below without a
  // device, so the flag does not follow from the GPU answer.
  EXPECT_TRUE(first.unified_memory);
  EXPECT_EQ(first.total_ram_bytes, 16 * kOneGiB);
  EXPECT_EQ(first.available_ram_bytes, 9 * kOneGiB);
  EXPECT_EQ(first.dedicated_vram_bytes, 8 * kOneGiB);
  EXPECT_EQ(first.available_vram_bytes, 6 * kOneGiB);
  EXPECT_EQ(queries->load(), 1);

  // One millisecond short of the window: the figure comes from the kept answer and the count stays
  // at 1.
  advance(manual, std::chrono::milliseconds(4999));
  EXPECT_EQ(read_hardware_summary(probes).dedicated_vram_bytes, 8 * kOneGiB);
  EXPECT_EQ(queries->load(), 1);
  // The age is now exactly 5000 ms, which already counts as expired.
  advance(manual, std::chrono::milliseconds(1));
  read_hardware_summary(probes);
  EXPECT_EQ(queries->load(), 2);

  // Without a device, and with a probe that knows no memory figure, every figure is null.
  forget_cuda_device_answer();
  // The forget call above is needed because the answer fetched a moment ago is still inside its
  // five seconds and would supply 8 GiB here.
  HardwareSummary none = read_hardware_summary(fixed_probes(MemoryStatus{}, std::nullopt, queries, manual));
  EXPECT_TRUE(none.unified_memory);
  EXPECT_FALSE(none.total_ram_bytes || none.available_ram_bytes || none.dedicated_vram_bytes ||
               none.available_vram_bytes);
}

// Pins the JSON text that readers of the library depend on: the names, their order, and null in
// place of an unknown value.
TEST(ModelLibrary, JsonWritesEveryKeyInItsOrderWithNulls) {
  NoKeptGpuAnswer fresh;
  TempDir dir;
  // Starts from the built-in pins and swaps just the hosts, so the rows are judged by the built-in
  // file entries.
  ModelPins pins_with_hosts = built_in_model_pins();
  pins_with_hosts.hosts = testing::fixture_download_hosts();
  ScopedModelPins pins(std::move(pins_with_hosts));
  auto queries = std::make_shared<std::atomic<int>>(0);
  // Only the total RAM is given. It must come out as 8 * 1073741824 = 8589934592 in the hardware
  // object, with the other three figures null.
  ModelLibrary library = build_model_catalog(
      dir / "models", Settings{},
      fixed_probes(MemoryStatus{.total_ram_bytes = 8 * kOneGiB}, std::nullopt, queries, system_clock()));

  auto text = model_library_json(library);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The order checks rely on the parsed record keeping the written order. A record that sorted its
  // keys would put guidance before hardware and fail the first comparison.
  json::Record document = json::Record::parse(*text);

  auto keys = [](const json::Record& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
  };
  EXPECT_EQ(keys(document), (std::vector<std::string>{"hardware", "models", "guidance"}));
  // Compared as dumped text, which fixes the number format and the nulls as well as the order of
  // the keys.
  EXPECT_EQ(document["hardware"].dump(),
            R"({"unifiedMemory":true,"totalRamBytes":8589934592,"availableRamBytes":null,"dedicatedVramBytes":null,)"
            R"("availableVramBytes":null})");
  EXPECT_EQ(document["guidance"], std::string(kModelLibraryGuidance));
  // Adding or dropping a catalog entry changes this count, so the two have to be updated together.
  ASSERT_EQ(document["models"].size(), 39u);

  const std::vector<std::string> row_keys = {
      "id",         "name",        "kind",        "roles",         "family",       "languages",       "older",
      "deprecated", "diskBytes",   "ramMinBytes", "ramMaxBytes",   "vramMinBytes", "vramMaxBytes",    "memoryBasis",
      "guidance",   "evidence",    "backend",     "compatibility", "state",        "downloadedBytes", "totalBytes",
      "error",      "installable", "removable",   "usedBy",        "revision",     "quantization",    "contextTokens",
      "supported",  "stage"};
  // A row carries all 30 keys even where a value does not apply to it; such a value is written as
  // null and its key is not left out.
  for (const json::Record& row : document["models"]) EXPECT_EQ(keys(row), row_keys) << row["id"];

  // Returns a copy of the row, or a default record when no row has the id.
  auto row = [&](std::string_view id) {
    for (const json::Record& model : document["models"]) {
      if (model["id"] == id) return model;
    }
    return json::Record();
  };
  // The rules entry has no files to fetch, so it counts as installed even though this test puts
  // nothing on disk, and its memory and context figures are null.
  const json::Record rules = row("local-rules");
  EXPECT_EQ(rules["kind"], "cleanup");
  EXPECT_EQ(rules["state"], "installed");
  EXPECT_TRUE(rules["ramMinBytes"].is_null());
  EXPECT_TRUE(rules["contextTokens"].is_null());
  EXPECT_TRUE(rules["error"].is_null());
  EXPECT_TRUE(rules["stage"].is_null());
  // Default-constructed settings already select the rules for cleanup, which is why the row is in
  // use without any setting being changed.
  EXPECT_EQ(rules["usedBy"], json::Record::array({"cleanup"}));
  const json::Record granite = row("granite-speech-4.1-2b-nar-q8");
  EXPECT_EQ(granite["contextTokens"], 4096);
  EXPECT_EQ(granite["roles"], json::Record::array({"meetingSpeech"}));
  EXPECT_EQ(row("nemotron-3-diarization")["kind"], "diarization");
  EXPECT_EQ(row("murmlet-punct-v2")["kind"], "punctuation");
  // The catalog has its own word for this model, whereas the option list in the next test reports
  // the same id as not-installed.
  EXPECT_EQ(row("moonshine-small")["state"], "unavailable");
}

// Lists the same folder twice, before and after its one complete model has been verified, to show
// the step from checking to installed.
TEST(ModelLibrary, SpeechOptionsListSpeechAndTextModelsWithTheirState) {
  TempDir dir;
  const fs::path models = dir / "models";
  ModelPins fixture = built_in_model_pins();
  // The helper writes 2048 bytes and returns the matching pin, which replaces the built-in one
  // under the same key. Verification can then succeed on this small file.
  fixture.files.insert_or_assign(
      "whisper.cpp/ggml-large-v3-turbo.bin",
      write_model_file(models / "optional/whisper-turbo-metal/ggml-large-v3-turbo.bin", model_bytes(2048, 5)));
  ScopedModelPins pins(std::move(fixture));
  // A Moonshine folder is measured even though the model cannot run here.
  write_file(models / "moonshine/models/small-streaming-123m-en/encoder.ort", "12345");

  // This first listing finds the turbo file and reports it as checking; the result of the check is
  // read further down.
  std::vector<Model> options = list_speech_model_options(models);

  std::vector<std::string> ids;
  for (const Model& model : options) ids.push_back(model.id);
  // The dictation models family by family, the live preview left out, then the text models.
  using testing::kind_of;
  // The order of the kinds is the expected order of the options. The text descriptors and the
  // rules entry come last, and the loop below relies on that.
  const std::vector<std::string> expected = testing::expected_ids_of_kinds(
      {kind_of<WhisperMetalModel>, kind_of<MoonshineModelEntry>, kind_of<OptionalSherpaModel>,
       kind_of<OptionalWhisperModel>, kind_of<GpuSpeechModel>, kind_of<GgufSpeechModel>, kind_of<TextModelDescriptor>,
       kind_of<LocalRulesEntry>},
      false);
  // Stops the test on a mismatch, since the later lookups assume these ids are present.
  ASSERT_EQ(ids, expected);

  // DuzuvuVira has no published pin. The Qwen3-ASR rows' speech detector loads the ONNX Runtime
  // this installation carries, so its download (the Silero model) is pinned.
  const std::vector<std::string> installable = {
      "whisper-small-metal", "whisper-turbo-metal", "qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q4-metal",
      "lfm2.5-1.2b",         "lfm2.5-2.6b",         "qwen3-4b-instruct-2507"};
  for (const Model& model : options) {
    SCOPED_TRACE(model.id);
    EXPECT_EQ(model.installable, std::ranges::find(installable, model.id) != installable.end());
    // The last six expected ids are the text models and local-rules. The 6 has to follow when a
    // text model is added or removed, or the kind check below goes wrong.
    const bool text_model = std::ranges::find(expected.end() - 6, expected.end(), model.id) != expected.end();
    EXPECT_EQ(model.kind, text_model ? ModelKind::Cleanup : ModelKind::Asr);
    if (model.id == "local-rules") {
      // Installed and ready from the start, as there is no file to verify.
      EXPECT_EQ(model.state, "installed");
      EXPECT_TRUE(model.ready);
    } else if (model.id == "whisper-turbo-metal") {
      // Present but not confirmed yet.
      EXPECT_EQ(model.state, "checking");
      EXPECT_FALSE(model.ready);
      // Files still being checked can be neither used nor removed, even though they are all there.
      EXPECT_FALSE(model.removable);
    } else {
      // This also covers moonshine-small, whose folder holds a single stray file: bytes on disk
      // alone do not make a model installed.
      EXPECT_EQ(model.state, "not-installed");
      EXPECT_FALSE(model.ready);
    }
  }
  // Precondition: the id is in the list, because the search result is dereferenced without a test.
  // The option is returned as a copy, so it outlives a temporary list.
  auto option = [&](const std::vector<Model>& list, std::string_view id) {
    return *std::ranges::find(list, id, &Model::id);
  };
  // The size is what lies on disk: "12345" is 5 bytes, and the medium model has no folder, which
  // gives 0.
  EXPECT_EQ(option(options, "moonshine-small").size_bytes, 5u);
  EXPECT_EQ(option(options, "moonshine-medium").size_bytes, 0u);
  EXPECT_EQ(option(options, "whisper-turbo-metal").description, "Multilingual · CPU");
  EXPECT_TRUE(
      option(options, "whisper-small-fp32-cuda")
          .description.ends_with(" First install adds the shared NVIDIA CUDA 13 runtime (~1.43 GiB, one-time)."));

  // Without this wait the second listing could still find the check running and report checking
  // again.
  wait_for_model_verification_idle();
  const Model turbo = option(list_speech_model_options(models), "whisper-turbo-metal");
  EXPECT_EQ(turbo.state, "installed");
  EXPECT_TRUE(turbo.ready);
  EXPECT_TRUE(turbo.removable);
  EXPECT_EQ(turbo.size_bytes, 2048u);
}

// A row is offered for install only while every file its install would fetch has a pin: its own
// files, and the runtime files it adds while they are missing. The library, the option list and
// the install plan agree, and the library says why a row is not offered.
TEST(ModelLibrary, OffersOnlyRowsWhoseDownloadsArePinned) {
  // The hardware summary is part of the catalog built for each case, so a kept GPU answer from
  // another test must not enter it.
  NoKeptGpuAnswer fresh;
  // One row of the table. The ids listed under offered must be installable, and the remaining ids
  // under test must not be.
  struct Case {
    const char* name;
    std::vector<std::string> unpinned;  // keys taken out of the shipped pins
    bool runtimes_in_place;
    std::vector<std::string> offered;
  };
  // Chosen for their different needs: two models that need their own file, one that also needs the
  // speech detector, and a text model that needs the llama.cpp runtime.
  const std::vector<std::string> ids = {"whisper-small-metal", "whisper-turbo-metal", "qwen3-asr-1.7b-q8-metal",
                                        "lfm2.5-1.2b"};
  // Traced for the second case: turbo loses its own file's pin, the text model loses the runtime
  // archive's pin, and Qwen3-ASR still lacks the detector's, which leaves whisper-small-metal. In
  // the third case the runtimes are on disk, so the last two come back, but turbo's own file is
  // still unpinned.
  const std::vector<Case> cases = {
      // The Qwen3-ASR model needs the speech detector, whose ONNX Runtime library has no digest.
      {"shipped pins", {}, false, {"whisper-small-metal", "whisper-turbo-metal", "lfm2.5-1.2b"}},
      // Without a runtime of the installation (the macOS values below) the text model's install
      // fetches the runtime archive, so it needs that pin; where the installation carries the
      // server it does not (checked after the table).
      {"a model file and the Metal runtime archive unpinned",
       {"whisper.cpp/ggml-large-v3-turbo.bin", "llama-b10964-bin-macos-arm64.tar.gz"},
       false,
       {"whisper-small-metal"}},
      // Runtimes that are there already are not downloaded, so their pins are not needed.
      {"the same with the runtimes in place",
       {"whisper.cpp/ggml-large-v3-turbo.bin", "llama-b10964-bin-macos-arm64.tar.gz"},
       true,
       {"whisper-small-metal", "qwen3-asr-1.7b-q8-metal", "lfm2.5-1.2b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The macOS values: the runtimes come into the models folder, as no installation carries them.
    testing::ScopedCarriedRuntimes macos_values;
    TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    ModelPins fixture = built_in_model_pins();
    fixture.hosts = testing::fixture_download_hosts();
    // Erasing the key leaves the file known to the model but without a pin, which is the condition
    // under test.
    for (const std::string& key : c.unpinned) fixture.files.erase(key);
    if (c.runtimes_in_place) {
      // Has to run before the fixture is moved into the scoped pins below, since it adds to the
      // fixture as well as to the folder.
      testing::pin_installed_speech_detector(fixture, models);
      const fs::path runtime = llama_metal_runtime_dir(models);
      // The marker names the release the runtime came from and ends with a newline. It is written
      // along with the binaries so that the folder passes for a complete install of the current
      // release.
      write_file(runtime / kLlamaRuntimeReleaseMarker, std::string(kLlamaRuntimeRelease) + "\n");
      for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                               "libllama.dylib", "libllama-server-impl.dylib"}) {
        // Each file holds just its own name, so its presence is what counts here.
        write_file(runtime / name, name);
      }
    }
    ScopedModelPins pins(std::move(fixture));

    auto queries = std::make_shared<std::atomic<int>>(0);
    // Goes through the JSON, so the offer is checked in the form a reader of the library receives.
    auto text = model_library_json(
        build_model_catalog(models, Settings{}, fixed_probes(MemoryStatus{}, std::nullopt, queries, system_clock())));
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const json::Record document = json::Record::parse(*text);
    const std::vector<Model> options = list_speech_model_options(models);
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const bool offered = std::ranges::find(c.offered, id) != c.offered.end();
      // Points into the parsed document, which outlives the loop body. The assertion below stops
      // the test if the id has no row.
      const json::Record* row = nullptr;
      for (const json::Record& candidate : document["models"]) {
        if (candidate["id"] == id) row = &candidate;
      }
      ASSERT_NE(row, nullptr);
      EXPECT_EQ((*row)["installable"], offered);
      // Stays true for rows that are not offered: a missing pin blocks the download and says
      // nothing about whether the model can run.
      EXPECT_EQ((*row)["supported"], true);
      // Holds in both directions: the message closes the guidance of a row that is not offered,
      // and is absent from one that is.
      EXPECT_EQ((*row)["guidance"].get<std::string>().ends_with(kUnpinnedDownloadMessage), !offered);
      EXPECT_EQ(std::ranges::find(options, id, &Model::id)->installable, offered);
      auto plan = build_install_plan(models, id);
      EXPECT_EQ(plan.has_value(), offered);
      // The error is read only when there is one; a plan that wrongly succeeded has already been
      // reported by the line above.
      if (!offered && !plan) {
        EXPECT_EQ(plan.error().message, kUnpinnedDownloadMessage);
      }
    }
    // The folder and the pins go at the end of this iteration, so a check that is still running
    // has to finish first.
    wait_for_model_verification_idle();
  }

  // Where the installation carries llama.cpp's server, a local text model's install fetches no
  // runtime, so the archive's pin is not needed.
  TempDir dir;
  // The scoped macOS values ended with the loop, so the runtimes carried by default apply again
  // from here on.
  const fs::path models = dir / "models";
  fs::create_directories(models);
  ModelPins fixture = built_in_model_pins();
  fixture.hosts = testing::fixture_download_hosts();
  // The same pin whose absence withdrew lfm2.5-1.2b in the second case above.
  fixture.files.erase("llama-b10964-bin-macos-arm64.tar.gz");
  ScopedModelPins pins(std::move(fixture));
  const std::vector<Model> options = list_speech_model_options(models);
  EXPECT_TRUE(std::ranges::find(options, "lfm2.5-1.2b", &Model::id)->installable);
  auto plan = build_install_plan(models, "lfm2.5-1.2b");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // The plan's total is the model file alone. A runtime archive in the plan would make it larger.
  EXPECT_EQ(plan->download_bytes, find_text_model_descriptor("lfm2.5-1.2b")->size_bytes);
  wait_for_model_verification_idle();
}

// Goes through the command, which takes just the runtime and finds both the models folder and the
// selected models from it.
TEST(ModelLibrary, GetModelLibraryAnswersWithTheSnapshotsSettings) {
  NoKeptGpuAnswer fresh;
  TempDir dir;
  // Made first because fs::canonical fails on a path that does not exist.
  fs::create_directories(dir / "data/models");
  Settings settings;
  settings.asr_model = "whisper-turbo-metal";
  Runtime runtime(make_data_store(fs::canonical(dir / "data")),
                  initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
  // Both sides are canonical, so the comparison also holds where the temporary folder is reached
  // through a symbolic link.
  EXPECT_EQ(models_folder(runtime.store), fs::canonical(dir / "data") / "models");

  auto library = get_model_library(runtime);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  json::Record document = json::Record::parse(model_library_json(*library).value());
  for (const json::Record& row : document["models"]) {
    if (row["id"] == "whisper-turbo-metal") {
      // The selected speech model is listed under asr, while moonshine-medium below has an empty
      // list, which shows that the runtime's settings were used and not the defaults.
      EXPECT_EQ(row["usedBy"], json::Record::array({"asr"}));
    }
    if (row["id"] == "moonshine-medium") {
      EXPECT_EQ(row["usedBy"], json::Record::array());
    }
  }

  // Once the app state is poisoned, the command has to return an error instead of building a
  // library from it.
  testing::poison(runtime.app_state);
  auto refused = get_model_library(runtime);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kInterruptedOperationMessage);
}

// Only rows that are not installed show the queue; a queue that cannot be read changes nothing.
TEST(QueuedSetupDownloads, MarkOnlyNotInstalledRowsThatWaitInTheQueue) {
  // Makes a new library on each call, because marking changes the rows in place and one case must
  // not affect the next.
  auto library_with = [] {
    ModelLibrary library;
    for (auto [id, state] : {std::pair{"waiting", InstallState::NotInstalled},
                             {"idle", InstallState::NotInstalled},
                             {"present", InstallState::Installed},
                             {"fetching", InstallState::Downloading},
                             {"elsewhere", InstallState::Unavailable},
                             {"failed", InstallState::Failed}}) {
      library.models.push_back(CatalogModel{.id = id, .state = state});
    }
    return library;
  };
  // Joins id and state into one string per row, so a single comparison covers the order and the
  // state of all rows.
  auto words = [](const ModelLibrary& library) {
    std::vector<std::string> rows;
    for (const CatalogModel& row : library.models)
      rows.push_back(row.id + " " + std::string(install_state_word(row.state)));
    return rows;
  };
  const std::vector<std::string> unmarked = words(library_with());

  struct Case {
    const char* name;
    // No value means that no file is written, which differs from a file with an empty queue.
    std::optional<std::string> progress_file;
    std::vector<std::string> expected;
  };
  // Names five of the six rows. "idle" is left out, so it stays because it is not queued, while
  // the other four that stay do so because of their state.
  const std::string queue_all =
      R"({"seen":false,"profile":null,"downloads":["waiting","present","fetching","elsewhere","failed"]})";
  const std::vector<Case> cases = {
      {"queued",
       queue_all,
       {"waiting queued", "idle not-installed", "present installed", "fetching downloading", "elsewhere unavailable",
        "failed failed"}},
      {"no record", std::nullopt, unmarked},
      {"unreadable record", std::string("{not json"), unmarked},
      {"empty queue", std::string(R"({"seen":true,"profile":null,"downloads":[]})"), unmarked},
  };
  for (const Case& c : cases) {
    TempDir data;
    // The record lies directly in the data folder, whose path is what the marking call receives.
    if (c.progress_file) write_file(data / "setup-seen.json", *c.progress_file);
    ModelLibrary library = library_with();
    mark_queued_setup_downloads(library, data.path());
    EXPECT_EQ(words(library), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace murmlet
