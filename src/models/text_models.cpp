/*
 * Joins a fixed table of text models with the pins in force and derives from it where each model's
 * file lies and whether the model can be used. An install state combines two answers: whether the
 * runtime for that id is present, and whether the file matches its pinned size and digest. The
 * file check goes through the descriptor, so an id outside the table ends as Missing. The ONNX
 * Runtime lookup stands apart and picks one of three places for the library.
 */
#include "models/text_models.h"

#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/shared_onnx_runtime.h"
#include "models/speech_model_tables.h"
#include "platform/files.h"
#include "platform/native_runtimes.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The views point at string literals, so rows can be constexpr and copied freely; descriptor_of
// makes owning strings from them.
struct TextModelRow {
  std::string_view id;
  std::string_view title;
  std::string_view subtitle;
  std::string_view repository_key;
  std::string_view file_name;
};

// The order here is the order callers get. An id also names the model's folder, so renaming one
// loses sight of files already installed under the old name.
constexpr TextModelRow kTextModels[] = {
    {"lfm2.5-1.2b", "LFM2.5-1.2B Instruct", "Live cleanup · Q4_K_M", "LFM2.5-1.2B-Instruct-GGUF",
     "LFM2.5-1.2B-Instruct-Q4_K_M.gguf"},
    {"lfm2.5-2.6b", "LFM2.5-2.6B", "Live cleanup · Q4_K_M", "LFM2.5-2.6B-GGUF", "LFM2.5-2.6B-Q4_K_M.gguf"},
    {"qwen3-4b-instruct-2507", "Qwen3-4B-Instruct-2507", "Live cleanup, vocabulary review, and meeting notes · Q4_K_M",
     "Qwen_Qwen3-4B-Instruct-2507-GGUF", "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
    {"ternary-bonsai-2-27b", "Ternary Bonsai 2 27B", "PrismML fork required · PQ2_0 · preview",
     "Ternary-Bonsai-2-27B-gguf", "Ternary-Bonsai-2-27B-PQ2_0.gguf"},
    {"duzuvuvira-mini-q4_k_m", "Smart cleanup (experimental)",
     "Small cleanup model; may miss or occasionally change wording. Numbers, names and links are checked.",
     "duzuvuvira-mini", "DuzuvuVira-Mini-0.8B-Q4_K_M.gguf"},
};

TextModelDescriptor descriptor_of(const TextModelRow& row, const ModelPins& pins) {
  TextModelDescriptor descriptor{
      .id = std::string(row.id),
      .title = std::string(row.title),
      .subtitle = std::string(row.subtitle),
      .repository_key = std::string(row.repository_key),
      .file_name = std::string(row.file_name),
  };
  if (auto repository = find_repository_pin(pins, row.repository_key)) {
    descriptor.repository = repository->repository;
    descriptor.revision = repository->revision;
  }
  // File pins are keyed by repository key and file name, for example
  // "LFM2.5-2.6B-GGUF/LFM2.5-2.6B-Q4_K_M.gguf". The two lookups are independent, so one can
  // succeed while the other leaves its fields empty.
  if (auto file = find_file_pin(pins, std::string(row.repository_key) + "/" + std::string(row.file_name))) {
    descriptor.sha256 = file->sha256;
    descriptor.size_bytes = file->size_bytes;
  }
  return descriptor;
}

bool is_non_empty_regular_file(const fs::path& path) {
  // Looks at kind and size only, without a digest; a status that cannot be read counts as no file.
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular && status->size_bytes > 0;
}

ExpectedFile pinned_runtime_file(const ModelPins& pins, std::string_view name, std::string_view key) {
  // A key without a pin keeps its entry in the list with a default pin, so the file is still asked
  // for.
  FilePin pin = find_file_pin(pins, key).value_or(FilePin{});
  return {std::string(name), pin.size_bytes, pin.sha256};
}

}  // namespace

std::vector<TextModelDescriptor> text_model_descriptors() {
  auto pins = current_model_pins();
  std::vector<TextModelDescriptor> descriptors;
  for (const TextModelRow& row : kTextModels) descriptors.push_back(descriptor_of(row, *pins));
  return descriptors;
}

std::optional<TextModelDescriptor> find_text_model_descriptor(std::string_view id) {
  for (const TextModelRow& row : kTextModels) {
    // Pins are fetched only for the matching row, and the temporary holding them lives until
    // descriptor_of has copied its values.
    if (row.id == id) return descriptor_of(row, *current_model_pins());
  }
  return std::nullopt;
}

InstallCheck text_model_install_state(const fs::path& root, std::string_view id, WaitForDigest wait) {
  // The Bonsai model runs on its own server build, which is what llama_server_installed looks for;
  // the other ids share the llama.cpp runtime.
  const bool runtime_present = id == kBonsaiModelId ? llama_server_installed(root) : llama_runtime_release_ok(root);
  InstallCheck file = check_local_text_model_file(root, id, wait);
  // Installs of earlier versions put the small cleanup model in the llama.cpp folder.
  if (id == kLegacyCleanupModelId &&
      is_non_empty_regular_file(read_paths_json_override(root, kCleanupGgufKey, kLegacyCleanupModelPath))) {
    // This replaces Pending as well as Missing, so a file in the old place counts at once, even
    // while a digest of the one in the model's folder is still running.
    file = InstallCheck::Installed;
  }
  // Tested before the runtime, so a model without its runtime reads Pending while the digest runs
  // and turns Missing afterwards.
  if (file == InstallCheck::Pending) return InstallCheck::Pending;
  if (!runtime_present || file == InstallCheck::Missing) return InstallCheck::Missing;
  return InstallCheck::Installed;
}

fs::path onnx_runtime_library_path(const fs::path& root, WaitForDigest wait) {
  auto carried = platform::installed_native_runtimes();
  // A carried library wins outright: its path is returned without a check of the file, and the
  // models folder is not consulted.
  if (!carried->onnx_runtime_library.empty()) return carried->onnx_runtime_library;
  auto pins = current_model_pins();
  const ExpectedFile files[] = {
      pinned_runtime_file(*pins, kOnnxRuntimeLibraryName, kOnnxRuntimeLibraryPin),
      pinned_runtime_file(*pins, "ONNXRUNTIME-LICENSE", kOnnxRuntimeLicencePin),
  };
  // Only Missing moves on to the other copy. While the digests are Pending the shared path is
  // returned, and the fallback path is returned whether or not a file is there.
  if (check_model_file_list(files, sherpa_runtime_dir(root), root, wait) == InstallCheck::Missing) {
    return optional_model_dir(root, "nemotron-3-diarization") / kOnnxRuntimeLibraryName;
  }
  return sherpa_runtime_dir(root) / kOnnxRuntimeLibraryName;
}

std::optional<fs::path> local_text_model_path(const fs::path& root, std::string_view id) {
  // The id must be in the table before it becomes part of a path, so arbitrary text from a caller
  // never does.
  auto descriptor = find_text_model_descriptor(id);
  if (!descriptor) return std::nullopt;
  return optional_model_dir(root, descriptor->id) / descriptor->file_name;
}

InstallCheck check_local_text_model_file(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto descriptor = find_text_model_descriptor(id);
  if (!descriptor) return InstallCheck::Missing;
  return verify_model_file(wait, root, optional_model_dir(root, descriptor->id) / descriptor->file_name,
                           descriptor->size_bytes, descriptor->sha256);
}

fs::path bonsai_runtime_server_path(const fs::path& root) {
  return optional_model_dir(root, "bonsai-prism-runtime") / "llama-server";
}

bool llama_server_installed(const fs::path& root) {
  // Links are followed and only the kind is tested, not the size or a digest.
  auto status = platform::file_status(bonsai_runtime_server_path(root), platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

}  // namespace murmlet
