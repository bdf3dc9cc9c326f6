#pragma once
// The pinned facts of everything the program downloads: the hosts downloads may come from, the
// repositories and revisions of the model hub and the code host, and the size and SHA-256 digest
// of every file. They are data of the build, kept in this one module so that tests can put
// fixture values in place (files made by the test, with pins the test computes) and nothing
// else in the program carries a digest of its own.
//
// Keys. A repository is looked up by a short key (for hub repositories the repository's name,
// or "owner/name" where two owners use the same name). A file pin is looked up by
//   - "<repository key>/<path in the repository>" for a file fetched from a repository
//     ("ggml-org/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B-Q8_0.gguf");
//   - the asset name for a release asset of the code host ("onnxruntime-osx-arm64-1.28.2.tgz");
//   - the member path for a file taken out of an archive
//     ("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"), so that every folder
//     holding a copy of that file checks it against the same pin;
//   - "<runtime folder key>/<file name>" for runtime files installed by other builds of the
//     program ("gpu-runtime-cuda13/cudnn64_9.dll", "sherpa-runtime-win-x64/onnxruntime.dll");
//   - "moonshine-tiny-streaming/<file name>" for the live-preview model's files.
//
// A value that is not known has no entry (or an empty text). Lookups then give nothing and every
// check of such a file answers missing, so a file without a pin can never pass as verified.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_slot.h"

namespace murmlet {

struct FilePin {
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 hexadecimal digits; empty when not pinned
};

struct RepositoryPin {
  std::string repository;  // "owner/name" on its host; empty when the owner is not known
  std::string revision;    // the pinned commit (40 hexadecimal digits) or release tag
};

// Host names (lower case) of the download sources; their matching rules belong to downloads.
struct DownloadHosts {
  std::string hub;                       // the model hub's primary host, also the host of hub URLs
  std::string hub_domain;                // hosts ending in "." + this belong to the hub
  std::string hub_short_domain;          // and so do hosts ending in "." + this (storage bridges)
  std::string code_host;                 // the code host, whose release downloads we use
  std::string code_user_content_domain;  // hosts ending in "." + this serve the code host's files
  std::string code_raw_content_host;     // the code host's raw-content host
  std::string moonshine_download;        // the Moonshine download server
};

struct ModelPins {
  DownloadHosts hosts;
  std::map<std::string, RepositoryPin, std::less<>> repositories;
  std::map<std::string, FilePin, std::less<>> files;
  // The file identities of the Windows package as one JSON document ("groups" of files with
  // name, bytes and sha256); empty when the build carries none.
  std::string windows_package_identities;
};

// The values compiled into the program.
ModelPins built_in_model_pins();

// The pins in force: the built-in ones unless a test replaced them for the whole process.
// Readers keep the returned set for as long as they use values from it.
ProcessSlot<std::shared_ptr<const ModelPins>>& model_pins_slot();
std::shared_ptr<const ModelPins> current_model_pins();

// The pin of one file, or nothing when the key has no pin.
std::optional<FilePin> find_file_pin(const ModelPins& pins, std::string_view key);
std::optional<RepositoryPin> find_repository_pin(const ModelPins& pins, std::string_view key);

// The pinned size of one file, 0 when it has no pin.
std::uint64_t pinned_size(const ModelPins& pins, std::string_view key);

// "https://<hub>/<repository>/resolve/<revision>/<file>", or nothing when the repository, its
// owner or its revision is not pinned.
std::optional<std::string> hub_file_url(const ModelPins& pins, std::string_view repository_key,
                                        std::string_view file);

}  // namespace murmlet
