#include "models/punctuation_package.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "models/model_pins.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ScopedModelPins;
using testing::TempDir;
using testing::write_file;
using testing::write_model_file;

const std::string kDigest(64, 'a');

std::string record(std::string_view name, std::string_view bytes = "10", std::string_view sha256 = kDigest) {
  return fmt::format(R"({{"name":"{}","bytes":{},"sha256":"{}"}})", name, bytes, sha256);
}

std::string manifest(std::string_view files, std::string_view id = "murmlet-punct-v2", std::string_view schema = "1") {
  return fmt::format(R"({{"schema":{},"id":"{}","files":[{}]}})", schema, id, files);
}

TEST(PunctuationPackage, ManifestRules) {
  const std::string three =
      record("model.int8.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json");
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"three files in any order",
       manifest(record("punct-config.json") + "," + record("model.int8.onnx") + "," +
                record("tokenizer.json", "10", std::string(64, 'F'))),
       true},
      {"schema 2", manifest(three, "murmlet-punct-v2", "2"), false},
      {"another id", manifest(three, "murmlet-punct-v3"), false},
      {"id in another case", manifest(three, "Murmlet-punct-v2"), false},
      {"two files", manifest(record("model.int8.onnx") + "," + record("tokenizer.json")), false},
      {"a name twice",
       manifest(record("model.int8.onnx") + "," + record("model.int8.onnx") + "," + record("tokenizer.json")), false},
      {"an unknown name",
       manifest(record("model.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json")), false},
      {"zero bytes",
       manifest(record("model.int8.onnx", "0") + "," + record("tokenizer.json") + "," + record("punct-config.json")),
       false},
      {"a short digest",
       manifest(record("model.int8.onnx", "10", std::string(63, 'a')) + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"a digest that is not hexadecimal",
       manifest(record("model.int8.onnx", "10", std::string(64, 'g')) + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"sizes whose sum overflows",
       manifest(record("model.int8.onnx", "18446744073709551615") + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"an unknown key", R"({"schema":1,"id":"murmlet-punct-v2","extra":0,"files":[)" + three + "]}", false},
      {"a repeated key", R"({"schema":1,"schema":1,"id":"murmlet-punct-v2","files":[)" + three + "]}", false},
      {"an unknown key in a file record",
       manifest(R"({"name":"model.int8.onnx","bytes":10,"sha256":")" + kDigest + R"(","note":1},)" +
                record("tokenizer.json") + "," + record("punct-config.json")),
       false},
      {"not JSON", "{", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(parse_punctuation_manifest(test.text).has_value(), test.accepted);
  }
  EXPECT_EQ(parse_punctuation_model_id("murmlet-punct-v1"), PunctuationModelId::V1);
  EXPECT_FALSE(parse_punctuation_model_id("murmlet-punct-v1 ").has_value());
}

TEST(PunctuationPackage, InstalledManifestMustNameItsOwnPackageAndStaySmall) {
  TempDir dir;
  const fs::path models = dir / "models";
  const std::string files =
      record("model.int8.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json");
  write_file(models / "punctuation/murmlet-punct-v1/manifest.json", manifest(files, "murmlet-punct-v2"));
  EXPECT_FALSE(read_punctuation_manifest(models, PunctuationModelId::V1).has_value());

  write_file(models / "punctuation/murmlet-punct-v2/manifest.json", manifest(files, "murmlet-punct-v2"));
  EXPECT_TRUE(read_punctuation_manifest(models, PunctuationModelId::V2).has_value());
  // Padding a valid manifest past 16,384 bytes makes it unreadable.
  write_file(models / "punctuation/murmlet-punct-v2/manifest.json",
             manifest(files, "murmlet-punct-v2") + std::string(kPunctuationManifestMaxBytes, ' '));
  EXPECT_FALSE(read_punctuation_manifest(models, PunctuationModelId::V2).has_value());
  EXPECT_EQ(check_punctuation_package(PunctuationModelId::V2, models, WaitForDigest::Yes), InstallCheck::Missing);
}

}  // namespace
}  // namespace murmlet
