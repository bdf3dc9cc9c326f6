/*
 * Answers lookups by package id from two lists: one made by finding a pin for each name in a fixed
 * table, the other by parsing a JSON text carried in the same pins. A lookup first fetches the
 * shared, immutable lists, which are built on first use and rebuilt when the current pins object
 * is another one, then copies out the matching files. A document that does not parse affects only
 * the ids answered from it; the live-preview list does not depend on it.
 */
#include "models/package_identities.h"

#include <array>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <utility>

#include "json/json.h"
#include "json/json_decode.h"
#include "models/model_pins.h"

namespace murmlet {

namespace {

struct IdentityGroup {
  std::string id;
  std::vector<BundledIdentityFile> files;
};

// Both lists, built once for the pins they come from. The program's pins never change, so this
// is once per process; a test that puts other pins in place gets lists built from those.
struct Identities {
  // Owning the pins keeps their address from being reused while these lists exist, so comparing
  // pointers is enough to tell whether the lists are current.
  std::shared_ptr<const ModelPins> source;
  std::optional<std::vector<IdentityGroup>> groups;  // nothing when the document does not read
  std::vector<BundledIdentityFile> live_preview;
};

constexpr std::array<std::string_view, 8> kLivePreviewFiles = {
    "adapter.ort",        "cross_kv.ort",         "decoder_kv.ort",        "encoder.ort",
    "frontend.model.ort", "frontend.weights.ort", "streaming_config.json", "tokenizer.bin",
};

std::optional<BundledIdentityFile> read_file(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  auto bytes = value.find("bytes");
  auto sha256 = value.find("sha256");
  if (name == value.end() || bytes == value.end() || sha256 == value.end()) return std::nullopt;
  auto size = json::decode_integer<std::uint64_t>(*bytes);
  if (!name->is_string() || !size || !sha256->is_string()) return std::nullopt;
  return BundledIdentityFile{name->get<std::string>(), *size, sha256->get<std::string>()};
}

// Only "groups" is read; every other key of every object is skipped.
std::optional<std::vector<IdentityGroup>> read_document(std::string_view text) {
  // Reading is all or nothing: a repeated key, or one malformed group or file, rejects the whole
  // document, so no caller gets a partial list.
  auto document = json::parse_document(text, json::DuplicateKeys::Refuse);
  if (!document || !document->is_object()) return std::nullopt;
  auto groups = document->find("groups");
  if (groups == document->end() || !groups->is_array()) return std::nullopt;
  std::vector<IdentityGroup> read;
  for (const json::Value& group : *groups) {
    if (!group.is_object()) return std::nullopt;
    auto id = group.find("id");
    auto files = group.find("files");
    if (id == group.end() || files == group.end() || !id->is_string() || !files->is_array()) return std::nullopt;
    IdentityGroup entry{id->get<std::string>(), {}};
    for (const json::Value& file : *files) {
      auto identity = read_file(file);
      if (!identity) return std::nullopt;
      entry.files.push_back(std::move(*identity));
    }
    read.push_back(std::move(entry));
  }
  return read;
}

std::shared_ptr<const Identities> identities() {
  static std::mutex mutex;
  static std::shared_ptr<const Identities> built;
  auto pins = current_model_pins();
  // The lock is held through the build, so threads arriving together do not build twice. Callers
  // keep their own shared pointer, which stays valid after a later rebuild replaces the stored
  // one.
  std::lock_guard guard(mutex);
  if (built && built->source == pins) return built;
  auto next = std::make_shared<Identities>();
  next->source = pins;
  next->groups = read_document(pins->windows_package_identities);
  for (std::string_view name : kLivePreviewFiles) {
    // A name without a pin still gets an entry, with size 0 and an empty digest, so the list keeps
    // its eight entries.
    FilePin pin = find_file_pin(*pins, fmt::format("moonshine-tiny-streaming/{}", name)).value_or(FilePin{});
    next->live_preview.push_back({std::string(name), pin.size_bytes, pin.sha256});
  }
  built = std::move(next);
  return built;
}

}  // namespace

std::optional<std::vector<BundledIdentityFile>> package_file_identities(std::string_view id) {
  auto lists = identities();
  if (id == "moonshine-tiny-streaming") return lists->live_preview;
  if (id != "moonshine-small" && id != "moonshine-medium" && id != "moonshine-runtime") return std::nullopt;
  if (!lists->groups) return std::nullopt;
  for (const IdentityGroup& group : *lists->groups) {
    if (group.id != id) continue;
    // The first group with the id decides: if it is empty the answer is nothing, even if a later
    // group repeats the id.
    if (group.files.empty()) return std::nullopt;
    return group.files;
  }
  return std::nullopt;
}

}  // namespace murmlet
