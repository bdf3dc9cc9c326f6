/*
 * Builds the model catalog from a temporary models folder and checks the rows: state, sizes,
 * flags, notes and which settings use them. A row draws on the pins in force, the files found, the
 * settings, and the process-wide install and resource state, so a test sets these first and then
 * calls build_catalog_rows. Small made-up files stand for models, with pins computed from their
 * bytes. Digests are confirmed apart from the building of rows, so a test that expects an
 * installed pinned model has to wait for that check first. Entries, labels and names in shared
 * state are removed by scoped helpers.
 */
#include "install/model_catalog.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "install/install_state.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/punctuation_package.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/carried_runtimes.h"
#include "support/expected_catalog.h"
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

// Both revisions have forty hexadecimal digits, and V2 mixes upper and lower case. The length
// matters: the punctuation test cuts one digit off V2 and expects the row to count as unpinned.
constexpr std::string_view kPunctuationRevisionV1 = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kPunctuationRevisionV2 = "89ABCDEF0123456789abcdef0123456789ABCDEF";

// The built-in tables with hosts of the tests and both punctuation packages pinned, as a
// released build has them.
ModelPins catalog_pins() {
  // A copy to change freely; it takes effect once a test hands it to ScopedModelPins. Tests add
  // the pins of their own files before that.
  ModelPins pins = built_in_model_pins();
  pins.hosts = testing::fixture_download_hosts();
  pins.repositories.insert_or_assign("murmlet-punct-v1", RepositoryPin{"", std::string(kPunctuationRevisionV1)});
  pins.repositories.insert_or_assign("murmlet-punct-v2", RepositoryPin{"", std::string(kPunctuationRevisionV2)});
  return pins;
}

// The reference points into `rows`. When the list is a temporary, as in
// row_of(build_catalog_rows(...), id), the caller must copy the row within the same statement,
// which is why many tests hold a CatalogModel by value.
const CatalogModel& row_of(const std::vector<CatalogModel>& rows, std::string_view id) {
  auto found = std::ranges::find(rows, id, &CatalogModel::id);
  // An exception fails the one test with the missing id in its message, where going on would read
  // past the end of the list.
  if (found == rows.end()) throw std::runtime_error(fmt::format("no row {}", id));
  return *found;
}

// Takes the flag as a pointer to member, so one function serves `older`, `deprecated` and any
// other bool. The ids keep the order of the rows.
std::vector<std::string> ids_where(const std::vector<CatalogModel>& rows, bool CatalogModel::*flag) {
  std::vector<std::string> ids;
  for (const CatalogModel& row : rows) {
    if (row.*flag) ids.push_back(row.id);
  }
  return ids;
}

// Entries of the process-wide install-state table and label map made by one test, removed after.
struct InstallEntries {
  std::vector<std::string> ids;
  // Putting the same id again replaces its entry, which lets a test go through several phases with
  // one row. The id is then listed more than once, and erasing it again does nothing.
  void put(const std::string& id, InstallPhase phase, std::uint64_t done, std::uint64_t total,
           std::optional<std::string> message = std::nullopt) {
    auto guard = lock_install_state();
    ASSERT_TRUE(guard.has_value());
    (**guard).insert_or_assign(
        id, InstallEntry{std::move(message), std::make_shared<std::atomic<bool>>(false), done, total, phase});
    ids.push_back(id);
  }
  ~InstallEntries() {
    if (auto guard = lock_install_state()) {
      for (const std::string& id : ids) (*guard)->erase(id);
    }
    // Runs after the guard of the `if` has ended, so the labels are changed without holding the
    // table lock, and they go even when that lock could not be had.
    for (const std::string& id : ids) set_install_item_label(id, std::nullopt);
  }
};

// Names a model in the process-wide resource state for one test.
struct LocalUse {
  // Fills in the speech side: a job makes a row busy, a loaded model makes it ready. The lock is
  // given up before build_catalog_rows needs to look.
  LocalUse(std::optional<std::string> speech_job, std::optional<std::string> loaded_speech) {
    auto state = lock_resource_state();
    EXPECT_TRUE(state.has_value());
    (*state)->active_speech_job = std::move(speech_job);
    (*state)->loaded_speech_model = std::move(loaded_speech);
  }
  // Empties both names, so a test limits the use to a block and can check the row again after it.
  ~LocalUse() {
    if (auto state = lock_resource_state()) {
      (*state)->active_speech_job.reset();
      (*state)->loaded_speech_model.reset();
    }
  }
};

TEST(ModelCatalog, FreshModelsFolderListsEveryRowInCatalogOrder) {
  TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  ScopedModelPins pins(catalog_pins());

  std::vector<CatalogModel> rows = build_catalog_rows(models, Settings{});

  const std::vector<std::string> expected = testing::expected_catalog_order();
  // Uses the found element without checking for the end, so it may be called just for ids in the
  // expected catalog.
  auto available_here = [](std::string_view id) {
    return std::ranges::find(testing::kExpectedCatalog, id, &testing::ExpectedCatalogModel::id)->available_here;
  };
  std::vector<std::string> ids;
  for (const CatalogModel& row : rows) ids.push_back(row.id);
  // Stops the test on a different list. The loop below looks each id up in the expected catalog
  // and relies on finding it.
  ASSERT_EQ(ids, expected);
  // Available here, but a file of theirs has no pin. The Qwen3-ASR rows' speech detector loads
  // the ONNX Runtime this installation carries, so only its pinned Silero model is downloaded.
  const std::vector<std::string> unpinned = {"granite-speech-4.1-2b-nar-q8", "nemotron-3-diarization",
                                             "duzuvuvira-mini-q4_k_m"};

  for (const CatalogModel& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(available_on_this_mac(row.id), available_here(row.id));
    EXPECT_FALSE(row.stage.has_value());
    EXPECT_FALSE(row.error.has_value());
    EXPECT_FALSE(row.removable);
    if (available_on_this_mac(row.id)) {
      EXPECT_TRUE(row.supported);
      // The rules need no files, so that row is installed even in an empty folder, with nothing to
      // install or remove.
      EXPECT_EQ(row.state, row.id == "local-rules" ? InstallState::Installed : InstallState::NotInstalled);
      const bool pinned = std::ranges::find(unpinned, row.id) == unpinned.end();
      EXPECT_EQ(row.installable, row.id != "local-rules" && pinned);
      // The guidance ends with this message exactly on the rows whose files lack a pin. A missing
      // pin does not change the state or the supported flag; it just takes away the install.
      EXPECT_EQ(row.guidance.ends_with(kUnpinnedDownloadMessage), !pinned);
      EXPECT_NE(row.compatibility, "This package requires Windows; choose a CPU model on this computer.");
    } else {
      // An unsupported row can be neither installed nor shown as missing: Unavailable takes the
      // place of NotInstalled.
      EXPECT_FALSE(row.supported);
      EXPECT_FALSE(row.installable);
      EXPECT_EQ(row.state, InstallState::Unavailable);
      EXPECT_EQ(row.compatibility, "This package requires Windows; choose a CPU model on this computer.");
    }
  }

  // Both lists are compared in catalog order, so moving a row breaks them as well as changing its
  // flag. No id carries both flags.
  EXPECT_EQ(ids_where(rows, &CatalogModel::older), (std::vector<std::string>{"whisper-large-v1", "whisper-large-v2"}));
  EXPECT_EQ(ids_where(rows, &CatalogModel::deprecated),
            (std::vector<std::string>{"qwen3-asr-1.7b", "whisper-medium", "whisper-medium.en", "whisper-large-v3",
                                      "whisper-small-fp32-cuda", "whisper-large-v3-turbo-fp32-cuda",
                                      "parakeet-tdt-0.6b-v2-fp16-cuda", "qwen3-asr-1.7b-fp16-cuda",
                                      "whisper-tiny-fp32-cuda"}));
  // Without the CUDA runtime every CUDA row carries the pause notice.
  EXPECT_TRUE(
      row_of(rows, "qwen3-asr-1.7b-fp16-cuda").guidance.starts_with("Sherpa CUDA runtime downloads are paused"));

  // The default settings select these three.
  for (const CatalogModel& row : rows) {
    SCOPED_TRACE(row.id);
    // Stays empty for the other rows, so the comparison also catches a model that is wrongly shown
    // as selected.
    std::vector<std::string> used_by;
    if (row.id == "moonshine-medium") used_by = {"asr"};
    if (row.id == "local-rules") used_by = {"cleanup"};
    if (row.id == "qwen3-4b-instruct-2507") used_by = {"notes"};
    EXPECT_EQ(row.used_by, used_by);
  }
}

TEST(ModelCatalog, MemoryNotesFollowTheRowAndThisMac) {
  TempDir dir;
  ScopedModelPins pins(catalog_pins());
  // The models folder does not exist in this test; the rows are built all the same.
  std::vector<CatalogModel> rows = build_catalog_rows(dir / "models", Settings{});

  const std::string cuda_sentence = "GPU range assumes full CUDA offload; CPU-only uses no VRAM.";
  const std::string mac_sentence = "On this computer the host estimate covers the CPU's memory, counted once.";
  const CatalogModel& lfm = row_of(rows, "lfm2.5-1.2b");
  // The two sentences exclude each other: the one about this computer must replace the CUDA one,
  // not follow it.
  EXPECT_NE(lfm.memory_basis.find(mac_sentence), std::string::npos);
  EXPECT_EQ(lfm.memory_basis.find(cuda_sentence), std::string::npos);
  EXPECT_EQ(lfm.backend, "llama.cpp · CPU");
  // The Mac pass rewrites the row, not the note.
  EXPECT_NE(memory_basis_note("lfm2.5-1.2b").find(cuda_sentence), std::string::npos);

  const CatalogModel& duzuvuvira = row_of(rows, "duzuvuvira-mini-q4_k_m");
  // For this row the note must stay whole at the start, since the CUDA sentence that the rewrite
  // would replace does not apply. Text may still be added after it.
  EXPECT_TRUE(duzuvuvira.memory_basis.starts_with(memory_basis_note("duzuvuvira-mini-q4_k_m")));
  EXPECT_EQ(duzuvuvira.memory_basis.find(mac_sentence), std::string::npos);
  const CatalogModel& bonsai = row_of(rows, "ternary-bonsai-2-27b");
  EXPECT_TRUE(bonsai.memory_basis.starts_with(memory_basis_note("ternary-bonsai-2-27b")));
  EXPECT_EQ(bonsai.backend, "PrismML llama-server fork (PQ2_0; CUDA)");

  // Copies the text, so it does not depend on the list. The fragments below pin the figures that
  // must not be mixed up between the two packages: 2.8 GB server and 3600 MiB planning for Q8,
  // 2.36 GB and 3000 MiB for Q4.
  const std::string q8 = row_of(rows, "qwen3-asr-1.7b-q8-metal").memory_basis;
  const std::string q4 = row_of(rows, "qwen3-asr-1.7b-q4-metal").memory_basis;
  for (std::string_view part :
       {"memory: Q8_0 decoder", "0 audio projector, 2.8 GB server", "at 2.91 GB combined", "The 3600 MiB planning"}) {
    EXPECT_NE(q8.find(part), std::string::npos) << part;
  }
  for (std::string_view part : {"memory: Q4_K_M decoder", "0 audio projector, 2.36 GB server", "at 2.35 GB combined",
                                "The 3000 MiB planning"}) {
    EXPECT_NE(q4.find(part), std::string::npos) << part;
  }

  struct Note {
    std::string_view id;
    std::string_view starts;
  };
  // First match wins: these ids have notes of their own before the Whisper and default rules.
  const Note notes[] = {
      {"whisper-small", "Observed 2026-09-28 app-worker peak RAM in holdout file mode: 1.28 GB"},
      {"whisper-tiny-fp32-cuda", "Provisional estimate, partly observed."},
      {"whisper-base",
       "Provisional estimate, not measured in Murmlet. Pinned int8 encoder/decoder + tokens (whisper-base,"},
      {"off", "Host-only rules;"},
      {"", "Host-only rules;"},
      {"some-other-model", "Unmeasured in Murmlet with this backend and context."},
  };
  // The function answers for every id it is given here: the empty id gets the same note as "off",
  // and an unknown one gets the general note instead of an error.
  for (const Note& note : notes) {
    EXPECT_TRUE(memory_basis_note(note.id).starts_with(note.starts)) << note.id;
  }
}

TEST(ModelCatalog, PresentFileShowsCheckingUntilItsDigestIsConfirmed) {
  TempDir dir;
  const fs::path models = dir / "models";
  ModelPins fixture = catalog_pins();
  // Returns the size and digest of the bytes just written. The file lies under its local path,
  // while the pin below is stored under the name of the download.
  FilePin pin = write_model_file(models / "optional/whisper-small-metal/ggml-small.bin", model_bytes(4096, 1));
  fixture.files.insert_or_assign("whisper.cpp/ggml-small.bin", pin);
  ScopedModelPins pins(std::move(fixture));

  // The size matches the pin but no digest is known yet, so the row says Checking, and building it
  // sets off the check in the background. Until that ends the model must not be offered for
  // removal.
  const CatalogModel first = row_of(build_catalog_rows(models, Settings{}), "whisper-small-metal");
  EXPECT_EQ(first.state, InstallState::Checking);
  EXPECT_FALSE(first.removable);
  // Without this wait the next row might still say Checking, depending on how fast the file is
  // read.
  wait_for_model_verification_idle();

  const CatalogModel confirmed = row_of(build_catalog_rows(models, Settings{}), "whisper-small-metal");
  EXPECT_EQ(confirmed.state, InstallState::Installed);
  EXPECT_TRUE(confirmed.removable);
  EXPECT_EQ(confirmed.disk_bytes, 4096u);
  EXPECT_EQ(confirmed.total_bytes, 4096u);

  // Damaging the file makes it missing again: its size no longer matches the pin.
  write_file(models / "optional/whisper-small-metal/ggml-small.bin", "short");
  // Needs no wait: 5 bytes against a pinned 4096 is settled by the size alone, before any digest
  // is computed.
  EXPECT_EQ(row_of(build_catalog_rows(models, Settings{}), "whisper-small-metal").state, InstallState::NotInstalled);
}

TEST(ModelCatalog, WindowsPackageCopiedHereKeepsItsStateAndCanBeRemoved) {
  TempDir dir;
  const fs::path models = dir / "models";
  ModelPins fixture = catalog_pins();
  // Raised before each file, so the seven files get seeds 11 to 17 and differ from one another. A
  // mix-up of two files of equal size would then fail on the digest.
  unsigned seed = 10;
  // The Whisper package shares this runtime folder and needs it to count as installed. The files
  // are pinned as well as written, like those of the package.
  for (std::string_view name : {"onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll"}) {
    fixture.files.insert_or_assign(
        fmt::format("sherpa-runtime-win-x64/{}", name),
        write_model_file(models / "optional/sherpa-runtime" / name, model_bytes(64, ++seed)));
  }
  fixture.files.insert_or_assign(
      "silero_vad.onnx", write_model_file(models / "optional/sherpa-runtime/silero_vad.onnx", model_bytes(64, ++seed)));
  // The download names carry the prefix "tiny-" and the names on disk do not. The pin is stored
  // under the first and the file written under the second.
  const std::pair<std::string_view, std::string_view> files[] = {{"tiny-encoder.int8.onnx", "encoder.int8.onnx"},
                                                                 {"tiny-decoder.int8.onnx", "decoder.int8.onnx"},
                                                                 {"tiny-tokens.txt", "tokens.txt"}};
  for (const auto& [remote, local] : files) {
    fixture.files.insert_or_assign(
        fmt::format("sherpa-onnx-whisper-tiny/{}", remote),
        write_model_file(models / "optional/whisper-tiny" / local, model_bytes(100, ++seed)));
  }
  ScopedModelPins pins(std::move(fixture));
  // Confirms the digests within this call. Without it the row built next would say Checking.
  ASSERT_EQ(optional_whisper_install_state(models, "whisper-tiny", WaitForDigest::Yes), InstallCheck::Installed);

  const CatalogModel row = row_of(build_catalog_rows(models, Settings{}), "whisper-tiny");
  // Files that are present win over Unavailable, so a user can see and delete a package that
  // cannot run here. Support and installing stay refused.
  EXPECT_EQ(row.state, InstallState::Installed);
  EXPECT_TRUE(row.removable);
  EXPECT_FALSE(row.supported);
  EXPECT_FALSE(row.installable);
  EXPECT_EQ(row.compatibility, "This package requires Windows; choose a CPU model on this computer.");
  // Three files of 100 bytes. The four runtime files of 64 bytes each lie in another folder and
  // are not counted.
  EXPECT_EQ(row.disk_bytes, 300u);  // the folder as measured
}

TEST(ModelCatalog, RowsShowTheInstallThatIsRunning) {
  TempDir dir;
  ScopedModelPins pins(catalog_pins());
  InstallEntries entries;
  const std::string id = "whisper-turbo-metal";

  struct Case {
    const char* what;
    InstallPhase phase;
    std::optional<std::string> message;
    InstallState state;
    std::optional<std::string> error;
    // Whether the label set for the install appears as the row's stage.
    bool shows_stage;
  };
  // Cancelled and failed differ in the message alone, as in the library rows. The cancel text is
  // turned into a state and is not shown as an error.
  const Case cases[] = {
      {"downloading", InstallPhase::Downloading, std::nullopt, InstallState::Downloading, std::nullopt, true},
      {"verifying", InstallPhase::Verifying, std::nullopt, InstallState::Verifying, std::nullopt, true},
      {"cancelled", InstallPhase::Failed, "Install cancelled.", InstallState::Cancelled, std::nullopt, false},
      {"failed", InstallPhase::Failed, "The disk is full.", InstallState::Failed, "The disk is full.", false},
      {"removing", InstallPhase::Removing, std::nullopt, InstallState::Busy, std::nullopt, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    entries.put(id, test.phase, 10, 100, test.message);
    // Set again for each phase, because the phases that show no stage must hide a label that
    // exists. With no label the check at the end would pass for the wrong reason.
    set_install_item_label(id, kModelFilesItemLabel);
    const CatalogModel row = row_of(build_catalog_rows(dir / "models", Settings{}), id);
    EXPECT_EQ(row.state, test.state);
    EXPECT_EQ(row.error, test.error);
    // The byte counts come from the entry in all five phases, so a failed or cancelled row still
    // shows how far it got.
    EXPECT_EQ(row.downloaded_bytes, 10u);
    EXPECT_EQ(row.total_bytes, 100u);
    EXPECT_EQ(row.stage, test.shows_stage ? std::optional<std::string>("model files") : std::nullopt);
  }
}

TEST(ModelCatalog, SelectedModelInLocalUseIsBusyOrReady) {
  TempDir dir;
  const fs::path models = dir / "models";
  ModelPins fixture = catalog_pins();
  fixture.files.insert_or_assign(
      "whisper.cpp/ggml-small.bin",
      write_model_file(models / "optional/whisper-small-metal/ggml-small.bin", model_bytes(512, 2)));
  ScopedModelPins pins(std::move(fixture));
  // Confirms the digest first, since an unconfirmed file would give Checking and hide the states
  // this test is about.
  ASSERT_EQ(check_catalog_model_files(models, "whisper-small-metal", WaitForDigest::Yes), InstallCheck::Installed);

  Settings settings;
  // One model in two roles: the row must name both, in the order "asr", then "meetingSpeech".
  settings.asr_model = "whisper-small-metal";
  settings.meeting_asr_model = "whisper-small-metal";
  {
    // Limited to this block, so the names are gone before the next one sets its own.
    LocalUse use(std::nullopt, "whisper-small-metal");
    const CatalogModel row = row_of(build_catalog_rows(models, settings), "whisper-small-metal");
    EXPECT_EQ(row.state, InstallState::Ready);
    EXPECT_EQ(row.used_by, (std::vector<std::string>{"asr", "meetingSpeech"}));
  }
  {
    // The model is loaded and also runs a job. The job wins, as a busy model must not be taken for
    // one that is free.
    LocalUse use("whisper-small-metal", "whisper-small-metal");
    EXPECT_EQ(row_of(build_catalog_rows(models, settings), "whisper-small-metal").state, InstallState::Busy);
  }
  // Both names were reset when the block ended, so the row falls back to what the files say.
  EXPECT_EQ(row_of(build_catalog_rows(models, settings), "whisper-small-metal").state, InstallState::Installed);
}

TEST(ModelCatalog, PunctuationRowsFollowTheirPinsAndTheInstalledManifest) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir dir;
  const fs::path models = dir / "models";
  ModelPins fixture = catalog_pins();
  // V2 unpinned: its revision is one digit short.
  fixture.repositories.insert_or_assign("murmlet-punct-v2",
                                        RepositoryPin{"", std::string(kPunctuationRevisionV2.substr(1))});
  // An installed V1 whose manifest comes from an earlier pin, and the shared ONNX Runtime.
  const fs::path package = models / "punctuation/murmlet-punct-v1";
  std::string records;
  // Adds up the sizes the manifest will list: 230 + 231 + 232 = 693 bytes, from 200 plus seeds 30
  // to 32.
  std::uint64_t manifest_total = 0;
  unsigned seed = 30;
  for (std::string_view name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    FilePin pin = write_model_file(package / name, model_bytes(200 + seed, seed));
    manifest_total += pin.size_bytes;
    // Doubled braces come out as single ones in the JSON. The first placeholder is the separator:
    // empty for the first record, a comma for the later ones.
    records += fmt::format(R"({}{{"name":"{}","bytes":{},"sha256":"{}"}})", records.empty() ? "" : ",", name,
                           pin.size_bytes, pin.sha256);
    ++seed;
  }
  // Written last, because it lists the sizes and digests of the three files above. The package is
  // checked against this manifest, and no pins are added for those files.
  write_file(package / "manifest.json", fmt::format(R"({{"schema":1,"id":"murmlet-punct-v1","files":[{}]}})", records));
  FilePin library =
      write_model_file(models / "optional/sherpa-runtime/libonnxruntime.1.28.2.dylib", model_bytes(300, 40));
  FilePin licence = write_model_file(models / "optional/sherpa-runtime/ONNXRUNTIME-LICENSE", "MIT");
  // The pins go by the path inside the downloaded archive, while the files lie directly in the
  // shared runtime folder.
  fixture.files.insert_or_assign("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib", library);
  fixture.files.insert_or_assign("onnxruntime-osx-arm64-1.28.2/LICENSE", licence);
  ScopedModelPins pins(std::move(fixture));
  // Needs the package files and the shared runtime alike, and waits for their digests so that the
  // rows below show the final state.
  ASSERT_EQ(punctuation_package_install_state(PunctuationModelId::V1, models, WaitForDigest::Yes),
            InstallCheck::Installed);

  std::vector<CatalogModel> rows = build_catalog_rows(models, Settings{});
  const CatalogModel& v1 = row_of(rows, "murmlet-punct-v1");
  EXPECT_EQ(v1.state, InstallState::Installed);
  // The sum from the manifest: neither manifest.json nor the shared runtime is counted.
  EXPECT_EQ(v1.disk_bytes, manifest_total);
  EXPECT_EQ(v1.total_bytes, manifest_total);
  EXPECT_TRUE(v1.removable);
  // An installed package can be installed again, here to replace files from an earlier pin with
  // those of the current revision.
  EXPECT_TRUE(v1.installable);
  EXPECT_EQ(v1.revision, kPunctuationRevisionV1);
  // The last word of the evidence text is the package's address, built from the host the tests
  // pin.
  EXPECT_EQ(v1.evidence.substr(v1.evidence.rfind(' ') + 1), "https://hub.test/Murmlet/murmlet-punct-v1");

  const CatalogModel& v2 = row_of(rows, "murmlet-punct-v2");
  EXPECT_EQ(v2.state, InstallState::NotInstalled);
  EXPECT_FALSE(v2.installable);
  EXPECT_FALSE(v2.removable);
  // The revision of 39 digits is not shown at all, so the row cannot name a version that could not
  // be downloaded.
  EXPECT_EQ(v2.revision, "");
  EXPECT_TRUE(v2.guidance.ends_with(" Download is not available yet."));
  EXPECT_EQ(v2.compatibility,
            "Windows x64 and this computer's CPU. Requires the shared ONNX Runtime; removal keeps it.");

  // Without the shared runtime the package does not count as installed, but its folder can still
  // be removed.
  fs::remove(models / "optional/sherpa-runtime/libonnxruntime.1.28.2.dylib");
  // The missing library file decides this without another wait. The row is copied, as its list
  // ends with the statement.
  const CatalogModel without_runtime = row_of(build_catalog_rows(models, Settings{}), "murmlet-punct-v1");
  EXPECT_EQ(without_runtime.state, InstallState::NotInstalled);
  EXPECT_TRUE(without_runtime.removable);
}

TEST(ModelCatalog, LegacyCleanupFileServesWithTheMetalRuntime) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir dir;
  const fs::path models = dir / "models";
  // Lies in the old folder for cleanup models. The test adds no pin for its 777 bytes.
  write_file(models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", model_bytes(777, 3));
  ScopedModelPins pins(catalog_pins());

  // The model file alone is not enough: without the runtime nothing could run it, so the row stays
  // NotInstalled.
  EXPECT_EQ(row_of(build_catalog_rows(models, Settings{}), "lfm2.5-1.2b").state, InstallState::NotInstalled);

  const fs::path runtime = models / "llama.cpp/runtime/mac-arm64";
  // The marker has to name the release the installer expects, and the six files below have to
  // exist. Their content is made up, so presence is what counts here.
  write_file(runtime / "murmlet-runtime-release", "b10964\n");
  for (std::string_view name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                                "libllama.dylib", "libllama-server-impl.dylib"}) {
    write_file(runtime / name, "binary");
  }
  const CatalogModel row = row_of(build_catalog_rows(models, Settings{}), "lfm2.5-1.2b");
  EXPECT_EQ(row.state, InstallState::Installed);
  // The size of the model file alone; the runtime serves other models too and is left out.
  EXPECT_EQ(row.disk_bytes, 777u);
  EXPECT_EQ(row.downloaded_bytes, 777u);
  // The legacy file is not the model's own file, so a removal would delete nothing.
  EXPECT_FALSE(row.removable);
}

}  // namespace
}  // namespace murmlet
