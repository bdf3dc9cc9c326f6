/*
 * These tests check how package_file_identities turns a package id into a list of file names and
 * sizes. Each test builds a ModelPins value, installs it through ScopedModelPins and then looks
 * ids up, so the scoped object must be alive during the lookups. For the runtime, medium and small
 * ids the answer comes from the JSON document held in the pins. The live preview id is answered
 * even when that document cannot be parsed, with sizes taken from the pinned files.
 */
#include "models/package_identities.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/model_pins.h"
#include "support/model_fixtures.h"

namespace murmlet {
namespace {

using testing::ScopedModelPins;

// File i gets bytes + i as its size, so a total can reveal a missing or swapped entry. The extra
// "note" key must be tolerated by the reader. With files set to 0 the list stays empty and the
// group is still valid JSON.
std::string group(std::string_view id, int files, std::uint64_t bytes) {
  std::string list;
  for (int i = 0; i < files; ++i) {
    list += fmt::format(R"({}{{"name":"file-{}","bytes":{},"sha256":"{}","note":"skipped"}})", i == 0 ? "" : ",", i,
                        bytes + i, std::string(64, 'a'));
  }
  return fmt::format(R"({{"id":"{}","directory":"somewhere","files":[{}]}})", id, list);
}

ModelPins pins_with_document(std::string document) {
  ModelPins pins;
  pins.windows_package_identities = std::move(document);
  return pins;
}

TEST(PackageIdentities, ReadsOnlyTheMoonshineGroupsOfTheDocument) {
  ScopedModelPins scoped(pins_with_document(fmt::format(
      R"({{"schemaVersion":1,"platform":"windows-x86_64","trust":{{"scope":"x"}},"groups":[{},{},{},{},{}]}})",
      group("moonshine-runtime", 2, 10), group("moonshine-medium", 8, 100), group("moonshine-small", 8, 1000),
      group("cleanup-model", 1, 5), group("moonshine-small", 1, 7))));

  auto small = package_file_identities("moonshine-small");
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->size(), 8u);  // the first group of that id
  std::uint64_t total = 0;
  for (const BundledIdentityFile& file : *small) total += file.bytes;
  // Sizes run from 1000 to 1007: eight times 1000 plus 0 + 1 + ... + 7 = 28. The later group of
  // the same id, with its single file of 7 bytes, adds nothing.
  EXPECT_EQ(total, 8 * 1000u + 28u);
  EXPECT_EQ((*small)[7].name, "file-7");
  EXPECT_EQ(package_file_identities("moonshine-runtime")->size(), 2u);
  EXPECT_EQ(package_file_identities("moonshine-medium")->front().bytes, 100u);
  // This group is present and well formed in the document, yet its id is still not served.
  EXPECT_FALSE(package_file_identities("cleanup-model").has_value());
  EXPECT_FALSE(package_file_identities("cleanup-cpu").has_value());
  EXPECT_FALSE(package_file_identities("unknown").has_value());
}

TEST(PackageIdentities, UnreadableDocumentsAndEmptyGroupsGiveNothing) {
  const std::string documents[] = {
      "",
      "{",
      R"({"groups":[{"files":[]}]})",                                     // a group without its id
      R"({"groups":[{"id":"moonshine-small","files":[{"name":"a"}]}]})",  // a file without its pins
      fmt::format(R"({{"groups":[{}]}})", group("moonshine-small", 0, 0)),
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    ScopedModelPins scoped(pins_with_document(document));
    EXPECT_FALSE(package_file_identities("moonshine-small").has_value());
  }
}

TEST(PackageIdentities, LivePreviewListIsBuiltIn) {
  // Text that does not parse shows that this list does not depend on the document.
  ModelPins pins = pins_with_document("not json");
  // One pin is set here, and its size must reach the entry of the same name at index 3.
  pins.files["moonshine-tiny-streaming/encoder.ort"] = {1234, std::string(64, 'b')};
  ScopedModelPins scoped(std::move(pins));
  auto files = package_file_identities("moonshine-tiny-streaming");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 8u);
  EXPECT_EQ((*files)[0].name, "adapter.ort");
  EXPECT_EQ((*files)[3].name, "encoder.ort");
  EXPECT_EQ((*files)[3].bytes, 1234u);
  EXPECT_EQ((*files)[7].name, "tokenizer.bin");
}

}  // namespace
}  // namespace murmlet
