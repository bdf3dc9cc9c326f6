/*
 * Finds the licence page of a model and the page of a punctuation package, and opens them through
 * open_https_url. The licences come from a JSON table built into the program, which is parsed on
 * first use and kept, whether the parse succeeded or failed. open_model_license hands that catalog
 * to model_license_address, which picks the entry, checks its address and returns it or an error.
 * The two punctuation package ids have a fixed licence address and go round the table, so they
 * work without a catalog.
 */
#include "models/model_licenses.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text_utf8.h"
#include "base/web_address.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "models/model_pins.h"
#include "models/punctuation_package.h"
#include "shell/external_links.h"

namespace murmlet {

namespace {

// Shared by both punctuation packages. model_license_address returns it without the tests it
// applies to catalog entries, so a new value here has to be a plain https address from the start.
constexpr std::string_view kPunctuationLicenceAddress = "https://creativecommons.org/licenses/by-sa/4.0/legalcode.en";

// Each licence file is pinned to the repository revision the model's files come from where the
// build pins one.
constexpr std::string_view kModelLicenseCatalogText = R"json({
  "components": [
    {"catalogIds": ["granite-speech-4.1-2b-nar-q8"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://raw.githubusercontent.com/ibm-granite/granite-speech/main/LICENSE"},
    {"catalogIds": ["lfm2.5-1.2b"], "kind": "model", "license": "LFM Open License v1.0", "licenseUrl": "https://huggingface.co/LiquidAI/LFM2.5-1.2B-Instruct-GGUF/blob/main/LICENSE"},
    {"catalogIds": ["lfm2.5-2.6b"], "kind": "model", "license": "LFM Open License v1.0", "licenseUrl": "https://huggingface.co/LiquidAI/LFM2.5-2.6B-GGUF/blob/main/LICENSE"},
    {"catalogIds": ["moonshine-medium"], "kind": "model", "license": "MIT", "licenseUrl": "https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE"},
    {"catalogIds": ["moonshine-small"], "kind": "model", "license": "MIT", "licenseUrl": "https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE"},
    {"catalogIds": ["moonshine-tiny-streaming"], "kind": "model", "license": "MIT", "licenseUrl": "https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE"},
    {"catalogIds": ["nemotron-3-diarization"], "kind": "model", "license": "OpenMDW-1.1", "licenseUrl": "https://huggingface.co/csukuangfj/Nemotron-3-Diarization-ONNX/blob/main/LICENSE"},
    {"catalogIds": ["parakeet-tdt-0.6b-v2"], "kind": "model", "license": "CC-BY-4.0", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/blob/1ab9323565ddb038682214b292f588070a538ce2/README.md"},
    {"catalogIds": ["parakeet-tdt-0.6b-v2-fp16-cuda"], "kind": "model", "license": "CC-BY-4.0", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-fp16/blob/a6cc4e24ed264a93a17575dad416dacc4238497a/README.md"},
    {"catalogIds": ["qwen3-4b-instruct-2507"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF/blob/main/README.md"},
    {"catalogIds": ["qwen3-asr-0.6b-q8-cpu"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/Qwen/Qwen3-ASR-0.6B/blob/main/README.md"},
    {"catalogIds": ["qwen3-asr-1.7b"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-qwen3-asr-1.7B-int8/blob/69eb686fd94a4a865bb5340a3d6ac0d7f1fec0d5/README.md"},
    {"catalogIds": ["qwen3-asr-1.7b-fp16-cuda"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/csukuangfj/qwen3-asr-1.7b-onnx-fp16/blob/90c70bc1dfce2456bc0bcdc286ffc2eaff2d7e8b/LICENSE"},
    {"catalogIds": ["qwen3-asr-1.7b-q4-cpu"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/mradermacher/Qwen3-ASR-1.7B-GGUF/blob/main/README.md"},
    {"catalogIds": ["qwen3-asr-1.7b-q4-metal"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/mradermacher/Qwen3-ASR-1.7B-GGUF/blob/main/README.md"},
    {"catalogIds": ["qwen3-asr-1.7b-q8-cuda"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/ggml-org/Qwen3-ASR-1.7B-GGUF/blob/main/README.md"},
    {"catalogIds": ["qwen3-asr-1.7b-q8-metal"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/ggml-org/Qwen3-ASR-1.7B-GGUF/blob/main/README.md"},
    {"catalogIds": ["duzuvuvira-mini-q4_k_m"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/DuzuvuVira/duzuvuvira-mini/blob/main/README.md"},
    {"catalogIds": ["ternary-bonsai-2-27b"], "kind": "model", "license": "Apache-2.0", "licenseUrl": "https://huggingface.co/prism-ml/Ternary-Bonsai-2-27B-gguf/blob/main/LICENSE"},
    {"catalogIds": ["whisper-base"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-base/blob/bb53ee204431c90d314c1cc08d28d23e5b7927cc/README.md"},
    {"catalogIds": ["whisper-base-en-metal"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/README.md"},
    {"catalogIds": ["whisper-base.en"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-base.en/blob/59eea950fc76df2453efb57e6c0fd334548e8ffe/README.md"},
    {"catalogIds": ["whisper-large-v1"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-large-v1/blob/5ec7cc1eddcc63ec78aaae738f7023e8c6e048a1/README.md"},
    {"catalogIds": ["whisper-large-v2"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-large-v2/blob/1dce177ee978f227f39538443ae7c3bc611e9be4/README.md"},
    {"catalogIds": ["whisper-large-v3"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-large-v3/blob/2a6507094dd6020d939d78e3f1834a1d06267fca/README.md"},
    {"catalogIds": ["whisper-large-v3-turbo"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-turbo/blob/2ca6ff69fc878651b770880507669577ac41c2ff/README.md"},
    {"catalogIds": ["whisper-large-v3-turbo-fp32-cuda"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-turbo/blob/2ca6ff69fc878651b770880507669577ac41c2ff/README.md"},
    {"catalogIds": ["whisper-medium"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-medium/blob/8c31d28503847560985df21f90e14f0c736e075e/README.md"},
    {"catalogIds": ["whisper-medium.en"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-medium.en/blob/251ab4521f354490e8f2c206fbd0b7f3f6b0a7ec/README.md"},
    {"catalogIds": ["whisper-small"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-small/blob/8f3c18b358db4d1f2fc1eae49d75cd20989e4309/README.md"},
    {"catalogIds": ["whisper-small-en-metal"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/README.md"},
    {"catalogIds": ["whisper-small-fp32-cuda"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-small/blob/8f3c18b358db4d1f2fc1eae49d75cd20989e4309/README.md"},
    {"catalogIds": ["whisper-small-metal"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/README.md"},
    {"catalogIds": ["whisper-small.en"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-small.en/blob/d9533f69affd85061aee349af7fea5cb2996dbbe/README.md"},
    {"catalogIds": ["whisper-tiny"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-tiny/blob/65176e2deb88badc814a94058666cadccc29b61c/README.md"},
    {"catalogIds": ["whisper-tiny-en-metal"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/README.md"},
    {"catalogIds": ["whisper-tiny-fp32-cuda"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-tiny/blob/65176e2deb88badc814a94058666cadccc29b61c/README.md"},
    {"catalogIds": ["whisper-tiny.en"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/csukuangfj/sherpa-onnx-whisper-tiny.en/blob/d026532c022fa99fd789d6b32446a1df7b6bfc43/README.md"},
    {"catalogIds": ["whisper-turbo-metal"], "kind": "model", "license": "MIT", "licenseUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/README.md"}
  ]
})json";

// Turns one element of "components" into an entry. The ids are a list, so one entry can serve
// several models under the same licence. All four members are required, which means a new row in
// the table above needs each of them, spelled as here.
json::Decoded<ModelLicenseEntry> decode_entry(const json::Value& value) {
  ModelLicenseEntry entry;
  json::ObjectReader reader(value);
  reader.required("catalogIds", entry.catalog_ids);
  reader.required("kind", entry.kind);
  reader.required("license", entry.license);
  reader.required("licenseUrl", entry.license_url);
  // The calls to required() return nothing that is looked at; a missing or wrong member comes to
  // light only here. The entry must not be used before this test.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return entry;
}

// Decides whether a catalog address may be handed on for opening. Text that does not parse as an
// address is refused, as is any scheme but https. A user name or password is refused because what
// stands before the "@" can pass for the host: in "known-site@other-site" the host is other-site.
bool is_plain_https_address(std::string_view address) {
  auto parsed = parse_web_address(address);
  return parsed && parsed->scheme == "https" && !parsed->host.empty() && parsed->username.empty() &&
         parsed->password.empty();
}

}  // namespace

// Turns catalog text into entries, or fails as a whole. Text that is not JSON is reported with its
// line and column, and JSON of the wrong shape with the decoder's description; both messages open
// with the same words.
Result<ModelLicenseCatalog> parse_model_license_catalog(std::string_view text) {
  // A repeated key is not an error: if one object gives "license" twice, the later value counts.
  auto document = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!document) {
    return fail(fmt::format("Cannot read the model license catalog: {} at line {}, column {}", document.error().reason,
                            document.error().line, document.error().column));
  }
  ModelLicenseCatalog catalog;
  json::ObjectReader reader(*document);
  // Each element of the array goes through decode_entry.
  reader.required("components", catalog.components, json::array_of(decode_entry));
  if (auto error = reader.finish()) return fail("Cannot read the model license catalog: " + json::describe(*error));
  return catalog;
}

Result<const ModelLicenseCatalog*> model_license_catalog() {
  // A static local is set up once, and threads that arrive during the parse wait for it. A failed
  // parse is kept as well, so later calls return the same error without trying again; the text is
  // a constant, so another try would end the same way.
  static const Result<ModelLicenseCatalog> loaded = parse_model_license_catalog(kModelLicenseCatalogText);
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer leads into the static above. It stays valid while the program runs, and the caller
  // does not own what it points to.
  return &*loaded;
}

// Takes the catalog as a result rather than loading it, so a failed load can be passed in and is
// reported only for the ids that need the catalog.
Result<std::string> model_license_address(const Result<const ModelLicenseCatalog*>& catalog, std::string_view id) {
  // This test has to stay ahead of any use of `catalog`. For these two ids open_model_license
  // passes a successful result that holds a null pointer, which the test for failure below would
  // let through to the dereference.
  if (id == "murmlet-punct-v1" || id == "murmlet-punct-v2") return std::string(kPunctuationLicenceAddress);
  if (!catalog) return std::unexpected(catalog.error());
  const auto& entries = (*catalog)->components;
  // The first entry that fits wins, so if an id stood in two entries the later one would have no
  // effect. Ids are compared whole: "whisper-base" does not find the entry for "whisper-base.en".
  // An entry of a kind other than "model" is passed over even when it lists the id.
  auto entry = std::ranges::find_if(entries, [&](const ModelLicenseEntry& candidate) {
    return candidate.kind == "model" && std::ranges::find(candidate.catalog_ids, id) != candidate.catalog_ids.end();
  });
  if (entry == entries.end()) return fail("Unknown model license.");
  // The address is tested at lookup and not while parsing, so one bad entry fails only its own
  // model and the others still open. A licence name made of white space alone counts as missing,
  // and is reported with the same message as a bad address.
  if (trim_unicode_white_space(entry->license).empty() || !is_plain_https_address(entry->license_url)) {
    return fail("Invalid model license URL.");
  }
  return entry->license_url;
}

// The two ids tested here must be the same as those in model_license_address. An id added here
// alone would arrive there with the null catalog and be looked up in it.
Result<void> open_model_license(std::string_view id) {
  // The punctuation packages never need the catalog, so a catalog that fails to parse does not
  // keep their page closed.
  Result<const ModelLicenseCatalog*> catalog = id == "murmlet-punct-v1" || id == "murmlet-punct-v2"
                                                   ? Result<const ModelLicenseCatalog*>(nullptr)
                                                   : model_license_catalog();
  // An unknown id, a rejected address or a catalog that failed to parse returns from here, so
  // nothing is opened.
  std::string address = MURMLET_TRY(model_license_address(catalog, id));
  return open_https_url(address, "model license");
}

// Joins the hub host from the pins in force with a fixed account name and the package id. The id
// goes into the path as it is, without escaping; open_punctuation_model_page passes only text that
// punctuation_model_id_text produced.
std::string punctuation_model_page_address(std::string_view package_id) {
  return fmt::format("https://{}/Murmlet/{}", current_model_pins()->hosts.hub, package_id);
}

Result<void> open_punctuation_model_page(const std::filesystem::path& models_root,
                                         const std::optional<std::string>& id) {
  // V2 stands unless something below changes it. With an id given, the installed packages are not
  // consulted; without one, the state check is asked to wait for digests, so the call may take a
  // while.
  PunctuationModelId package = PunctuationModelId::V2;
  if (id) {
    std::optional<PunctuationModelId> named = parse_punctuation_model_id(*id);
    // A name that is not recognised is an error and does not fall back to the default page.
    if (!named) return fail("Unknown punctuation package.");
    package = *named;
  } else if (punctuation_package_state(models_root, WaitForDigest::Yes) == PunctuationModelId::V1) {
    // The newer package's page is the default, also when neither is usable.
    package = PunctuationModelId::V1;
  }
  // The address is built from the parsed package and not from the caller's string, so it has the
  // spelling that punctuation_model_id_text gives.
  return open_https_url(punctuation_model_page_address(punctuation_model_id_text(package)), "model page");
}

}  // namespace murmlet
