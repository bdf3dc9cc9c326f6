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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_slot.h"
#include "models/pin_set.h"

namespace murmlet {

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
std::optional<std::string> hub_file_url(const ModelPins& pins, std::string_view repository_key, std::string_view file);

}  // namespace murmlet
