#include "models/model_pins.h"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "models/test_pins_override.h"

namespace murmlet {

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

  // Revisions of the hub repositories whose files the speech, text and optional models use.
  // An owner is written where the publisher is known; the others stay unpinned, and so does
  // every revision that is not known. A revision is a commit (or, on the code host, a release
  // tag), never a branch that can move.
  const std::pair<const char*, RepositoryPin> repositories[] = {
      {"whisper.cpp", {"ggerganov/whisper.cpp", "5359861c739e955e79d9a303bcbc70fb988958b1"}},
      {"ggml-org/Qwen3-ASR-1.7B-GGUF", {"ggml-org/Qwen3-ASR-1.7B-GGUF", "36a678687ba7d07a74ca70ccb0e36902e005fb80"}},
      {"ggml-org/Qwen3-ASR-0.6B-GGUF", {"ggml-org/Qwen3-ASR-0.6B-GGUF", "928ab958557df9aa2ef1c93e0e83c7ad0933fae2"}},
      // Inferred: the owner is deduced from the file name; no source states it.
      {"community/Qwen3-ASR-1.7B-GGUF",
       {"mradermacher/Qwen3-ASR-1.7B-GGUF", "664b960e358348943aefcdc26b3cf09eff1fb0ac"}},
      {"sherpa-onnx-whisper-tiny", {"csukuangfj/sherpa-onnx-whisper-tiny", "65176e2deb88badc814a94058666cadccc29b61c"}},
      {"sherpa-onnx-whisper-tiny.en",
       {"csukuangfj/sherpa-onnx-whisper-tiny.en", "d026532c022fa99fd789d6b32446a1df7b6bfc43"}},
      {"sherpa-onnx-whisper-base", {"csukuangfj/sherpa-onnx-whisper-base", "bb53ee204431c90d314c1cc08d28d23e5b7927cc"}},
      {"sherpa-onnx-whisper-base.en",
       {"csukuangfj/sherpa-onnx-whisper-base.en", "59eea950fc76df2453efb57e6c0fd334548e8ffe"}},
      {"sherpa-onnx-whisper-small",
       {"csukuangfj/sherpa-onnx-whisper-small", "8f3c18b358db4d1f2fc1eae49d75cd20989e4309"}},
      {"sherpa-onnx-whisper-small.en",
       {"csukuangfj/sherpa-onnx-whisper-small.en", "d9533f69affd85061aee349af7fea5cb2996dbbe"}},
      {"sherpa-onnx-whisper-medium",
       {"csukuangfj/sherpa-onnx-whisper-medium", "8c31d28503847560985df21f90e14f0c736e075e"}},
      {"sherpa-onnx-whisper-medium.en",
       {"csukuangfj/sherpa-onnx-whisper-medium.en", "251ab4521f354490e8f2c206fbd0b7f3f6b0a7ec"}},
      {"sherpa-onnx-whisper-large-v3",
       {"csukuangfj/sherpa-onnx-whisper-large-v3", "2a6507094dd6020d939d78e3f1834a1d06267fca"}},
      {"sherpa-onnx-whisper-turbo",
       {"csukuangfj/sherpa-onnx-whisper-turbo", "2ca6ff69fc878651b770880507669577ac41c2ff"}},
      {"sherpa-onnx-whisper-large-v1",
       {"csukuangfj/sherpa-onnx-whisper-large-v1", "5ec7cc1eddcc63ec78aaae738f7023e8c6e048a1"}},
      {"sherpa-onnx-whisper-large-v2",
       {"csukuangfj/sherpa-onnx-whisper-large-v2", "1dce177ee978f227f39538443ae7c3bc611e9be4"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-fp16", {"", "a6cc4e24ed264a93a17575dad416dacc4238497a"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8",
       {"csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "1ab9323565ddb038682214b292f588070a538ce2"}},
      {"qwen3-asr-1.7b-onnx-fp16", {"", "90c70bc1dfce2456bc0bcdc286ffc2eaff2d7e8b"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8",
       {"thieunv-asilla/sherpa-onnx-qwen3-asr-1.7B-int8", "69eb686fd94a4a865bb5340a3d6ac0d7f1fec0d5"}},
      {"granite-speech-4.1-2b-nar-gguf", {"", ""}},
      {"ibm-granite/granite-speech-4.1-2b-nar", {"ibm-granite/granite-speech-4.1-2b-nar", ""}},
      {"ibm-granite/granite-speech", {"ibm-granite/granite-speech", ""}},
      // The local text models.
      {"LFM2.5-1.2B-Instruct-GGUF", {"LiquidAI/LFM2.5-1.2B-Instruct-GGUF", "8ed288026e23958ad9dfa92d53ed773a8eee7125"}},
      {"LFM2.5-2.6B-GGUF", {"LiquidAI/LFM2.5-2.6B-GGUF", "e7caca5d835a3901a8e0d63e94009429bafafdfc"}},
      // Inferred: the owner is deduced from the file name's style; no source states it.
      {"Qwen_Qwen3-4B-Instruct-2507-GGUF",
       {"bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF", "ae44f08e1392f39c0e474af10c3ff8355c8b6688"}},
      {"Ternary-Bonsai-2-27B-gguf", {"prism-ml/Ternary-Bonsai-2-27B-gguf", ""}},
      {"duzuvuvira-mini", {"DuzuvuVira/duzuvuvira-mini", ""}},
      // The transcribe library's releases on the code host; the tag is the release's.
      {"transcribe", {"", "v0.3.1"}},
  };
  for (const auto& [key, pin] : repositories) pins.repositories.emplace(key, pin);

  // Sizes and SHA-256 digests as the publishers show them: for a model-hub file, its file page at
  // the pinned revision (the size and SHA-256 of its LFS object); for a release asset, the asset
  // list of its release on the code host. A file whose values are not published has no entry:
  // the Granite package, the punctuation packages, DuzuvuVira Mini, the diarization files (only
  // their digests are published, not their sizes), the ONNX Runtime library of the macOS archive
  // (only its size is known) and that archive's LICENSE copy (the value known is the Linux
  // archive's, not confirmed identical).
  const std::pair<const char*, FilePin> files[] = {
      // Whisper for Apple Metal.
      {"whisper.cpp/ggml-small.bin", {487'601'967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"}},
      {"whisper.cpp/ggml-large-v3-turbo.bin",
       {1'624'555'275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"}},
      // Qwen3-ASR for llama.cpp: decoders and their audio projectors.
      {"ggml-org/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B-Q8_0.gguf",
       {2'165'034'944, "58e22d0532d4eacaf034cfac17a6fed159f37c41390c710186783be439d1fc57"}},
      {"ggml-org/Qwen3-ASR-1.7B-GGUF/mmproj-Qwen3-ASR-1.7B-Q8_0.gguf",
       {355'709'344, "46c1d533af3f354ceb37ce855dbceff7da7fa7cf1e6a523df3b13440bd164c0d"}},
      {"community/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B.Q4_K_M.gguf",
       {1'282'435'552, "3893b8926065bbff3da7586d21d8711a9b4fa4fa8f12cd0cefad58e31b2660b6"}},
      {"ggml-org/Qwen3-ASR-0.6B-GGUF/Qwen3-ASR-0.6B-Q8_0.gguf",
       {804'749'248, "bca259818b50ca7c4c05e9bdb35a5dc04fa039653a6d6f3f0f331f96f6aa1971"}},
      {"ggml-org/Qwen3-ASR-0.6B-GGUF/mmproj-Qwen3-ASR-0.6B-Q8_0.gguf",
       {214'392'480, "41a342b5e4c514e968cb756de6cd1b7be39eff43c44c57a2ef5fc6522e36603d"}},
      // The local text models.
      {"LFM2.5-1.2B-Instruct-GGUF/LFM2.5-1.2B-Instruct-Q4_K_M.gguf",
       {730'895'168, "b1b3de114215d9507409a662a501a631095a479a419584e8a2ded6304b19b4f5"}},
      {"LFM2.5-2.6B-GGUF/LFM2.5-2.6B-Q4_K_M.gguf",
       {1'674'455'040, "02a8b7e17487d326e46d68ce0ba24211e1b80a14c4cd0597fa73c1cd697f52ed"}},
      {"Qwen_Qwen3-4B-Instruct-2507-GGUF/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       {2'497'280'736, "2fde00ce69dd4899c70d020845e2638353015bba0fdf161b3eb965f2bca4464e"}},
      // Runtime archives and the speech detector model of the macOS installs.
      {"llama-b10964-bin-macos-arm64.tar.gz",
       {11'149'739, "033c845c1df9bf945ff37bb193238b40910b2244be3e1e637b2ceb5878f1a6f5"}},
      {"onnxruntime-osx-arm64-1.28.2.tgz",
       {32'093'967, "c4fceacfc53765d0869dc9180c31ec91054d149017a99d1e80ffe28dc79596de"}},
      {"onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib", {39'332'040, ""}},
      {"silero_vad.onnx", {643'854, "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"}},
      // The same releases built for Linux x64.
      {"llama-b10964-bin-ubuntu-x64.tar.gz",
       {16'825'086, "9abf88aea48a55d0f80edb1ee20220b186848cca0b4e919d71518cfd7ca67443"}},
      {"onnxruntime-linux-x64-1.28.2.tgz",
       {9'128'991, "d7209b8751b27b862b0c76332c2e20e203396edb5dab700ecf4bb485cf147415"}},
      {"onnxruntime-linux-x64-1.28.2/lib/libonnxruntime.so.1.28.2",
       {24'277'040, "088f24b1fc56714d3efaaeb3ac2ee486a5d7b50ccfbb3dd26fd1a612534a05fb"}},
      {"onnxruntime-linux-x64-1.28.2/LICENSE",
       {1'073, "2f07c72751aed99790b8a4869cf2311df85a860b22ded05fa22803587a48922c"}},
      {"sherpa-onnx-v2.0.3-linux-x64-shared.tar.bz2",
       {29'936'514, "615b1bf0140bf09051c15fde6579e48543696352ebd477217d2e69b49d9aec13"}},
      {"sherpa-onnx-v2.0.3-linux-x64-shared-no-tts.tar.bz2",
       {27'264'882, "c16987540bc90cd10bab271023b2dcfb0864892b5af74cb1c9a9c7f1c4efe3af"}},
      {"sherpa-onnx-v2.0.3-linux-x64-shared-lib.tar.bz2",
       {10'072'252, "898e710a00ae0ed64e82d8696f65e40969e18c65e664b41fa80c52c4d865bd33"}},
      // The int8 Whisper exports for sherpa-onnx. Two tokenizer files serve them all: one for
      // the multilingual models, one for the English-only ones. The small.en encoder's size is
      // not published, so that file stays unpinned.
      {"sherpa-onnx-whisper-tiny/tiny-encoder.int8.onnx",
       {12'937'772, "d24fb083ae3b1041fc24e97971d60e280c9342201fbb67b0ab428a8b4a51a434"}},
      {"sherpa-onnx-whisper-tiny/tiny-decoder.int8.onnx",
       {89'855'401, "d2fece8dd42771f1df975c6c0445770d0c292bf7547c2cae04a6c0cc57540925"}},
      {"sherpa-onnx-whisper-tiny/tiny-tokens.txt",
       {816'730, "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"}},
      {"sherpa-onnx-whisper-tiny.en/tiny.en-encoder.int8.onnx",
       {12'937'772, "0ce578b827c94a961aacb8fa14b02f096504b337e5c94be37c36238cbe3e8bc6"}},
      {"sherpa-onnx-whisper-tiny.en/tiny.en-decoder.int8.onnx",
       {89'853'865, "06c0e6ff6348d427e51839219d1c886c18cfdf411e629e33f5e1679bff9c1527"}},
      {"sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt",
       {835'554, "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"}},
      {"sherpa-onnx-whisper-base/base-encoder.int8.onnx",
       {29'120'534, "0b8fb1304b6109976038efff5ace81720e00386f3ff6b54ee8c75291ca0a1e11"}},
      {"sherpa-onnx-whisper-base/base-decoder.int8.onnx",
       {130'672'026, "9759d217388a01b3a4c7c15533201067b48ae819c4daafc8624e64b9409dc02d"}},
      {"sherpa-onnx-whisper-base/base-tokens.txt",
       {816'730, "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"}},
      {"sherpa-onnx-whisper-base.en/base.en-encoder.int8.onnx",
       {29'120'534, "ef6b936f4c9b1d90a3b68634b60c4ed8576b26172b33c2535ec0e933c9edb823"}},
      {"sherpa-onnx-whisper-base.en/base.en-decoder.int8.onnx",
       {130'669'978, "f7162ad6db2dbef16cfaeaa7f945b9d7dd9c1b8d472f6aca82f2273d185e4d41"}},
      {"sherpa-onnx-whisper-base.en/base.en-tokens.txt",
       {835'554, "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"}},
      {"sherpa-onnx-whisper-small/small-encoder.int8.onnx",
       {112'442'483, "4cbe7b22fa9026b843b60a68640c747de05bafb1a11b57edc0e66c232d9f33a9"}},
      {"sherpa-onnx-whisper-small/small-decoder.int8.onnx",
       {262'226'114, "acad50b5c782696e91b55914cc5ab4f756f1532f76e22aa6fc615f39fb69a8ee"}},
      {"sherpa-onnx-whisper-small/small-tokens.txt",
       {816'730, "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"}},
      {"sherpa-onnx-whisper-small.en/small.en-decoder.int8.onnx",
       {262'223'042, "710ccf890e10f3faa15f51ec346081a2723c9f3adb6e4da81c6573a5a6f877fb"}},
      {"sherpa-onnx-whisper-small.en/small.en-tokens.txt",
       {835'554, "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"}},
      {"sherpa-onnx-whisper-turbo/turbo-encoder.int8.onnx",
       {674'716'297, "b02dcdf54f348741e93fe732b67d933c8dcb6735655f710640143081db38878b"}},
      {"sherpa-onnx-whisper-turbo/turbo-decoder.int8.onnx",
       {361'080'764, "20accd02388482eb3a46bd615631adfdc85e1eb2c7db9ea3f02a40ffe6b81547"}},
      {"sherpa-onnx-whisper-turbo/turbo-tokens.txt",
       {816'730, "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"}},
      // Parakeet TDT 0.6B v2 and Qwen3-ASR 1.7B, int8 exports for sherpa-onnx.
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/encoder.int8.onnx",
       {652'184'296, "a32b12d17bbbc309d0686fbbcc2987b5e9b8333a7da83fa6b089f0a2acd651ab"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/decoder.int8.onnx",
       {7'257'753, "b6bb64963457237b900e496ee9994b59294526439fbcc1fecf705b31a15c6b4e"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/joiner.int8.onnx",
       {1'739'080, "7946164367946e7f9f29a122407c3252b680dbae9a51343eb2488d057c3c43d2"}},
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt",
       {9'384, "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/conv_frontend.onnx",
       {48'080'441, "3cb27a9fe94d95c938e476f2012b21aba2ec0bfceef33b0e58acd208946bafdd"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/encoder.int8.onnx",
       {314'222'162, "a5deedae034ece715de8ed204378d8c77f889af3a60c2566581135e84cced7cd"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/decoder.int8.onnx",
       {2'037'458'645, "c43c853fa6e97d08365cb8a5502b360b595cd43c00dc60e4d8ca7cc18cad460b"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/tokenizer/merges.txt",
       {1'671'853, "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/tokenizer/vocab.json",
       {2'776'833, "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"}},
      {"sherpa-onnx-qwen3-asr-1.7B-int8/tokenizer/tokenizer_config.json",
       {12'487, "4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c"}},
  };
  for (const auto& [key, pin] : files) pins.files.emplace(key, pin);
  return pins;
}

ProcessSlot<std::shared_ptr<const ModelPins>>& model_pins_slot() {
  static ProcessSlot<std::shared_ptr<const ModelPins>> slot{
      std::make_shared<const ModelPins>(test_model_pins_override().value_or(built_in_model_pins()))};
  return slot;
}

std::shared_ptr<const ModelPins> current_model_pins() { return model_pins_slot().get(); }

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

std::optional<std::string> hub_file_url(const ModelPins& pins, std::string_view repository_key, std::string_view file) {
  auto repository = find_repository_pin(pins, repository_key);
  if (!repository || repository->revision.empty() || repository->repository.find('/') == std::string::npos ||
      pins.hosts.hub.empty()) {
    return std::nullopt;
  }
  return fmt::format("https://{}/{}/resolve/{}/{}", pins.hosts.hub, repository->repository, repository->revision, file);
}

}  // namespace murmlet
