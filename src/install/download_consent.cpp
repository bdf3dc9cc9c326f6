/*
 * Turns the license terms, kept as one JSON text, into typed groups and works out which of them
 * still need the user's consent. parse_download_license_catalog decodes downwards, from the
 * catalog to its groups and from each group to its components and links, and one bad field
 * anywhere fails the whole catalog. download_license_catalog shares the decoded result for the
 * rest of the run, so group pointers that license_groups_matching takes from it stay valid. The
 * remaining functions serve callers: a group written as JSON, an acknowledgment read from JSON,
 * and a license link opened by position.
 */
#include "install/download_consent.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "shell/external_links.h"

namespace murmlet {

namespace {

// The terms each group covers. A group's version changes whenever its terms change; every
// acknowledgment of the old version then stops counting.
constexpr std::string_view kDownloadLicenseCatalogText = R"json({
  "schemaVersion": 1,
  "groups": [
    {
      "id": "nvidia-granite-cuda12",
      "version": "3ed284263978c29ae4da99666bf46980d7c8e3d7c14798561eb199328a9578c6",
      "models": ["granite-speech-4.1-2b-nar-q8"],
      "platform": "windows",
      "title": "NVIDIA components for Granite",
      "summary": "Granite on Windows downloads CUDA runtime 12.8.90 and cuBLAS 12.8.4.1 from NVIDIA's packages on PyPI. Read the included package agreements in Credits and the versioned NVIDIA terms below.",
      "checkbox": "I agree to NVIDIA's license terms for these components",
      "components": [
        {"name": "NVIDIA CUDA 12 runtime Windows", "version": "12.8.90"},
        {"name": "NVIDIA cuBLAS Windows CUDA 12", "version": "12.8.4.1"}
      ],
      "links": [
        {"label": "NVIDIA CUDA Toolkit EULA", "url": "https://docs.nvidia.com/cuda/archive/12.8.1/eula/index.html"},
        {"label": "CUDA 12.8.1 redistributable components", "url": "https://docs.nvidia.com/cuda/archive/12.8.1/eula/index.html#attachment-a"}
      ]
    },
    {
      "id": "nvidia-sherpa-cuda13",
      "version": "137d904c8b947076140cff1b2af4d47c3094839f10b994f83c3b52c681f4373d",
      "models": ["qwen3-asr-1.7b-fp16-cuda", "whisper-tiny-fp32-cuda"],
      "platform": "windows",
      "title": "NVIDIA CUDA and cuDNN",
      "summary": "These speech models use NVIDIA cuBLAS 13.7.0.27 and cuDNN 9.26.0.51. The captured package agreements differ from the versioned web documentation; both are retained in Credits. New sherpa CUDA runtime downloads are paused pending an ASR-only build.",
      "checkbox": "I agree to NVIDIA's license terms for these components",
      "components": [
        {"name": "NVIDIA cuBLAS Windows CUDA 13", "version": "13.7.0.27"},
        {"name": "NVIDIA cuDNN Windows CUDA 13", "version": "9.26.0.51"}
      ],
      "links": [
        {"label": "NVIDIA CUDA Toolkit EULA", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html"},
        {"label": "NVIDIA cuDNN Software License Agreement", "url": "https://docs.nvidia.com/deeplearning/cudnn/backend/v9.26.0/reference/eula.html"},
        {"label": "CUDA 13.3 redistributable components", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html#attachment-a"},
        {"label": "cuDNN 9.26 redistribution and notices", "url": "https://docs.nvidia.com/deeplearning/cudnn/backend/v9.26.0/reference/acknowledgements.html"}
      ]
    },
    {
      "id": "nvidia-prism-cuda13",
      "version": "eb7dbb44b3d0169ba0776fbaa43d9b808c5b9235f54972123f100fc734e30f63",
      "models": ["ternary-bonsai-2-27b"],
      "platform": "windows",
      "title": "NVIDIA components for Bonsai",
      "summary": "Bonsai's llama.cpp runtime downloads CUDA 13.3 libraries directly from the pinned PrismML release. NVIDIA's separate terms apply to those libraries.",
      "checkbox": "I agree to NVIDIA's license terms for these components",
      "components": [
        {"name": "NVIDIA CUDA 13.3 libraries in PrismML runtime bundle", "version": "CUDA 13.3; library patch versions not recorded"}
      ],
      "links": [
        {"label": "NVIDIA CUDA Toolkit EULA", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html"},
        {"label": "CUDA 13.3 redistributable components", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html#attachment-a"}
      ]
    },
    {
      "id": "nvidia-llama-cuda13",
      "version": "31b4d755463b56de07097d4011b6bc19e6da26d69f09f3ef069ef0a89113ab2a",
      "models": ["qwen3-asr-1.7b-q8-cuda", "nvidia-cuda13-provisioned"],
      "platform": "windows",
      "title": "NVIDIA components for llama.cpp",
      "summary": "The Windows llama.cpp CUDA runtime uses NVIDIA CUDA 13.3 libraries from the pinned upstream release. Its files are never downloaded from Murmlet infrastructure.",
      "checkbox": "I agree to NVIDIA's license terms for these components",
      "components": [
        {"name": "NVIDIA CUDA libraries in provisioned Windows llama.cpp bundle", "version": "CUDA 13.3; patch versions unrecorded"}
      ],
      "links": [
        {"label": "NVIDIA CUDA Toolkit EULA", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html"},
        {"label": "CUDA 13.3 redistributable components", "url": "https://docs.nvidia.com/cuda/archive/13.3.0/eula/index.html#attachment-a"}
      ]
    },
    {
      "id": "lfm2.5-1.2b",
      "version": "211eac2d9761d343885a2d15aadb6f04a085b21e4fd58014d654a7b696f71e9b",
      "models": ["lfm2.5-1.2b"],
      "platform": "all",
      "title": "LFM2.5-1.2B Instruct",
      "summary": "Optional model under the LFM Open License v1.0. Commercial eligibility depends on your legal entity's annual revenue, including related entities, with a US$10 million threshold. The license uses different wording at exactly US$10 million; confirm eligibility with LiquidAI at or above that amount. A separate commercial license may be needed. Qwen3 is available under Apache-2.0.",
      "checkbox": "I have read the LFM license and confirm that I am eligible to use this model",
      "components": [
        {"name": "LFM2.5-1.2B Instruct", "version": "main"}
      ],
      "links": [
        {"label": "LFM Open License v1.0", "url": "https://huggingface.co/LiquidAI/LFM2.5-1.2B-Instruct-GGUF/blob/main/LICENSE"}
      ]
    },
    {
      "id": "lfm2.5-2.6b",
      "version": "ab8a343ab36b7d817d7ea2382476b7f117f5047aafa4eb5b0c944b218914b57b",
      "models": ["lfm2.5-2.6b"],
      "platform": "all",
      "title": "LFM2.5-2.6B",
      "summary": "Optional model under the LFM Open License v1.0. Commercial eligibility depends on your legal entity's annual revenue, including related entities, with a US$10 million threshold. The license uses different wording at exactly US$10 million; confirm eligibility with LiquidAI at or above that amount. A separate commercial license may be needed. Qwen3 is available under Apache-2.0.",
      "checkbox": "I have read the LFM license and confirm that I am eligible to use this model",
      "components": [
        {"name": "LFM2.5-2.6B", "version": "main"}
      ],
      "links": [
        {"label": "LFM Open License v1.0", "url": "https://huggingface.co/LiquidAI/LFM2.5-2.6B-GGUF/blob/main/LICENSE"}
      ]
    },
    {
      "id": "ffmpeg-windows",
      "version": "5bbbb3ab4699787ad720e02d72c0d96778d0df05ae14431924d2c8fdb433ff4e",
      "models": ["ffmpeg"],
      "platform": "windows",
      "title": "Audio and video import",
      "summary": "Audio and video import uses FFmpeg (LGPL). Download it now? You can skip this and install later in Models → Performance and storage, or use your own FFmpeg.",
      "checkbox": "I acknowledge FFmpeg's license and source information",
      "components": [
        {"name": "FFmpeg windows", "version": "n9.0.2-17-g2a571b6068 / autobuild-2026-09-30-13-08"}
      ],
      "links": [
        {"label": "LGPL-3.0-or-later", "url": "https://ffmpeg.org/legal.html"},
        {"label": "Source for this FFmpeg revision", "url": "https://github.com/FFmpeg/FFmpeg/tree/2a571b6068"},
        {"label": "Build scripts and source information", "url": "https://github.com/BtbN/FFmpeg-Builds/blob/autobuild-2026-09-30-13-08/README.md"}
      ]
    },
    {
      "id": "ffmpeg-macos",
      "version": "bc11be57c0e22375c77af8004c3bdec9c73890080e204b3906d7949da3198af9",
      "models": ["ffmpeg"],
      "platform": "macos",
      "title": "Audio and video import",
      "summary": "Audio and video import uses FFmpeg (LGPL). Download it now? You can skip this and install later in Models → Performance and storage, or use your own FFmpeg.",
      "checkbox": "I acknowledge FFmpeg's license and source information",
      "components": [
        {"name": "FFmpeg macOS ARM64 (Hollowmere Studio)", "version": "9.0.2-murmlet-lgpl-1"}
      ],
      "links": [
        {"label": "LGPL-2.1-or-later", "url": "https://releases.hollowmere.studio/ffmpeg/9.0.2-murmlet-lgpl-1/LICENSE.txt"},
        {"label": "FFmpeg license and corresponding source information", "url": "https://ffmpeg.org/legal.html"},
        {"label": "Exact source, build recipe and replacement instructions", "url": "https://releases.hollowmere.studio/ffmpeg/9.0.2-murmlet-lgpl-1/README.txt"}
      ]
    }
  ]
})json";

// A failed `required` does not return early; `finish` reports the failure afterwards, so a
// half-filled component never leaves this function. The other object decoders here follow the same
// pattern.
json::Decoded<LicenseComponent> decode_component(const json::Value& value) {
  LicenseComponent component;
  json::ObjectReader reader(value);
  reader.required("name", component.name);
  reader.required("version", component.version);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return component;
}

// The position of a link in its group matters later: open_download_license picks it by index, so
// reordering links in the catalog changes what an index opens.
json::Decoded<LicenseLink> decode_link(const json::Value& value) {
  LicenseLink link;
  json::ObjectReader reader(value);
  reader.required("label", link.label);
  reader.required("url", link.url);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return link;
}

// All nine fields must be present, or the group fails. `version` is taken as plain text;
// license_groups_matching compares it for equality and reads no order into it.
json::Decoded<LicenseGroup> decode_group(const json::Value& value) {
  LicenseGroup group;
  json::ObjectReader reader(value);
  reader.required("id", group.id);
  reader.required("version", group.version);
  reader.required("models", group.models);
  reader.required("platform", group.platform);
  reader.required("title", group.title);
  reader.required("summary", group.summary);
  reader.required("checkbox", group.checkbox);
  reader.required("components", group.components, json::array_of(decode_component));
  reader.required("links", group.links, json::array_of(decode_link));
  if (auto error = reader.finish()) return std::unexpected(*error);
  return group;
}

}  // namespace

// Both kinds of failure begin with the same words: text that is not JSON adds the reason with line
// and column, while JSON of the wrong shape adds the described decode error.
Result<DownloadLicenseCatalog> parse_download_license_catalog(std::string_view text) {
  auto document = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!document) {
    return fail(fmt::format("Cannot read download license information: {} at line {}, column {}",
                            document.error().reason, document.error().line, document.error().column));
  }
  DownloadLicenseCatalog catalog;
  // Only `groups` is read. The text's `schemaVersion` is neither decoded nor compared, so raising
  // it has no effect on this reader.
  json::ObjectReader reader(*document);
  reader.required("groups", catalog.groups, json::array_of(decode_group));
  if (auto error = reader.finish()) {
    return fail("Cannot read download license information: " + json::describe(*error));
  }
  return catalog;
}

// Hands out a pointer into the one shared catalog, which callers must neither free nor change. A
// stored failure is copied into each answer, so it remains for the next call.
Result<const DownloadLicenseCatalog*> download_license_catalog() {
  // The language runs this initialisation once even when several threads call first together; the
  // others wait for it. Being const afterwards, the result can be read without a lock.
  static const Result<DownloadLicenseCatalog> loaded = parse_download_license_catalog(kDownloadLicenseCatalogText);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// With nothing acknowledged, the ids ffmpeg and lfm2.5-1.2b on macos give lfm2.5-1.2b, then
// ffmpeg-macos: ffmpeg-windows names the same model but fails the platform test, and the order
// follows the catalog rather than the ids. Once the settings hold ffmpeg-macos with its present
// version, only the first group remains.
std::vector<const LicenseGroup*> license_groups_matching(std::span<const LicenseGroup> groups,
                                                         std::span<const std::string> model_ids,
                                                         std::string_view platform, const Settings& settings) {
  std::vector<const LicenseGroup*> pending;
  if (model_ids.empty()) return pending;
  for (const LicenseGroup& group : groups) {
    if (group.platform != "all" && group.platform != platform) continue;
    // One shared id is enough, and a group is added once however many of the ids it names.
    const bool requested = std::ranges::any_of(
        model_ids, [&](const std::string& id) { return std::ranges::find(group.models, id) != group.models.end(); });
    if (!requested) continue;
    // Consent is looked up by group id, not by model id, so one acknowledgment covers every model
    // the group names, such as both qwen3-asr-1.7b-fp16-cuda and whisper-tiny-fp32-cuda in
    // nvidia-sherpa-cuda13.
    auto stored = settings.component_acknowledgments.find(group.id);
    // The test for a missing entry comes first because the end iterator must not be read. An entry
    // with another version falls through, and the group is pending again.
    if (stored != settings.component_acknowledgments.end() && stored->second == group.version) continue;
    // The address is that of the caller's element, since the loop variable is a reference; the
    // groups must therefore outlive the returned list. Looping by value would leave dangling
    // pointers here.
    pending.push_back(&group);
  }
  return pending;
}

// Components and links are built first and moved in at their places among the keys. Both begin as
// arrays, so a group without entries still shows an empty list instead of a missing key.
json::Record license_group_json(const LicenseGroup& group) {
  json::Record components = json::Record::array();
  for (const LicenseComponent& component : group.components) {
    json::Record item = json::Record::object();
    item["name"] = component.name;
    item["version"] = component.version;
    components.push_back(std::move(item));
  }
  json::Record links = json::Record::array();
  for (const LicenseLink& link : group.links) {
    json::Record item = json::Record::object();
    item["label"] = link.label;
    item["url"] = link.url;
    links.push_back(std::move(item));
  }
  json::Record record = json::Record::object();
  record["id"] = group.id;
  record["version"] = group.version;
  record["models"] = group.models;
  record["platform"] = group.platform;
  record["title"] = group.title;
  record["summary"] = group.summary;
  record["checkbox"] = group.checkbox;
  record["components"] = std::move(components);
  record["links"] = std::move(links);
  return record;
}

// Checks the shape only: whether the id names a group, or the version is its present one, is not
// asked here. A value that is not an array goes to the object reader, whatever its type.
json::Decoded<Acknowledgment> decode_acknowledgment(const json::Value& value) {
  Acknowledgment acknowledgment;
  if (value.is_array()) {
    // The record's fields in order: the id, then the version.
    if (value.size() < 2) {
      // The length is settled before any element is read, because the code below indexes 0 and 1
      // directly. An array with only an id gives "invalid length 1, expected struct Acknowledgment
      // with 2 elements", placed at the root.
      return std::unexpected(json::DecodeError{
          json::Pointer(),
          fmt::format("invalid length {}, expected struct Acknowledgment with 2 elements", value.size())});
    }
    // Surplus elements are refused: three strings give "invalid length 3, expected fewer elements
    // in array".
    if (value.size() > 2) {
      return std::unexpected(json::DecodeError{
          json::Pointer(), fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    }
    auto id = json::decode_string(value[0]);
    // decode_string sees just the element, so the error is rebuilt with its place in the array:
    // the reason is kept and the pointer becomes /0 here, /1 for the version. A number as the
    // second element is thus reported at /1.
    if (!id) return std::unexpected(json::DecodeError{json::Pointer() / 0, id.error().reason});
    auto version = json::decode_string(value[1]);
    if (!version) return std::unexpected(json::DecodeError{json::Pointer() / 1, version.error().reason});
    return Acknowledgment{std::move(*id), std::move(*version)};
  }
  json::ObjectReader reader(value);
  reader.required("id", acknowledgment.id);
  reader.required("version", acknowledgment.version);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return acknowledgment;
}

// The caller names a link by group and position and passes no address, so only links written in
// the catalog can be opened. If the catalog cannot be read, its error text is the answer.
Result<void> open_download_license(std::string_view group, std::uint64_t index) {
  const DownloadLicenseCatalog* catalog = MURMLET_TRY(download_license_catalog());
  auto found =
      std::ranges::find_if(catalog->groups, [&](const LicenseGroup& candidate) { return candidate.id == group; });
  // The end test must come first, as there is no group to read links from otherwise. Indexes start
  // at 0: lfm2.5-2.6b has one link, so 0 opens it and 1 is refused with the same text as an
  // unknown group.
  if (found == catalog->groups.end() || index >= found->links.size()) return fail("Unknown license link.");
  return open_https_url(found->links[index].url, "license");
}

}  // namespace murmlet
