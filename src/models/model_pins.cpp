#include "models/model_pins.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace murmlet {

namespace {

std::mutex pins_mutex;

std::shared_ptr<const ModelPins>& pins_slot() {
  static std::shared_ptr<const ModelPins> slot = std::make_shared<const ModelPins>(built_in_model_pins());
  return slot;
}

}  // namespace

ModelPins built_in_model_pins() {
  ModelPins pins;
  pins.hosts = DownloadHosts{
      .hub = "huggingface.co",
      .hub_domain = "huggingface.co",
      .hub_short_domain = "hf.co",
      .code_host = "github.com",
      .code_user_content_domain = "githubusercontent.com",
      .code_raw_content_host = "raw.githubusercontent.com",
      .moonshine_download = "download.moonshine.ai",
  };

  // Revisions of the hub repositories whose exports the optional and CUDA speech models use.
  // An owner is written only where it is known for certain; the others stay unpinned.
  const std::pair<const char*, RepositoryPin> repositories[] = {
      {"whisper.cpp", {"ggerganov/whisper.cpp", ""}},
      {"ggml-org/Qwen3-ASR-1.7B-GGUF", {"ggml-org/Qwen3-ASR-1.7B-GGUF", ""}},
      {"ggml-org/Qwen3-ASR-0.6B-GGUF", {"ggml-org/Qwen3-ASR-0.6B-GGUF", ""}},
      {"community/Qwen3-ASR-1.7B-GGUF", {"", ""}},
      {"sherpa-onnx-whisper-tiny", {"csukuangfj/sherpa-onnx-whisper-tiny", "65176e2deb88badc814a94058666cadccc29b61c"}},
      {"sherpa-onnx-whisper-tiny.en", {"csukuangfj/sherpa-onnx-whisper-tiny.en", "d026532c022fa99fd789d6b32446a1df7b6bfc43"}},
      {"sherpa-onnx-whisper-base", {"csukuangfj/sherpa-onnx-whisper-base", "bb53ee204431c90d314c1cc08d28d23e5b7927cc"}},
      {"sherpa-onnx-whisper-base.en", {"csukuangfj/sherpa-onnx-whisper-base.en", "59eea950fc76df2453efb57e6c0fd334548e8ffe"}},
      {"sherpa-onnx-whisper-small", {"csukuangfj/sherpa-onnx-whisper-small", "8f3c18b358db4d1f2fc1eae49d75cd20989e4309"}},
      {"sherpa-onnx-whisper-small.en", {"csukuangfj/sherpa-onnx-whisper-small.en", "d9533f69affd85061aee349af7fea5cb2996dbbe"}},
      {"sherpa-onnx-whisper-medium", {"csukuangfj/sherpa-onnx-whisper-medium", "8c31d28503847560985df21f90e14f0c736e075e"}},
      {"sherpa-onnx-whisper-medium.en", {"csukuangfj/sherpa-onnx-whisper-medium.en", "251ab4521f354490e8f2c206fbd0b7f3f6b0a7ec"}},
      {"sherpa-onnx-whisper-large-v3", {"csukuangfj/sherpa-onnx-whisper-large-v3", "2a6507094dd6020d939d78e3f1834a1d06267fca"}},
      {"sherpa-onnx-whisper-turbo", {"csukuangfj/sherpa-onnx-whisper-turbo", "2ca6ff69fc878651b770880507669577ac41c2ff"}},
      {"sherpa-onnx-whisper-large-v1", {"csukuangfj/sherpa-onnx-whisper-large-v1", "5ec7cc1eddcc63ec78aaae738f7023e8c6e048a1"}},
      {"sherpa-onnx-whisper-large-v2", {"csukuangfj/sherpa-onnx-whisper-large-v2", "1dce177ee978f227f39538443ae7c3bc611e9be4"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-fp16", {"", "a6cc4e24ed264a93a17575dad416dacc4238497a"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8",
       {"csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "1ab9323565ddb038682214b292f588070a538ce2"}},
      {"qwen3-asr-1.7b-onnx-fp16", {"", "90c70bc1dfce2456bc0bcdc286ffc2eaff2d7e8b"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8", {"", "69eb686fd94a4a865bb5340a3d6ac0d7f1fec0d5"}},
      {"granite-speech-4.1-2b-nar-gguf", {"", ""}},
      {"ibm-granite/granite-speech-4.1-2b-nar", {"ibm-granite/granite-speech-4.1-2b-nar", ""}},
      {"ibm-granite/granite-speech", {"ibm-granite/granite-speech", ""}},
      // The local text models; the Qwen3 instruct quantization's owner is set by configuration.
      {"LFM2.5-1.2B-Instruct-GGUF", {"LiquidAI/LFM2.5-1.2B-Instruct-GGUF", ""}},
      {"LFM2.5-2.6B-GGUF", {"LiquidAI/LFM2.5-2.6B-GGUF", ""}},
      {"Qwen_Qwen3-4B-Instruct-2507-GGUF", {"", ""}},
      {"Ternary-Bonsai-2-27B-gguf", {"prism-ml/Ternary-Bonsai-2-27B-gguf", ""}},
      {"duzuvuvira-mini", {"DuzuvuVira/duzuvuvira-mini", ""}},
      // The transcribe library's releases on the code host; the tag is the release's.
      {"transcribe", {"", "v0.3.1"}},
  };
  for (const auto& [key, pin] : repositories) pins.repositories.emplace(key, pin);

  // The ONNX Runtime library's size is known; its digest comes with the library build that a
  // release ships, so it is not pinned here and the library never verifies in this build.
  pins.files.emplace("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib", FilePin{39'332'040, ""});
  return pins;
}

std::shared_ptr<const ModelPins> current_model_pins() {
  std::lock_guard guard(pins_mutex);
  return pins_slot();
}

std::shared_ptr<const ModelPins> replace_model_pins(ModelPins pins) {
  auto next = std::make_shared<const ModelPins>(std::move(pins));
  std::lock_guard guard(pins_mutex);
  return std::exchange(pins_slot(), std::move(next));
}

void restore_model_pins(std::shared_ptr<const ModelPins> previous) {
  if (!previous) return;
  std::lock_guard guard(pins_mutex);
  pins_slot() = std::move(previous);
}

std::optional<FilePin> find_file_pin(const ModelPins& pins, std::string_view key) {
  auto found = pins.files.find(key);
  if (found == pins.files.end()) return std::nullopt;
  return found->second;
}

std::optional<RepositoryPin> find_repository_pin(const ModelPins& pins, std::string_view key) {
  auto found = pins.repositories.find(key);
  if (found == pins.repositories.end()) return std::nullopt;
  return found->second;
}

std::uint64_t pinned_size(const ModelPins& pins, std::string_view key) {
  auto pin = find_file_pin(pins, key);
  return pin ? pin->size_bytes : 0;
}

std::optional<std::string> hub_file_url(const ModelPins& pins, std::string_view repository_key,
                                        std::string_view file) {
  auto repository = find_repository_pin(pins, repository_key);
  if (!repository || repository->revision.empty() || repository->repository.find('/') == std::string::npos ||
      pins.hosts.hub.empty()) {
    return std::nullopt;
  }
  return fmt::format("https://{}/{}/resolve/{}/{}", pins.hosts.hub, repository->repository, repository->revision,
                     file);
}

}  // namespace murmlet
