/*
 * Builds the rows of the model library and holds the texts and rules behind them. Each family
 * function starts from start_row, asks for the model's file check without waiting for digests,
 * merges it with the install table through catalog_install_state and fills in texts and sizes.
 * build_catalog_rows then runs passes over the finished rows, for deprecated models, for what this
 * computer can run and for downloads without pins, before it sorts them and adds the stage labels.
 * The passes overwrite fields the family functions set, so their order decides which text and
 * which installable flag a row ends with.
 */
#include "install/model_catalog.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <functional>
#include <numeric>
#include <utility>

#include "base/overloaded.h"
#include "base/text_utf8.h"
#include "install/llama_runtime_install.h"
#include "install/onnx_runtime_install.h"
#include "models/catalog_entry.h"
#include "models/diarization_model.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "models/package_identities.h"
#include "models/punctuation_package.h"
#include "models/shared_onnx_runtime.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "store/model_ids.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// These ids are compared for equality throughout the file, to pick texts, context sizes and
// availability. An id that changes in the model tables but not here silently falls to the general
// branches.
constexpr std::string_view kBonsaiTextModelId = "ternary-bonsai-2-27b";
constexpr std::string_view kDuzuvuViraTextModelId = "duzuvuvira-mini-q4_k_m";
constexpr std::string_view kMoonshineMediumId = "moonshine-medium";
constexpr std::string_view kMoonshineSmallId = "moonshine-small";
constexpr std::string_view kLivePreviewId = "moonshine-tiny-streaming";

// The repository of the Granite weights, whose revision the Granite row shows.
constexpr std::string_view kGraniteWeightsRepositoryKey = "granite-speech-4.1-2b-nar-gguf";
// The one-time download of the shared CUDA runtime that other builds of the program install.
constexpr std::string_view kCudaRuntimeDownloadPin = "sherpa-onnx-cuda13-runtime-win-x64";

constexpr std::string_view kRequiresWindows = "This package requires Windows; choose a CPU model on this computer.";
constexpr std::string_view kCudaPauseNotice =
    "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
    "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.";
constexpr std::string_view kCudaSentence = "GPU range assumes full CUDA offload; CPU-only uses no VRAM.";
constexpr std::string_view kAppleSiliconSentence =
    "On this computer the host estimate covers the CPU's memory, counted once.";

// The texts the rows of the llama.cpp Qwen3-ASR records show.
struct GgufTexts {
  // The exact key for find_gguf_texts; there is no prefix match.
  std::string_view id;
  // Empty means the sentence is built by q4_licence from the decoder's repository.
  std::string_view licence;
  std::string_view runtime;
  std::string_view quantization;
  std::string_view hardware;
  std::string_view description;
  std::string_view note;  // empty: the pinned-size sentence of the record
};

constexpr std::string_view kQ8Licence = "Apache-2.0 (Qwen3-ASR weights; GGUF conversion by ggml-org); llama.cpp MIT";
// The community publisher of the Q4_K_M decoder is named by its repository pin.
constexpr std::string_view kQ4LicenceFormat =
    "Apache-2.0 (Qwen3-ASR weights; Q4_K_M decoder quantized by {}; audio encoder conversion by ggml-org); "
    "llama.cpp MIT";
constexpr std::string_view kCpuHardware =
    "Windows x64 CPU (AVX2 or newer recommended). No GPU required. Reuses the sherpa CPU runtime for VAD.";
constexpr std::string_view kMetalHardware =
    "This computer · CPU. Includes a CPU Silero speech detector with pinned ONNX Runtime; no sherpa "
    "runtime.";

// Records without an entry here still get a row, but its guidance, evidence, backend,
// compatibility and quantization are not filled in. Both Q4 entries leave the licence empty, and
// the 0.6b entry leaves the note empty, which selects the fallbacks in add_gguf_rows.
constexpr GgufTexts kGgufTexts[] = {
    {"qwen3-asr-1.7b-q8-cuda", kQ8Licence,
     "llama.cpp b10900 CUDA 13.3 (Qwen3-ASR Q8_0 decoder + Q8_0 audio encoder; VAD CPU)",
     "Q8_0 decoder + Q8_0 audio encoder",
     "Windows x64, NVIDIA GPU compatible with bundled CUDA 13.3; AMD has no CUDA path. Reuses the sherpa CPU "
     "runtime for VAD.",
     "Multilingual speech on NVIDIA CUDA. Requires the bundled llama.cpp CUDA runtime; installs the shared CPU voice "
     "detector when needed.",
     "2026-09-28, RTX 5070, pinned llama-server b10900 CUDA 13.3, 12 public TED clips (412 s): holdout 31/648 "
     "primary word errors (official BF16 on Mac: 30), warm 0.21 s per ~9 s clip and 1.08 s per ~60 s clip, 1.6 s "
     "server load, +3.4 GB device memory. Through the app worker: holdout 33/648, text 107-229 ms after audio ends, "
     "about 1.0 GB host memory; see rewrite/evaluation/BENCHMARK-WINDOWS-2026-09-28.md."},
    {"qwen3-asr-1.7b-q4-cpu", "", "llama.cpp b10900 CPU (Qwen3-ASR Q4_K_M decoder + Q8_0 audio encoder; VAD CPU)",
     "Q4_K_M decoder + Q8_0 audio encoder", kCpuHardware,
     "Most accurate CPU option. Best on 8 or more cores; text for a pause-ended phrase arrives about 1 s after you "
     "stop on a fast desktop, longer on laptops. Uses about 2.1 GB of RAM while loaded.",
     "2026-09-28, Ryzen 9 9900X, llama-server b10900 CPU, 12 public TED clips: holdout 31/648 primary word errors "
     "with 8 threads (33/648 with 4), warm 0.94 s per ~9 s clip and 6.7 s per ~60 s clip at 8 threads (1.24 s and "
     "9.0 s at 4), 2.34 GB server resident memory. Through the app worker (12 threads): holdout 31/648, text "
     "0.8-1.1 s after audio ends (p95 2.1 s), 2.14 GB peak memory; see "
     "rewrite/evaluation/BENCHMARK-WINDOWS-2026-09-28.md."},
    {"qwen3-asr-0.6b-q8-cpu", kQ8Licence, "llama.cpp b10900 CPU (Qwen3-ASR Q8_0 decoder + Q8_0 audio encoder; VAD CPU)",
     "Q8_0 decoder + Q8_0 audio encoder", kCpuHardware,
     "Smaller multilingual speech model for computers with less memory or fewer CPU cores.", ""},
    {"qwen3-asr-1.7b-q8-metal", kQ8Licence,
     "llama.cpp b10964 CPU (Qwen3-ASR Q8_0 decoder + Q8_0 audio encoder; sectioning local)",
     "Q8_0 decoder + Q8_0 audio encoder", kMetalHardware,
     "Multilingual speech on this computer's CPU. Uses the shared llama.cpp runtime and local audio sectioning. Q8 "
     "made fewer "
     "word errors than Q4 in the measured app-worker clips; Q4 used less memory.",
     "2026-09-28, M1 Pro 16 GB, llama-server b10964: full clips with English prefill scored 21/576 development and "
     "31/648 holdout errors. Through the app worker with automatic language and 20-second sections: 24/576 "
     "development, 40/648 holdout in file and real-time replay, warm short/long medians 0.67/4.40 s, text "
     "0.75/1.50 s after audio ends (short/long medians, overall p95 1.73 s), peak process-tree RSS 2.91 GB. "
     "Unified memory is counted once. No physical 8 GB Mac measurement. See "
     "rewrite/evaluation/BENCHMARK-MAC-METAL-2026-09-28.md."},
    {"qwen3-asr-1.7b-q4-metal", "",
     "llama.cpp b10964 CPU (Qwen3-ASR Q4_K_M decoder + Q8_0 audio encoder; sectioning local)",
     "Q4_K_M decoder + Q8_0 audio encoder", kMetalHardware,
     "Smaller Qwen speech option for this computer's CPU. Uses less memory and loads faster than Q8, with more word "
     "errors "
     "in the measured app-worker clips. Uses local audio sectioning.",
     "2026-09-28, M1 Pro 16 GB, llama-server b10964: full clips with English prefill scored 21/576 development and "
     "31/648 holdout errors. Through the app worker with automatic language and 20-second sections: 25/576 "
     "development, 47/648 holdout in file and real-time replay, warm short/long medians 0.63/4.10 s, text "
     "0.67/1.21 s after audio ends (short/long medians, overall p95 1.30 s), peak process-tree RSS 2.35 GB. "
     "Unified memory is counted once. No physical 8 GB Mac measurement. See "
     "rewrite/evaluation/BENCHMARK-MAC-METAL-2026-09-28.md."},
};

// The texts the rows of the CUDA records show.
struct CudaTexts {
  // Compared with the id of the speech model record in cuda_speech_catalog_entries; an entry that
  // matches no record is not shown.
  std::string_view id;
  std::string_view licence;  // empty: the record's own
  std::string_view description;
  std::string_view note;
};

// Just one entry, the FP16 Qwen export, replaces the licence of its record; the others keep it
// through the empty string.
constexpr CudaTexts kCudaTexts[] = {
    {"whisper-small-fp32-cuda", "",
     "Preview. Mid-size multilingual option; 969 MB weights. NVIDIA CUDA. Memory and speed are estimates until "
     "measured with this adapter.",
     "2026-09-17: all 969 MB files downloaded and SHA-256 verified in isolation. Actual Murmlet CUDA worker decoded "
     "the public 6.625s clip in 0.75s, cold load 36.8s including checks, private host peak 3.29 GB, clean "
     "acknowledged shutdown. Debug-build single-clip evidence; VRAM remains estimated, no comparative accuracy "
     "claim."},
    {"whisper-large-v3-turbo-fp32-cuda", "",
     "Preview. 3.24 GB model download plus the shared CUDA runtime. NVIDIA only. CUDA inference, load time, host RAM "
     "and VRAM requirements are unmeasured for this export.",
     "2026-09-17: graph sizes and SHA-256 pins verified against the upstream revision's LFS commit; cached "
     "same-revision tokens rehashed. FP32 graphs were not downloaded or executed. Murmlet adapter integration "
     "remains unverified."},
    {"parakeet-tdt-0.6b-v2-fp16-cuda", "",
     "Preview. English dictation with punctuation and case; 1.26 GB weights. NVIDIA CUDA. Memory and speed need "
     "adapter measurement.",
     "2026-09-17: all 1.26 GB files downloaded and SHA-256 verified in isolation. Actual Murmlet CUDA worker decoded "
     "the public 6.625s clip in 0.85s, cold load 40.6s including checks, private host peak 4.29 GB, clean "
     "acknowledged shutdown. Debug-build single-clip evidence; VRAM remains estimated, no comparative accuracy "
     "claim."},
    {"qwen3-asr-1.7b-fp16-cuda",
     "Apache-2.0 (third-party FP16 export of Qwen/Qwen3-ASR-1.7B; sherpa runtime Apache-2.0)",
     "NVIDIA CUDA 13. Large multilingual model; measured on a 12 GB RTX 5070. Cold load can take about 100 seconds. "
     "Host loading allocations are substantial as well as GPU memory.",
     "2026-09-17 isolated app worker, public 6.625s clip: load including checks 107.6s, decode 3.66s, sampled "
     "private host peak 10.51 GB, working set 2.60 GB, device-use increase 7.56 GB. Complete transcript and "
     "acknowledged shutdown. One debug-build run; timings are not guarantees."},
    {"whisper-tiny-fp32-cuda", "",
     "Small CUDA option (~153 MB weights, measured +~0.9 GB VRAM peak); same shared CUDA 13 runtime as the Qwen FP16 "
     "path. NVIDIA only, never AMD.",
     "Measured 2026-09-16 (gpu-native-evidence.json): isolated Murmlet download + SHA-256 verified; native CUDA "
     "decode of public audio matches trans.txt; cold load ~22 s, decode ~0.55 s (RTF 0.08); VRAM 1822 MB idle to "
     "2527 MB peak, released after drop."},
};

// The pointer leads into the constant table and stays valid for the whole run. Null means that the
// record has no texts, which the caller must test before it reads a field.
const GgufTexts* find_gguf_texts(std::string_view id) {
  for (const GgufTexts& texts : kGgufTexts) {
    if (texts.id == id) return &texts;
  }
  return nullptr;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// 1234567 → "1,234,567".
std::string with_thousands_separators(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is at i = 1 with six left and at i = 4 with three left. The test for i > 0 keeps 123456
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

std::uint64_t sum_sizes(const std::vector<ExpectedFile>& files) {
  // The start value sets the type of the running sum. A plain 0 would add in int, which is too
  // small for model files of several gigabytes.
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t total, const ExpectedFile& file) { return total + file.size_bytes; });
}

std::uint64_t sum_sizes(const std::vector<SpeechModelFile>& files) {
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t total, const SpeechModelFile& file) { return total + file.size_bytes; });
}

// Where an earlier version kept the LFM2.5 1.2B cleanup model.
fs::path legacy_cleanup_model_path(const fs::path& root) {
  return read_paths_json_override(root, kCleanupGgufKey, "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf");
}

// A link to a folder counts as a folder. A path that cannot be examined counts as absent, so a row
// does not offer removal for it.
bool folder_exists(const fs::path& folder) {
  auto status = platform::file_status(folder, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Directory;
}

// The length of a regular file, following links; nothing when it cannot be read.
std::optional<std::uint64_t> stat_model_file(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  return status->size_bytes;
}

// The host comes from the pins in force, so the links in the row texts follow the same host
// setting as the pins.
std::string hub_page(const ModelPins& pins, std::string_view repository) {
  return fmt::format("https://{}/{}", pins.hosts.hub, repository);
}

// The fields every row starts from: identity, memory bounds and the settings that select it.
CatalogModel start_row(std::string_view id, std::string_view name, CatalogKind kind, const Settings& settings) {
  // Callers may overwrite any of these fields afterwards, and several do: families with memory
  // figures of their own replace the bounds, and rows that no model setting selects clear used_by.
  // State, texts and sizes are left for the caller.
  CatalogModel row;
  row.id = std::string(id);
  row.name = std::string(name);
  row.kind = kind;
  ModelMemoryBounds bounds = model_memory_bounds(id);
  row.ram_min_bytes = bounds.ram_min_bytes;
  row.ram_max_bytes = bounds.ram_max_bytes;
  row.vram_min_bytes = bounds.vram_min_bytes;
  row.vram_max_bytes = bounds.vram_max_bytes;
  row.used_by = model_used_by(settings, id);
  return row;
}

// Takes only the word and the error. The byte counts stay behind because each family mixes them
// with folder or pinned sizes in its own way.
void take_state(CatalogModel& row, const LibraryInstallState& state) {
  row.state = state.state;
  row.error = state.error;
}

// The size rule most families share: an installed model shows its folder's measured size, any
// other one its pinned size; the progress counts are the install entry's, else the sizes.
void apply_size_rule(CatalogModel& row, InstallCheck check, const LibraryInstallState& state, const fs::path& folder,
                     std::uint64_t pinned_total, std::uint64_t download_total) {
  // With no entry counts, an installed model measured at 500 bytes shows 500 of 500. With an entry
  // at 200 of 1000, disk use is still the measured size while progress shows 200 of 1000. The two
  // zero tests together stand for an entry without progress as well as for no entry.
  if (check == InstallCheck::Installed) {
    row.disk_bytes = measured_folder_size(folder);
    if (state.downloaded_bytes == 0 && state.total_bytes == 0) {
      row.downloaded_bytes = row.disk_bytes;
      row.total_bytes = row.disk_bytes;
    } else {
      row.downloaded_bytes = state.downloaded_bytes;
      // An entry that has counted bytes but knows no total yet borrows the pinned total.
      row.total_bytes = state.total_bytes != 0 ? state.total_bytes : pinned_total;
    }
    return;
  }
  // Not installed: disk use is what the model's own files will take, while the total may be
  // larger, since download_total can include a shared runtime. Without an entry, pinned 300 and
  // download 400 give a disk size of 300 and progress of 0 of 400.
  row.disk_bytes = pinned_total;
  row.downloaded_bytes = state.downloaded_bytes;
  row.total_bytes = state.total_bytes != 0 ? state.total_bytes : download_total;
}

void add_whisper_metal_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  for (const WhisperMetalModel& model : whisper_metal_models()) {
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Asr, settings);
    // The list must not wait while large files are hashed, so the check may answer Pending, which
    // catalog_install_state turns into Checking.
    InstallCheck check = check_catalog_model_files(root, model.id, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(model.id, check);
    take_state(row, state);
    row.roles = {"asr"};
    row.family = "Whisper";
    row.languages = {"multilingual"};
    // The record of this family carries its own memory range, which replaces the bounds start_row
    // looked up. VRAM is zero, not unset, because the memory is counted once as host RAM.
    row.ram_min_bytes = model.memory_low_bytes;
    row.ram_max_bytes = model.memory_high_bytes;
    row.vram_min_bytes = 0;
    row.vram_max_bytes = 0;
    row.memory_basis = memory_basis_note(model.id);
    row.guidance =
        "Native whisper.cpp speech recognition on the CPU. Installs verified weights; the engine is included in "
        "Murmlet. "
        "Text arrives at pauses, with a 20-second segment limit.";
    row.evidence = "Provisional unified-memory estimate; not a measured peak.";
    row.backend = "whisper.cpp · CPU";
    row.compatibility = "This computer · CPU";
    row.revision = model.revision;
    row.quantization = "F16";
    // The model is a single weights file, so its pinned size serves as disk use and no folder has
    // to be measured.
    row.disk_bytes = model.size_bytes;
    row.downloaded_bytes = state.downloaded_bytes;
    row.total_bytes = state.total_bytes != 0 ? state.total_bytes : model.size_bytes;
    row.installable = true;
    // Only a verified model can be removed from its row; while the check is pending or the file is
    // missing the row offers no removal.
    row.removable = check == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

// An id without recorded file identities counts as zero bytes, and the row then shows no size
// instead of failing.
std::uint64_t identity_bytes(std::string_view id) {
  auto files = package_file_identities(id);
  if (!files) return 0;
  return std::accumulate(files->begin(), files->end(), std::uint64_t{0},
                         [](std::uint64_t total, const BundledIdentityFile& file) { return total + file.bytes; });
}

// Moonshine rows have no install here: their state is always "unavailable", and the install
// table supplies only the progress counts and the error of an earlier run.
CatalogModel moonshine_row(std::string_view id, std::string_view name, const Settings& settings) {
  CatalogModel row = start_row(id, name, CatalogKind::Asr, settings);
  // Passing false skips the resource-state lookup, and the word it returns is replaced on the next
  // line. What remains useful are the counts and the error.
  LibraryInstallState state = library_install_state(id, false);
  row.state = InstallState::Unavailable;
  row.error = state.error;
  row.roles = {"asr"};
  row.family = "Moonshine";
  row.languages = {"en"};
  row.memory_basis = memory_basis_note(id);
  row.guidance =
      "English streaming speech recognition on CPU. Downloads verified model weights; uses Murmlet's bundled speech "
      "runtime.";
  row.evidence = evidence_note(id);
  row.backend = "moonshine-ort-cpu";
  row.compatibility = "Windows x64 CPU via bundled ONNX runtime. No GPU offload in this build; never labeled as GPU.";
  row.revision = "quantized_26_08_21";
  row.quantization = "bundled-ort";
  row.disk_bytes = identity_bytes(id);
  row.downloaded_bytes = state.downloaded_bytes;
  // The total does not drop below the size of the weights: without an entry it is max(0, size),
  // and an entry with a larger total wins.
  row.total_bytes = std::max(state.total_bytes, row.disk_bytes);
  return row;
}

void add_moonshine_rows(std::vector<CatalogModel>& rows, const Settings& settings) {
  rows.push_back(moonshine_row(kMoonshineMediumId, "Moonshine Medium Streaming", settings));
  rows.push_back(moonshine_row(kMoonshineSmallId, "Moonshine Small Streaming", settings));

  // Starts as an ordinary speech row and then loses what does not fit a helper: its role becomes
  // preview, it is not listed as used by a setting, and it counts as unsupported. The overrides
  // must follow moonshine_row, which sets the same fields.
  CatalogModel preview = moonshine_row(kLivePreviewId, "Moonshine Tiny Streaming", settings);
  preview.roles = {"preview"};
  preview.used_by.clear();
  preview.supported = false;
  preview.guidance =
      "Live preview: a quick English draft of your words while your speech model works. Runs beside it on one CPU "
      "thread. The draft never reaches your text.";
  preview.compatibility = "Live preview requires Windows x64 in this build.";
  rows.push_back(std::move(preview));
}

void add_sherpa_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  for (const OptionalSherpaModel& model : optional_sherpa_models()) {
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Asr, settings);
    InstallCheck check = optional_sherpa_install_state(root, model.id, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(model.id, check);
    take_state(row, state);
    // One test on the id decides both family and language. A model whose id does not contain the
    // word is shown as multilingual Qwen3-ASR, so a third family in this table would need a branch
    // of its own.
    const bool parakeet = contains_text(model.id, "parakeet");
    const std::uint64_t pinned = sum_sizes(model.files);
    row.roles = {"asr"};
    row.family = parakeet ? "Parakeet" : "Qwen3-ASR";
    row.languages = {parakeet ? "en" : "multilingual"};
    row.memory_basis = fmt::format("{} Pinned download is {} bytes across {} files; runtime is sherpa-onnx CPU.",
                                   memory_basis_note(model.id), pinned, model.files.size());
    row.guidance =
        "Provisional estimate in Murmlet. Install only for its language need; it loads on dictation start and "
        "releases per retention.";
    row.evidence = evidence_note(model.id);
    row.backend = "sherpa-onnx-cpu";
    row.compatibility =
        "Windows x64 CPU via sherpa-onnx runtime. No GPU offload in this build; AMD acceleration is not supported.";
    row.revision = model.revision;
    row.quantization = "int8";
    // Both totals are the sum of the model's files, so a runtime that is still missing does not
    // show in this row's size.
    apply_size_rule(row, check, state, optional_model_dir(root, model.id), pinned, pinned);
    row.installable = true;
    row.removable = check == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

std::string q4_licence(const GgufSpeechModel& model) {
  // The owner part of the decoder's repository names the community publisher; without a pin
  // the sentence says so in general words.
  std::string_view repository = model.decoder.repository;
  // For "owner/repo" this gives "owner". Without a slash, find returns npos and the whole text is
  // taken; an empty repository stays empty and leads to the general wording. The view points into
  // the model record, which must outlive the formatting.
  std::string_view owner = repository.substr(0, repository.find('/'));
  return fmt::format(fmt::runtime(kQ4LicenceFormat), owner.empty() ? "a community publisher" : owner);
}

void add_gguf_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  for (const GgufSpeechModel& model : qwen3_gguf_models()) {
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Asr, settings);
    InstallCheck check = qwen3_gguf_install_state(root, model.id, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(model.id, check);
    take_state(row, state);
    const bool metal = model.platform == SpeechPlatform::AppleMetal;
    // Must come after take_state, which would otherwise put the looked-up word back. Later
    // add_stages sees this state and marks the row as unsupported.
    if (!metal) row.state = InstallState::Unavailable;
    const GgufTexts* texts = find_gguf_texts(model.id);
    const std::uint64_t pinned = model.decoder.size_bytes + model.projector.size_bytes;
    // The table's sentence is used only when the record has texts and their licence is not empty.
    // Either gap leads to q4_licence, so the memory text below has a licence sentence in each
    // case.
    std::string licence = texts != nullptr && !texts->licence.empty() ? std::string(texts->licence) : q4_licence(model);
    row.roles = {"asr"};
    row.family = "Qwen3-ASR";
    row.languages = {"multilingual"};
    row.memory_basis =
        fmt::format("{} Pinned decoder and audio encoder: {} bytes. {}", memory_basis_note(model.id), pinned, licence);
    if (texts != nullptr) {
      row.guidance = std::string(texts->description);
      // The sentence for an empty note speaks of a Q8 decoder. That holds for the one entry that
      // uses it; a Q4 entry with an empty note would need different wording.
      row.evidence = texts->note.empty()
                         ? fmt::format(
                               "Pinned Q8 decoder and audio encoder total {} bytes. Runtime performance "
                               "depends on the computer.",
                               with_thousands_separators(pinned))
                         : std::string(texts->note);
      row.backend = std::string(texts->runtime);
      row.compatibility = std::string(texts->hardware);
      row.quantization = std::string(texts->quantization);
    }
    row.revision = model.decoder.revision;
    // What has to be fetched is asked for separately because it can differ from the two weights
    // files. Without an answer the sum of those two files stands in, and disk use is based on that
    // sum either way.
    std::uint64_t download = speech_model_download_bytes(root, model.id, WaitForDigest::No).value_or(pinned);
    apply_size_rule(row, check, state, optional_model_dir(root, model.id), pinned, download);
    row.installable = metal;
    row.removable = check == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

void add_granite_row(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  auto pins = current_model_pins();
  std::vector<GranitePackageItem> items = granite_package_items();
  // Two sums with different uses: this one counts the files of the installed package and appears
  // in the memory text, while item_bytes counts the downloads as they arrive, archives included,
  // and serves as the progress total.
  const std::uint64_t package_bytes = sum_sizes(granite_package_files(items));
  const std::uint64_t item_bytes =
      std::accumulate(items.begin(), items.end(), std::uint64_t{0},
                      [](std::uint64_t total, const GranitePackageItem& item) { return total + item.size_bytes; });

  CatalogModel row = start_row(kGraniteModelId, "Granite Speech 4.1 NAR", CatalogKind::Asr, settings);
  InstallCheck check = granite_package_verified(root, WaitForDigest::No);
  LibraryInstallState state = catalog_install_state(kGraniteModelId, check);
  take_state(row, state);
  row.roles = {"meetingSpeech"};
  row.family = "Granite Speech";
  row.languages = {"en", "fr", "de", "es", "pt"};
  row.context_tokens = 4096;
  row.memory_basis = fmt::format(
      "{} Model weights are 2.5 GB; this platform's complete installed package is {} bytes including its private "
      "runtime and license notices. Download progress includes every file.",
      memory_basis_note(kGraniteModelId), package_bytes);
  row.guidance = "More accurate on room microphones and calls; meetings only.";
  row.evidence =
      "2026-10-10 public-corpus benchmark: Q8_0 WER 7.2% on far-field meetings, 10.2% on calls and 3.8% on TED. "
      "Observed about 3.9 GiB VRAM on RTX 5070; this computer remains unmeasured.";
  row.backend = "transcribe.cpp";
  row.compatibility =
      "Meetings only. Windows x64 with NVIDIA CUDA (compute capability 7.5+, driver 576.02+). No "
      "CPU fallback.";
  // Without a repository pin the revision comes from a default record; the row is still built.
  row.revision = find_repository_pin(*pins, kGraniteWeightsRepositoryKey).value_or(RepositoryPin{}).revision;
  row.quantization = "Q8_0";

  // The weights file is the package's first item.
  row.disk_bytes = items.empty() ? 0 : items.front().size_bytes;
  const bool no_entry_bytes = state.downloaded_bytes == 0 && state.total_bytes == 0;
  // The folder is measured only when the result is shown: for an installed package whose entry has
  // no counts. During a run the entry's figures are used and the walk through the folder is saved.
  const bool measure = check == InstallCheck::Installed && no_entry_bytes;
  const std::uint64_t measured = measure ? measured_folder_size(granite_model_dir(root)) : 0;
  row.downloaded_bytes = measure ? measured : state.downloaded_bytes;
  // Three sources in order: the entry's total, then the measured folder of an installed package,
  // then the sum of the downloads. With no entry and no package the row therefore shows 0 of
  // item_bytes.
  row.total_bytes = state.total_bytes != 0 ? state.total_bytes : (measure ? measured : item_bytes);
  row.installable = true;
  // Asks only whether the folder exists. A package that is incomplete or fails its check can still
  // be removed, unlike in families that require a verified install.
  row.removable = folder_exists(granite_model_dir(root));
  rows.push_back(std::move(row));
}

void add_diarization_row(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  auto pins = current_model_pins();
  DiarizationPackage package = diarization_package();
  const std::uint64_t model_bytes = sum_sizes(package.files);

  CatalogModel row = start_row(kDiarizationModelId, "Nemotron 3 Diarization", CatalogKind::Diarization, settings);
  InstallCheck check = diarization_model_state(root, WaitForDigest::No);
  LibraryInstallState state = catalog_install_state(kDiarizationModelId, check);
  take_state(row, state);
  row.roles = {"speakers"};
  row.family = "Nemotron 3 · CPU / ONNX Runtime";
  row.languages = {"language-independent"};
  // The four model settings do not choose this model, so a chance match of an id must not show as
  // use.
  row.used_by.clear();
  // Unset and zero mean different things here: the RAM bounds are unknown and are removed, while
  // VRAM is known to be unused and is set to zero.
  row.ram_min_bytes.reset();
  row.ram_max_bytes.reset();
  row.vram_min_bytes = 0;
  row.vram_max_bytes = 0;
  row.memory_basis = "RAM use is unmeasured and includes the recording audio. Runs on CPU; uses no VRAM.";
  row.guidance =
      "Labels up to 8 speakers after local meeting transcription. Includes Microsoft's ONNX Runtime 1.28.2 for this "
      "computer, removed with the package.";
  row.evidence =
      "Pinned int8 ONNX export of NVIDIA Nemotron 3 Diarization (100M parameters), OpenMDW-1.1. File sizes and "
      "SHA-256 checksums are verified on installation.";
  row.backend = "onnxruntime-cpu";
  row.compatibility = "This computer's CPU via ONNX Runtime 1.28.2. Runs in a separate process after transcription.";
  row.revision = package.revision;
  row.quantization = "int8";

  const bool installed = check == InstallCheck::Installed;
  // Disk use and progress are counted differently. An installed package shows its measured folder,
  // which also holds the runtime, while the counts below use the pinned size of the model files
  // alone.
  row.disk_bytes = installed ? measured_folder_size(diarization_model_dir(root)) : model_bytes;
  if (installed && state.downloaded_bytes == 0 && state.total_bytes == 0) {
    row.downloaded_bytes = model_bytes;
    row.total_bytes = model_bytes;
  } else {
    row.downloaded_bytes = state.downloaded_bytes;
    // The runtime archive counts only where the model brings its own copy of ONNX Runtime.
    const std::uint64_t runtime_bytes = carried_onnx_runtime_state() ? 0 : pinned_size(*pins, kOnnxRuntimeArchivePin);
    // With no entry total, model files of 100 and a runtime archive of 20 show as 120, or as 100
    // where the program already carries the runtime.
    row.total_bytes = state.total_bytes != 0 ? state.total_bytes : model_bytes + runtime_bytes;
  }
  row.installable = true;
  row.removable = folder_exists(diarization_model_dir(root));
  rows.push_back(std::move(row));
}

std::uint64_t manifest_bytes(const fs::path& root, PunctuationModelId id) {
  // A manifest that cannot be read gives zero, so the row is still built.
  auto manifest = read_punctuation_manifest(root, id);
  if (!manifest) return 0;
  std::uint64_t total = 0;
  for (const PunctuationFileRecord& file : manifest->files) total += file.bytes;
  return total;
}

void add_punctuation_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  auto pins = current_model_pins();
  constexpr std::string_view kLicenceAndChecks =
      "CC BY-SA 4.0. Downloads verify pinned sizes and SHA-256 checksums; existing local manifests remain supported. ";
  for (PunctuationModelId id : {PunctuationModelId::V1, PunctuationModelId::V2}) {
    PunctuationPackage package = punctuation_package(id);
    const bool v1 = id == PunctuationModelId::V1;
    // This one test steers four things in the row: the guidance text, the compatibility text,
    // whether a revision is shown and whether the row can be installed. Files that are already
    // there are checked and shown either way.
    const bool pinned = is_pinned_revision(package.revision);
    const std::string_view id_text = punctuation_model_id_text(id);

    CatalogModel row = start_row(id_text, package.title, CatalogKind::Punctuation, settings);
    InstallCheck check = punctuation_package_install_state(id, root, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(id_text, check);
    take_state(row, state);
    row.roles = {"punctuation"};
    row.family = "Token classifier";
    row.languages = {"English"};
    row.used_by.clear();
    // Fixed figures replace the looked-up bounds for both versions. They repeat the 400 MB named
    // in the memory text below, so the two have to change together.
    row.ram_min_bytes = 400'000'000;
    row.ram_max_bytes = 400'000'000;
    row.vram_min_bytes = 0;
    row.vram_max_bytes = 0;
    row.memory_basis =
        "CPU only. Estimated resident memory: about 400 MB; model and tokenizer download about 303 MB, plus the shared "
        "runtime when missing.";
    if (v1) {
      row.guidance = pinned ? "Fixes sentence breaks and commas in dictation; runs on CPU."
                            : "Fixes sentence breaks and commas in dictation; runs on CPU. Download is unavailable "
                              "until the model upload is complete.";
      row.evidence =
          fmt::format("{}Model, source and license: {}", kLicenceAndChecks, hub_page(*pins, package.repository));
    } else {
      row.guidance = pinned ? "Fixes punctuation and helps write numbers and symbols in Clean dictation; runs on CPU."
                            : "Fixes punctuation and helps write numbers and symbols in Clean dictation; runs on CPU. "
                              "Download is not available yet.";
      row.evidence = fmt::format(
          "{}Adds written numbers, money and dates in Clean dictation. Preferred over v1 when ready. Model, source and "
          "license: {}",
          kLicenceAndChecks, hub_page(*pins, package.repository));
    }
    row.backend = "onnxruntime-cpu";
    row.compatibility =
        pinned ? "Windows x64 and this computer's CPU. Installs the shared ONNX Runtime when needed; "
                 "removal keeps it."
               : "Windows x64 and this computer's CPU. Requires the shared ONNX Runtime; removal keeps it.";
    // A revision that does not count as pinned is left out of the row, so it is not mistaken for
    // something that can be downloaded.
    row.revision = pinned ? package.revision : "";
    row.quantization = "embedding-only int8";

    if (check == InstallCheck::Installed) {
      // An installed package is measured by its own manifest, which may come from an earlier pin.
      row.disk_bytes = manifest_bytes(root, id);
      if (state.downloaded_bytes == 0 && state.total_bytes == 0) {
        row.downloaded_bytes = row.disk_bytes;
        row.total_bytes = row.disk_bytes;
      } else {
        row.downloaded_bytes = state.downloaded_bytes;
        row.total_bytes = state.total_bytes != 0 ? state.total_bytes : row.disk_bytes;
      }
    } else {
      // Without an installed package the sizes come from the current pins, not from a manifest.
      row.disk_bytes = sum_sizes(package.files);
      row.downloaded_bytes = state.downloaded_bytes;
      // The shared runtime is added only while no entry supplies a total. If 300 bytes of package
      // files need 50 bytes of runtime, the row shows 350 to fetch but 300 of disk use, because
      // the runtime is not part of the package and stays when it is removed.
      row.total_bytes = state.total_bytes != 0
                            ? state.total_bytes
                            : row.disk_bytes + shared_onnx_runtime_download_bytes(root, WaitForDigest::No);
    }
    row.installable = pinned;
    // The folder alone decides, so leftovers of a broken package can be removed too.
    row.removable = folder_exists(punctuation_model_dir(id, root));
    rows.push_back(std::move(row));
  }
}

// Prefixes cover whole series, so a further size of one needs no change here. The two models with
// ids of their own are matched exactly, and an id that fits nothing gets the neutral word.
std::string text_model_family(std::string_view id) {
  if (starts_with(id, "lfm")) return "LFM";
  if (starts_with(id, "qwen")) return "Qwen3";
  if (id == kBonsaiTextModelId) return "Bonsai";
  if (id == kDuzuvuViraTextModelId) return "DuzuvuVira";
  return "Text";
}

std::string duzuvuvira_attribution(const ModelPins& pins, const TextModelDescriptor& model) {
  // The model's author publishes it under their own account, which the repository names.
  std::string_view repository = model.repository;
  // The part before the slash, so "author/model" gives "author"; a repository without a slash is
  // shown whole.
  std::string_view author = repository.substr(0, repository.find('/'));
  // With a revision the link leads to the model card as it was at that commit, so the statement
  // about its terms stays checkable. Without one, only the repository page can be named.
  std::string card = model.revision.empty()
                         ? hub_page(pins, model.repository)
                         : fmt::format("{}/blob/{}/README.md", hub_page(pins, model.repository), model.revision);
  return fmt::format(
      "DuzuvuVira Mini by {} · Apache-2.0. Pinned card declares no additional attribution condition; no standalone "
      "LICENSE or NOTICE is supplied. {} · https://www.apache.org/licenses/LICENSE-2.0",
      author, card);
}

// This text is provisional for models that run on this computer: apply_mac_pass replaces the
// guidance of those rows later. It stays for a row that pass marks as unavailable.
std::string text_model_guidance(const fs::path& root, std::string_view id) {
  if (id == "lfm2.5-1.2b") {
    return "Provisional estimate in Murmlet. Smallest local text option; try it first on low-RAM machines.";
  }
  if (id == "qwen3-4b-instruct-2507") {
    return "Provisional estimate in Murmlet. Larger notes-capable option; needs more RAM than the 1.2B choice. Same "
           "download runs on CPU or NVIDIA CUDA.";
  }
  if (id == kDuzuvuViraTextModelId) {
    return "Custom profile only; Clean dictation only. DuzuvuVira Mini 0.8B Q4_K_M. Guarded proposals fall back to "
           "local rules; Use original copies the pre-model text. Unmeasured on this computer.";
  }
  if (id == kBonsaiTextModelId && !llama_server_installed(root)) {
    return "Installs the pinned PrismML CUDA server plus CUDA DLL bundle (~535 MB) and PQ2_0 weights (~7.2 GB) "
           "together. The bundled stock llama-server cannot load this model.";
  }
  return "Provisional estimate in Murmlet. Mid-size option; pick only if the 1.2B choice misses useful edits.";
}

void add_text_model_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  auto pins = current_model_pins();
  for (const TextModelDescriptor& model : text_model_descriptors()) {
    const bool bonsai = model.id == kBonsaiTextModelId;
    const bool duzuvuvira = model.id == kDuzuvuViraTextModelId;
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Cleanup, settings);

    // The first check covers the model's own file, the second whether the model can be served at
    // all. They are asked separately because a file in the older location can satisfy the second
    // without the first.
    InstallCheck file = check_local_text_model_file(root, model.id, WaitForDigest::No);
    InstallCheck text = text_model_install_state(root, model.id, WaitForDigest::No);
    // A text state that is installed without a verified file means the legacy file serves.
    const bool legacy = file != InstallCheck::Installed && text == InstallCheck::Installed;
    LibraryInstallState state = legacy ? library_install_state(model.id, true) : catalog_install_state(model.id, text);
    take_state(row, state);

    row.roles = duzuvuvira ? std::vector<std::string>{"cleanup"} : std::vector<std::string>{"cleanup", "notes"};
    row.family = text_model_family(model.id);
    row.languages = {duzuvuvira ? "en" : "multilingual"};
    // Context and quantization must be set before the memory text is formatted, which reads both
    // back from the row. The dereference of context_tokens there relies on this line.
    row.context_tokens = bonsai ? 8192 : 4096;
    row.quantization = bonsai ? "PQ2_0" : "Q4_K_M";
    std::string tail = duzuvuvira ? duzuvuvira_attribution(*pins, model)
                                  : "One artifact can serve cleanup and notes with separate contexts.";
    row.memory_basis =
        fmt::format("{} Pinned GGUF is {} bytes, {}, {}-token server context. {}", memory_basis_note(model.id),
                    model.size_bytes, row.quantization, *row.context_tokens, tail);
    row.guidance = text_model_guidance(root, model.id);
    row.evidence = evidence_note(model.id);
    row.backend =
        bonsai ? "PrismML llama-server fork (PQ2_0; CUDA)" : "llama-server (cpu; cuda when NVIDIA runtime present)";
    row.compatibility =
        bonsai ? "Windows x64 NVIDIA CUDA via PrismML llama.cpp fork; bundled stock llama-server cannot load this "
                 "format; runtime currently unavailable."
               : "Windows x64 CPU; NVIDIA CUDA when the CUDA runtime is present and text acceleration is auto. AMD "
                 "graphics not supported.";
    row.revision = model.revision;

    // In the legacy case the file on disk may differ in size from the pinned one, so its real
    // length is read. If that fails, the pinned size is shown.
    row.disk_bytes =
        legacy ? stat_model_file(legacy_cleanup_model_path(root)).value_or(model.size_bytes) : model.size_bytes;
    // Both halves need an installed text check and differ only in which file serves. Such a row
    // without entry counts shows its full size as downloaded; any other row shows the entry's
    // counts against the entry's total or the disk size.
    const bool counts_installed = legacy || (file == InstallCheck::Installed && text == InstallCheck::Installed);
    if (counts_installed && state.downloaded_bytes == 0 && state.total_bytes == 0) {
      row.downloaded_bytes = row.disk_bytes;
      row.total_bytes = row.disk_bytes;
    } else {
      row.downloaded_bytes = state.downloaded_bytes;
      row.total_bytes = state.total_bytes != 0 ? state.total_bytes : row.disk_bytes;
    }
    row.installable = true;
    // Looks at the model's own file only. A model served from the older location shows as
    // installed but cannot be removed from its row.
    row.removable = file == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

void add_local_rules_row(std::vector<CatalogModel>& rows, const Settings& settings) {
  CatalogModel row =
      start_row(kLocalRulesModelId, "Murmlet Punctuation with your vocabulary", CatalogKind::Cleanup, settings);
  // The rules come with the program, so installed is passed as true and there is no file check.
  // Only the word is taken; this row has no progress counts and no error.
  row.state = library_install_state(kLocalRulesModelId, true).state;
  row.roles = {"cleanup"};
  row.family = "Rules";
  row.languages = {"en"};
  // start_row may have set bounds for this id. They are removed, not set to zero, because the
  // rules have no inference memory of their own to state.
  row.ram_min_bytes.reset();
  row.ram_max_bytes.reset();
  row.vram_min_bytes.reset();
  row.vram_max_bytes.reset();
  row.memory_basis = "Host-only rules; no model weights, no measurable inference RAM.";
  row.guidance =
      "Rules, your vocabulary and the Murmlet punctuation model when it is installed. Runs on CPU; no text model "
      "needed.";
  row.evidence = "Host rules; no model rating applies.";
  row.backend = "local-rules";
  row.compatibility = "All platforms, CPU only, no download.";
  row.revision = "host-rules-v4";
  row.quantization = "none";
  rows.push_back(std::move(row));
}

void add_whisper_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  // The loop keeps the returned list alive until it ends. The references into it must not go
  // further than that, so the row takes copies of the texts.
  for (const WhisperCatalogEntry& entry : optional_whisper_catalog_entries()) {
    const OptionalWhisperModel& model = entry.model;
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Asr, settings);
    InstallCheck check = optional_whisper_install_state(root, model.id, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(model.id, check);
    take_state(row, state);
    const std::uint64_t pinned = sum_sizes(model.files);
    row.roles = {"asr"};
    row.family = "Whisper";
    row.languages = {model.english_only ? "en" : "multilingual"};
    row.older = model.older;
    row.memory_basis = fmt::format("{} HF package {} bytes (pinned revision {}).", memory_basis_note(model.id), pinned,
                                   model.revision);
    row.guidance = entry.guidance;
    row.evidence =
        "HF paths-info at pinned revisions 2026-09-16 (12/12 revisions are HEAD; 24/24 int8 sizes + LFS oids match); "
        "all 12 tokenizers individually fetched+hashed (2 distinct SHA); tiny+turbo triples Murmlet "
        "download-verified, other int8 hashes install-gated";
    row.backend = "sherpa-onnx-1.13.8-cpu (OfflineWhisper, transcribe, CPU provider)";
    row.compatibility =
        "Windows x64 CPU via bundled sherpa-onnx v1.13.8; NVIDIA CUDA not used by this adapter; AMD has no CUDA path";
    row.revision = model.revision;
    row.quantization = "int8";
    apply_size_rule(row, check, state, optional_model_dir(root, model.id), pinned, pinned);
    row.installable = true;
    row.removable = check == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

void add_cuda_rows(std::vector<CatalogModel>& rows, const fs::path& root, const Settings& settings) {
  // The runtime is shared by all rows of this family, so it is checked once before the loop. A
  // check that is still pending counts as not installed here.
  const bool runtime_installed = check_gpu_runtime_files(root, WaitForDigest::No) == InstallCheck::Installed;
  for (const CudaCatalogEntry& entry : cuda_speech_catalog_entries()) {
    const GpuSpeechModel& model = entry.model;
    CatalogModel row = start_row(model.id, model.title, CatalogKind::Asr, settings);
    InstallCheck check = check_cuda_model_install(root, model.id, WaitForDigest::No);
    LibraryInstallState state = catalog_install_state(model.id, check);
    take_state(row, state);
    const std::uint64_t pinned = sum_sizes(model.files);
    row.roles = {"asr"};
    // The record's family word is compared without regard to case and mapped to the name shown.
    // Whatever is neither Qwen nor Parakeet is shown as Whisper.
    if (equals_ignoring_ascii_case(model.family, "qwen")) {
      row.family = "Qwen3-ASR";
    } else if (equals_ignoring_ascii_case(model.family, "parakeet")) {
      row.family = "Parakeet";
    } else {
      row.family = "Whisper";
    }
    row.languages = {equals_ignoring_ascii_case(model.language, "Multilingual") ? "multilingual" : "en"};
    row.memory_basis = fmt::format("{} HF package {} bytes (pinned revision {}). {}", memory_basis_note(model.id),
                                   pinned, model.revision, entry.licence);
    row.guidance = runtime_installed ? entry.description
                                     : entry.description +
                                           " First install also downloads the shared NVIDIA CUDA 13 runtime (1.32 GB, "
                                           "one-time).";
    row.evidence = entry.measurement_note;
    row.backend = model.runtime;
    row.compatibility =
        "Windows x64 NVIDIA CUDA 13.x + cuDNN 9.x via bundled sherpa-onnx v1.13.8 CUDA runtime; AMD has no CUDA path";
    row.revision = model.revision;
    row.quantization = model.precision;
    // Disk use counts only the model's own files, while the total to fetch adds the pinned runtime
    // download. Without a figure from cuda_model_download_bytes, the model's files alone are used.
    apply_size_rule(row, check, state, optional_model_dir(root, model.id), pinned,
                    cuda_model_download_bytes(model.id).value_or(pinned));
    row.installable = model.installable;
    row.removable = check == InstallCheck::Installed;
    rows.push_back(std::move(row));
  }
}

bool is_deprecated_id(std::string_view id) {
  // Each CUDA speech model is deprecated as a group, with no list of ids to keep. The names below
  // are compared whole, so "whisper-large-v3" does not take "whisper-large-v3-turbo" with it.
  if (find_cuda_speech_model(id)) return true;
  if (id == "qwen3-asr-1.7b" || id == "whisper-medium" || id == "whisper-medium.en" || id == "whisper-large-v3") {
    return true;
  }
  // The version is part of both prefixes, so an id of the 4.1 series does not match.
  return starts_with(id, "granite-4.0-") || starts_with(id, "granite-speech-4.0-");
}

void mark_deprecated_rows(std::vector<CatalogModel>& rows, const fs::path& root) {
  const bool runtime_installed = check_gpu_runtime_files(root, WaitForDigest::No) == InstallCheck::Installed;
  for (CatalogModel& row : rows) {
    if (!is_deprecated_id(row.id)) continue;
    row.deprecated = true;
    // Being deprecated does not block an install by itself. Only a CUDA speech model whose shared
    // runtime is not verified loses its install, and the notice then replaces its guidance. With
    // the runtime present the row stays installable as far as this pass is concerned.
    if (!runtime_installed && find_cuda_speech_model(row.id)) {
      row.installable = false;
      row.guidance = std::string(kCudaPauseNotice);
    }
  }
}

// What this Mac can offer: packages of other platforms become unsupported, and the local text
// models that run here describe their Metal runtime.
void apply_mac_pass(std::vector<CatalogModel>& rows) {
  for (CatalogModel& row : rows) {
    // An id the catalog does not know also answers false and is treated as a package for another
    // platform.
    if (!available_on_this_mac(row.id)) {
      row.supported = false;
      row.installable = false;
      row.compatibility = std::string(kRequiresWindows);
      // Files copied from another machine can still be removed, so such a row keeps its word.
      if (!row.removable) row.state = InstallState::Unavailable;
      // Skips the text changes below, so an unavailable cleanup model keeps its own backend,
      // guidance and memory text.
      continue;
    }
    // Only text models run through the shared server. The local rules have the same kind but need
    // no server, so their texts must not claim one.
    if (row.kind != CatalogKind::Cleanup || row.id == kLocalRulesModelId) continue;
    row.backend = "llama.cpp · CPU";
    row.compatibility = "This computer · CPU";
    row.guidance =
        row.id == kDuzuvuViraTextModelId
            ? "Custom profile only; Clean dictation only. Installs verified GGUF weights and the shared llama.cpp "
              "runtime. Auto uses the CPU on this computer. Latency, memory and guarded output on this "
              "computer are unmeasured."
            : "Installs verified GGUF weights and the shared llama.cpp runtime. Auto uses the CPU on this "
              "computer in Setup.";
    // Works on exact wording. It changes only the memory notes that embed kCudaSentence as a
    // whole; a note that merely ends in similar words keeps them. A reworded copy of the sentence
    // would slip through unnoticed.
    row.memory_basis = replace_all(std::move(row.memory_basis), kCudaSentence, kAppleSiliconSentence);
  }
}

// Rows that could be installed here but whose download cannot be proven file by file.
void mark_unpinned_rows(std::vector<CatalogModel>& rows, const fs::path& root) {
  for (CatalogModel& row : rows) {
    // Rows that an earlier pass already blocked are skipped, so their guidance keeps the first
    // reason and is not joined by a second.
    if (!row.installable || !has_unpinned_download(root, row.id)) continue;
    row.installable = false;
    row.guidance = fmt::format("{} {}", row.guidance, kUnpinnedDownloadMessage);
  }
}

// Both values are needed to check a download. A size of 5 with an empty hash fails, and so does a
// hash with size zero, which is what a missing pin leaves behind.
bool proves(std::uint64_t size_bytes, std::string_view sha256) { return size_bytes > 0 && !sha256.empty(); }

bool hub_file_pinned(std::string_view repository, std::string_view revision, std::uint64_t size_bytes,
                     std::string_view sha256) {
  // A repository must have the form "owner/name": without the slash there is no complete address
  // to fetch from. A missing revision fails too, since the file could then change behind the same
  // address.
  return repository.find('/') != std::string_view::npos && !revision.empty() && proves(size_bytes, sha256);
}

bool hub_file_pinned(const PinnedHubFile& file) {
  return hub_file_pinned(file.repository, file.revision, file.size_bytes, file.sha256);
}

bool onnx_runtime_archive_pinned() {
  // The destination is empty because only size and hash are read. The archive and each of its
  // listed members must have both, so that the extracted files can be checked on their own as
  // well.
  PinnedFile archive = onnx_runtime_archive_file({});
  return proves(archive.size_bytes, archive.sha256) &&
         std::ranges::all_of(onnx_runtime_archive_members(), [](const RuntimeArchiveMember& member) {
           return proves(member.size_bytes, member.sha256);
         });
}

// The runtime steps download only what is missing, so only a missing runtime needs its pins.
bool llama_runtime_pinned(const fs::path& root) {
  if (llama_runtime_release_ok(root)) return true;
  // Reached only when the release check failed, so the archive would really be downloaded and
  // needs its size and hash.
  PinnedFile archive = llama_runtime_archive_file({});
  return proves(archive.size_bytes, archive.sha256);
}

bool speech_detector_pinned(const fs::path& root) {
  // Only a clear Missing asks for pins. A pending check counts as present, so the row is not
  // blocked while the files are still being hashed.
  if (check_sherpa_runtime_files(root, WaitForDigest::No) != InstallCheck::Missing) return true;
  // Two parts are needed: the ONNX Runtime, either carried by the program or with a provable
  // archive, and the detector files, which need their pins in both cases.
  return (carried_onnx_runtime_state() || onnx_runtime_archive_pinned()) &&
         std::ranges::all_of(speech_vad_runtime_files(),
                             [](const ExpectedFile& file) { return proves(file.size_bytes, file.sha256); });
}

// Smaller numbers come first: the native Whisper models, then whatever else runs here, then
// packages of other platforms. An id without a catalog entry falls into the last group, because
// available_on_this_mac denies it as well.
int order_key(std::string_view id) {
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  if (entry && std::holds_alternative<WhisperMetalModel>(*entry)) return 0;
  if (available_on_this_mac(id)) return 1;
  return 2;
}

void add_stages(std::vector<CatalogModel>& rows) {
  for (CatalogModel& row : rows) {
    // Runs after the passes have settled the states, so one rule covers rows marked unavailable by
    // their family function and those marked by apply_mac_pass.
    if (row.state == InstallState::Unavailable) row.supported = false;
    // Labels belong to running downloads and checks. Other states skip the label lock altogether,
    // and a label left over from an earlier run is not shown for them.
    if (row.state != InstallState::Downloading && row.state != InstallState::Verifying) continue;
    // A poisoned label map leaves the stage empty.
    if (auto labels = lock_install_item_labels()) {
      if (auto found = (**labels).find(row.id); found != (**labels).end()) row.stage = found->second;
    }
  }
}

}  // namespace

std::string_view catalog_kind_name(CatalogKind kind) {
  switch (kind) {
    case CatalogKind::Asr: return "asr";
    case CatalogKind::Diarization: return "diarization";
    case CatalogKind::Punctuation: return "punctuation";
    case CatalogKind::Cleanup: return "cleanup";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind has no name.
  return "asr";
}

bool has_unpinned_download(const fs::path& root, std::string_view id) {
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  // An unknown id is not reported as unpinned; this function says only that a known download
  // cannot be proven.
  if (!entry) return false;
  // Each kind of entry lists what its install would fetch, and one part without a proof is enough
  // for true. Runtime parts that are already in place drop out of the question, so the answer can
  // change after another model has installed them.
  return std::visit(
      Overloaded{
          [&](const WhisperMetalModel& model) {
    return !hub_file_pinned(model.repository, model.revision, model.size_bytes, model.sha256);
          },
          [&](const GgufSpeechModel& model) {
    // Four conditions, because this install can fetch four things: decoder, audio encoder, server
    // runtime and speech detector. The two weights files need their pins even when the runtimes
    // are present.
    return !hub_file_pinned(model.decoder) || !hub_file_pinned(model.projector) || !llama_runtime_pinned(root) ||
           !speech_detector_pinned(root);
          },
          [&](const TextModelDescriptor& model) {
    return !hub_file_pinned(model.repository, model.revision, model.size_bytes, model.sha256) ||
           !llama_runtime_pinned(root);
          },
          [&](const DiarizationPackageEntry&) {
    // The model installs its own copy of ONNX Runtime unless the installation carries one.
    return (!carried_onnx_runtime_state() && !onnx_runtime_archive_pinned()) ||
           !std::ranges::all_of(diarization_planned_downloads(), [](const PlannedDownload& download) {
             return !download.url.empty() && proves(download.size_bytes, download.sha256);
           });
          },
          [&](const GranitePackageEntry&) {
    // Goes two levels deep: each download needs an address, size and hash, and each listed member
    // of an archive needs its own size and hash. An item without members passes the inner test,
    // since all_of holds for an empty list.
    return !std::ranges::all_of(granite_package_items(), [](const GranitePackageItem& item) {
      return !item.url.empty() && proves(item.size_bytes, item.sha256) &&
             std::ranges::all_of(item.members, [](const RuntimeArchiveMember& member) {
               return proves(member.size_bytes, member.sha256);
             });
    });
          },
          // A punctuation package answers through its revision; the others are not installed here.
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, PunctuationPackageEntry, LocalRulesEntry, MoonshineModelEntry, OptionalSherpaModel,
                           OptionalWhisperModel, GpuSpeechModel>
          { return false;
}
,
}  // namespace murmlet
,
      *entry);
}

bool available_on_this_mac(std::string_view id) {
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  // Unknown ids are denied, which lets the callers treat them like packages for another platform.
  if (!entry) return false;
  // The handlers name the entry types they accept. A new type in the catalog variant fails to
  // compile here until someone decides whether it runs on this computer.
  return std::visit(
      Overloaded{
          [](const WhisperMetalModel&) {
    return true; },
          [](const GgufSpeechModel& model) {
    return model.platform == SpeechPlatform::AppleMetal; },
          // The Bonsai model runs only on a CUDA fork of the server.
          [](const TextModelDescriptor& model) {
    return model.id != kBonsaiTextModelId; },
          [](const auto& entry)
            requires OneOf<std::decay_t<decltype(entry)>, GranitePackageEntry, PunctuationPackageEntry,
                           DiarizationPackageEntry, LocalRulesEntry>
          { return true;
}
,
    // Packages of the other builds.
    [](const auto& entry) requires OneOf<std::decay_t<decltype(entry)>, MoonshineModelEntry, OptionalSherpaModel,
                                         OptionalWhisperModel, GpuSpeechModel> {
  return false;
}
,
},
      *entry);
}

std::vector<CatalogModel> build_catalog_rows(const fs::path& root, const Settings& settings) {
  // Family by family; the sort below keeps this order within each group.
  std::vector<CatalogModel> rows;
  add_whisper_metal_rows(rows, root, settings);
  add_moonshine_rows(rows, settings);
  add_sherpa_rows(rows, root, settings);
  add_gguf_rows(rows, root, settings);
  add_granite_row(rows, root, settings);
  add_diarization_row(rows, root, settings);
  add_punctuation_rows(rows, root, settings);
  add_text_model_rows(rows, root, settings);
  add_local_rules_row(rows, settings);
  add_whisper_rows(rows, root, settings);
  add_cuda_rows(rows, root, settings);

  // The order of the three passes matters. The first two clear installable, and the last one looks
  // only at rows that are still installable, so a blocked row keeps one reason. The passes must
  // also precede add_stages, which reads the final state.
  mark_deprecated_rows(rows, root);
  apply_mac_pass(rows);
  mark_unpinned_rows(rows, root);
  // Keys are computed once per row: each lookup builds its table anew.
  std::vector<std::pair<int, CatalogModel>> keyed;
  for (CatalogModel& row : rows) {
    // The key has to be taken before the row is moved in the next line, since the id of a
    // moved-from row can no longer be relied on.
    int key = order_key(row.id);
    keyed.emplace_back(key, std::move(row));
  }
  // Compares only the number, and a stable sort leaves equal keys in their order. Rows a, b, c, d
  // with the keys 1, 0, 2, 0 come out as b, d, a, c. An ordinary sort could shuffle the families
  // on each call.
  std::ranges::stable_sort(keyed, std::less<>(), [](const auto& entry) { return entry.first; });
  rows.clear();
  for (auto& entry : keyed) rows.push_back(std::move(entry.second));
  add_stages(rows);
  return rows;
}

LibraryInstallState catalog_install_state(std::string_view id, InstallCheck check) {
  // A pending check is passed as not installed, so without an entry the result is NotInstalled and
  // the resource state is not consulted.
  LibraryInstallState state = library_install_state(id, check == InstallCheck::Installed);
  // A running install or removal is more telling than a pending file check, so these three words
  // stay. Anything else gives way to Checking, including an earlier failure, whose error is
  // cleared so that it does not stand beside a neutral word.
  const bool running = state.state == InstallState::Busy || state.state == InstallState::Verifying ||
                       state.state == InstallState::Downloading;
  if (check == InstallCheck::Pending && !running) {
    state.state = InstallState::Checking;
    state.error.reset();
  }
  return state;
}

fs::path granite_model_dir(const fs::path& root) { return optional_model_dir(root, kGraniteModelId); }

// The cheap tests come first: a missing folder, then unexpected contents, and only then the file
// list with its digests. A package that fails one of the first two is reported as Missing and no
// file is hashed for it.
InstallCheck granite_package_verified(const fs::path& root, WaitForDigest wait) {
  const fs::path folder = granite_model_dir(root);
  if (!folder_exists(folder)) return InstallCheck::Missing;
  std::vector<ExpectedFile> files = granite_package_files(granite_package_items());
  // Anything unexpected in the runtime would be loaded with it, so the package does not count.
  if (!check_granite_runtime_contents(folder, files)) return InstallCheck::Missing;
  return check_model_file_list(files, folder, root, wait);
}

// The order of the tests carries meaning. Ids with a measurement of their own are matched exactly
// before the "whisper-" prefix near the end, because "whisper-tiny-fp32-cuda" would otherwise get
// the text about int8 weights. A new Whisper model with its own figures therefore belongs above
// that prefix test.
std::string memory_basis_note(std::string_view id) {
  if (id == "whisper-small-metal" || id == "whisper-turbo-metal") {
    return "Provisional memory estimate: F16 Whisper weights, compute buffers, mel and audio buffers. The model runs "
           "on the CPU of this computer; no separate VRAM allocation is added.";
  }
  if (id == kMoonshineMediumId) {
    return "Observed 2026-09-28 app-worker peak RAM in holdout file mode: 0.56 GB on Windows. See "
           "evaluation/BENCHMARK-WINDOWS-2026-09-28.md, App-worker peak RAM. Upper bound adds headroom; Notes and the "
           "app's working allowance are separate. One computer, not a guarantee.";
  }
  if (id == kMoonshineSmallId) {
    return fmt::format(
        "Provisional estimate, not measured in Murmlet. Streaming ONNX bundle ({}) + sherpa/Moonshine ORT CPU "
        "arena/activations (~30-50% of weights) + silero VAD + bounded audio backlog. Disk size is real and separate; "
        "it is not relabelled as RAM.",
        id);
  }
  if (id == kLivePreviewId) {
    return "Live preview helper beside dictation, not part of the Speech plan. Observed 2026-10-14 on Windows with a "
           "debug-build worker and six 60 s TED clips fed in real time: 156-176 MB peak working set for the whole "
           "helper process, one ONNX Runtime thread, 17-40% of one core. Weights are 45 MB. No GPU.";
  }
  if (id == "parakeet-tdt-0.6b-v2" || id == "qwen3-asr-1.7b") {
    return fmt::format(
        "Provisional estimate, not measured in Murmlet. Pinned int8 weights ({}, HF LFS 2026-09-16) + ORT CPU "
        "arena/activations + conformer/transducer working buffers + VAD + audio backlog. See estimated interval; disk "
        "bytes shown separately.",
        id);
  }
  if (id == "qwen3-asr-1.7b-q8-cuda") {
    return "Observed 2026-09-28 on RTX 5070 through the app worker with the pinned llama-server b10900 CUDA 13.3, a "
           "2,048-token context and no memory mapping: about 1.0 GB peak host memory for worker plus server, and +3.4 "
           "GB whole-device memory (CUDA context included, measured with memory mapping). Upper bounds add headroom; "
           "not a fleet rating.";
  }
  if (id == "qwen3-asr-1.7b-q4-cpu") {
    return "Observed 2026-09-28 on a Ryzen 9 9900X through the app worker with llama-server b10900 CPU: Q4_K_M "
           "decoder plus Q8_0 audio encoder, 2.14 GB peak memory for worker plus server with a 2,048-token context "
           "and no memory mapping. Upper bound adds headroom; no GPU memory.";
  }
  if (id == "qwen3-asr-0.6b-q8-cpu") {
    return "Provisional CPU planning range: 1.02 GB Q8 decoder/projector plus native buffers and a 2,048-token "
           "context. No separate GPU memory. Not a measured peak.";
  }
  if (id == "qwen3-asr-1.7b-q8-metal" || id == "qwen3-asr-1.7b-q4-metal") {
    // This one flag picks all four values of the sentence, so they stay in step: Q8_0 with 2.8 GB,
    // 2.91 GB and 3600 MiB, or Q4_K_M with 2.36 GB, 2.35 GB and 3000 MiB. The arguments follow the
    // order of the placeholders.
    const bool q8 = id == "qwen3-asr-1.7b-q8-metal";
    return fmt::format(
        "Observed 2026-09-28 on one M1 Pro with 16 GiB unified memory: {} decoder plus Q8_0 audio projector, {} GB "
        "server RSS (decimal). App-bundled llama-server b10964 mac-arm64 Metal, context 2048, load-mode none, -ngl "
        "999, full 12-clip corpus with explicit English. Later file and real-time app-worker runs peaked at {} GB "
        "combined evaluator, worker and server RSS, sampled every 100 ms. The {} MiB planning upper bound adds "
        "load/decode headroom. Notes and the planner's 256 MiB working allowance are separate. CPU and GPU share RAM; "
        "no separate VRAM is added. These are single-machine observations, not guarantees for other Macs. See "
        "evaluation/BENCHMARK-MAC-METAL-2026-09-28.md.",
        q8 ? "Q8_0" : "Q4_K_M", q8 ? "2.8" : "2.36", q8 ? "2.91" : "2.35", q8 ? 3600 : 3000);
  }
  if (id == kGraniteModelId) {
    return "Observed 2026-10-10 native Q8_0 benchmark on RTX 5070: 2.19 GiB process-tree RSS and 3941 MiB device-use "
           "increase. Windows bounds add loading/allocator headroom. Use on this computer is provisional, "
           "counted once in host RAM. Meetings hold one ASR lease and drop the worker before speaker labeling.";
  }
  if (id == "lfm2.5-1.2b" || id == "lfm2.5-2.6b" || id == "qwen3-4b-instruct-2507") {
    // The sentence is inserted from its constant because apply_mac_pass searches for the same
    // constant and swaps it for the text about this computer. Writing it out here would break that
    // link as soon as one copy changed.
    return fmt::format(
        "Provisional loading estimate, not measured: Q4_K_M GGUF ({}), 4096-token F16 KV and compute buffers. {} "
        "Cleanup and notes share one text worker, so their peak is the larger model rather than the sum.",
        id, kCudaSentence);
  }
  if (id == kDuzuvuViraTextModelId) {
    // The size is read from the descriptor so that the text follows the pin. If the descriptor is
    // not found, a default one supplies the number and the note is still returned.
    std::uint64_t weights = find_text_model_descriptor(id).value_or(TextModelDescriptor{}).size_bytes;
    return fmt::format(
        "Observed 2026-09-28 direct-server bake-off on Windows: DuzuvuVira Q4_K_M peak RSS 1084.5 MiB CUDA / 994.7 "
        "MiB CPU (four threads); whole-device VRAM delta 863 MiB. Weights are {} bytes. Planning bounds add headroom; "
        "these are not app-wide peaks. CPU-only uses no VRAM. Use on this computer is unmeasured and uses the "
        "provisional host range.",
        with_thousands_separators(weights));
  }
  if (id == kBonsaiTextModelId) {
    return "Preview estimate, not measured in Murmlet. PrismML Ternary Bonsai 2 PQ2_0 weights are 7.2 GB; "
           "short-context CUDA planning includes the Prism fork runtime, CUDA workspaces and KV cache. The bundled "
           "stock llama-server cannot load this format.";
  }
  if (id == "whisper-small") {
    return "Observed 2026-09-28 app-worker peak RAM in holdout file mode: 1.28 GB on Windows. See "
           "evaluation/BENCHMARK-WINDOWS-2026-09-28.md, App-worker peak RAM. Upper bound adds headroom; this "
           "observation does not measure Small.en, CUDA or Metal.";
  }
  if (id == "whisper-tiny.en") {
    return "Observed 2026-09-28 app-worker peak RAM in holdout file mode: 0.53 GB on Windows. See "
           "evaluation/BENCHMARK-WINDOWS-2026-09-28.md, App-worker peak RAM. Upper bound adds headroom; this "
           "observation does not measure multilingual Tiny or CUDA.";
  }
  if (id == "whisper-small-fp32-cuda" || id == "whisper-large-v3-turbo-fp32-cuda" ||
      id == "parakeet-tdt-0.6b-v2-fp16-cuda") {
    return "Preview estimate, not measured: full floating-point model weights plus native sessions, CUDA workspaces "
           "and activation headroom for short VAD chunks. Host range includes loading copies; GPU range is separate. "
           "Validate on your hardware.";
  }
  if (id == "qwen3-asr-1.7b-fp16-cuda") {
    return "Observed 2026-09-17 on RTX 5070 with the isolated app worker: sampled private host peak 10.51 GB, working "
           "set 2.60 GB, device-use increase 7.56 GB. Host planning range covers private loading allocations, not "
           "resident physical RAM; upper bounds add headroom. One 6.625s clip, not a fleet rating.";
  }
  if (id == "whisper-tiny-fp32-cuda") {
    return "Provisional estimate, partly observed. Host RAM covers VAD (CPU) + audio backlog + ORT host side. VRAM "
           "interval widens the isolated RTX 5070 observation (+705 MiB model decode, 1822->2527 MiB) with CUDA "
           "context variance. Same CUDA 13 stack proven end-to-end; not a fleet rating.";
  }
  // Takes the Whisper ids that no earlier test has claimed. The text speaks of int8 files, which
  // fits the remaining CPU models only because the CUDA and native ones have already returned.
  if (starts_with(id, "whisper-")) {
    return fmt::format(
        "Provisional estimate, not measured in Murmlet. Pinned int8 encoder/decoder + tokens ({}, HF LFS 2026-09-16) "
        "+ sherpa OfflineWhisper CPU runtime (ORT arena, mel/VAD buffers). Turbo interval sits below large-v3 (fewer "
        "decoder layers, upstream design).",
        id);
  }
  // "off" and the empty id are accepted besides the rules' own id, so a setting that names no
  // model still gets a sentence that is true for it.
  if (id == kLocalRulesModelId || id == "off" || id.empty()) {
    return "Host-only rules; no model weights, no measurable inference RAM.";
  }
  // The last resort for ids without a note. It gives no figure at all, so a missing estimate does
  // not look like a measured one.
  return "Unmeasured in Murmlet with this backend and context. Disk size is real; loaded RAM/VRAM is not inferred from "
         "disk bytes. Quantization, backend and context affect it.";
}

// Shorter than memory_basis_note and kept separately, although both quote the same measurements
// for some ids; a new measurement has to be entered in both. Families whose evidence comes from
// their own tables or a fixed sentence do not ask here.
std::string evidence_note(std::string_view id) {
  if (id == kMoonshineMediumId) {
    return "Observed 2026-09-28 app-worker peak: 0.56 GB (BENCHMARK-WINDOWS-2026-09-28.md, holdout file mode). Upper "
           "bound adds headroom.";
  }
  if (id == kLivePreviewId) {
    return "Observed 2026-10-14 debug-build preview worker, six 60 s TED clips fed in real time: 156-176 MB peak "
           "working set, 17-40% of one core. Upper bound adds headroom; one computer.";
  }
  if (id == kMoonshineSmallId || id == "parakeet-tdt-0.6b-v2" || id == "qwen3-asr-1.7b" || id == "lfm2.5-1.2b" ||
      id == "lfm2.5-2.6b" || id == "qwen3-4b-instruct-2507") {
    return "Provisional estimate 2026-09-16 (weights pinned; overhead/context assumptions documented; not measured in "
           "Murmlet)";
  }
  if (id == kDuzuvuViraTextModelId) {
    return "Observed Windows direct-server peaks, evaluation/CLEANUP-BAKEOFF-2026-09-28.md and "
           "runs/cleanup-bakeoff-2026/measurements. Upper bounds are planning estimates; unmeasured on this computer.";
  }
  // ternary-bonsai-2-27b; the table knows no other id.
  return "Unrated";
}

// The settings are independent, so one id can appear several times: a model chosen for cleanup and
// for notes gives "cleanup" and "notes", in this order. An id that no setting names gives an empty
// list.
std::vector<std::string> model_used_by(const Settings& settings, std::string_view id) {
  std::vector<std::string> used_by;
  if (settings.asr_model == id) used_by.emplace_back("asr");
  if (settings.cleanup_model == id) used_by.emplace_back("cleanup");
  if (settings.notes_model == id) used_by.emplace_back("notes");
  if (settings.meeting_asr_model == id) used_by.emplace_back("meetingSpeech");
  return used_by;
}

std::vector<WhisperCatalogEntry> optional_whisper_catalog_entries() {
  std::vector<WhisperCatalogEntry> entries;
  for (OptionalWhisperModel& model : optional_whisper_models()) {
    std::string guidance;
    // The first match wins. A checkpoint that is both older and English-only gets the text about
    // its age, and the turbo text is reached only by a model that is neither.
    if (model.older) {
      guidance = "Older checkpoint; shown for disclosure, not recommended over large-v3/turbo.";
    } else if (model.english_only) {
      guidance = "English-only checkpoint; multilingual audio needs the non-.en sibling.";
    } else if (model.id == "whisper-large-v3-turbo") {
      guidance = "Fewer decoder layers than large-v3; faster per upstream design, quality Unrated in Murmlet.";
    } else {
      guidance = "Curated int8 artifact for the bundled sherpa CPU runtime.";
    }
    // Moves the model into its entry, so the guidance has to be chosen before this line, while the
    // id and the flags are still there to read.
    entries.push_back({std::move(model), std::move(guidance)});
  }
  return entries;
}

std::vector<CudaCatalogEntry> cuda_speech_catalog_entries() {
  std::vector<CudaCatalogEntry> entries;
  for (GpuSpeechModel& model : cuda_speech_models()) {
    // From here on the record lives in the entry. The lines below read entry.model, because the
    // loop variable has been moved from.
    CudaCatalogEntry entry{.model = std::move(model)};
    // The record's own licence goes in first, and the table may replace it below. A model without
    // texts keeps this licence and has an empty description and note.
    entry.licence = entry.model.licence;
    for (const CudaTexts& texts : kCudaTexts) {
      // The loop runs through the whole table without stopping at a match, which is harmless as
      // long as each id appears once; with two entries the later texts would win.
      if (texts.id != entry.model.id) continue;
      if (!texts.licence.empty()) entry.licence = std::string(texts.licence);
      entry.description = std::string(texts.description);
      entry.measurement_note = std::string(texts.note);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::uint64_t> cuda_model_download_bytes(std::string_view id) {
  auto model = find_cuda_speech_model(id);
  // Nothing, not zero, so that a caller can fall back to a size of its own.
  if (!model) return std::nullopt;
  // Adds the shared runtime to the model's files: 3 GB of files and a runtime of 1 GB give 4 GB.
  // The sum does not look at what is already on the disk, since the function has no models folder
  // to ask.
  return sum_sizes(model->files) + pinned_size(*current_model_pins(), kCudaRuntimeDownloadPin);
}

}  // namespace murmlet
