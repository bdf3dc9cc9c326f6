/*
 * Checks which licence address belongs to a catalog id, and which page is opened for a punctuation
 * package. Lookups take the licence catalog as a Result, so a failed parse travels along to the
 * lookup; punctuation ids are answered without it. Opening is tested against a FakeUrlOpener that
 * records the arguments of each start, and a refusal is proved by the recorded list holding
 * nothing extra. Hub addresses follow the pins in force, which the tests replace for their own
 * scope.
 */
#include "models/model_licenses.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/model_catalog.h"
#include "models/model_pins.h"
#include "models/punctuation_package.h"
#include "store/settings.h"
#include "support/fake_url_opener.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::FakeUrlOpener;

// Puts both outcomes into one string, so a loop can compare addresses and refusals alike; the
// prefix keeps the two apart.
std::string address_or_error(const Result<const ModelLicenseCatalog*>& catalog, std::string_view id) {
  auto address = model_license_address(catalog, id);
  return address ? *address : "error: " + address.error().message;
}

TEST(ModelLicenses, EveryCatalogModelButTheRulesHasAPinnedHttpsLicence) {
  auto catalog = model_license_catalog();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  testing::TempDir temp;
  // The test puts nothing into the models folder, so the rows do not depend on any installed
  // model.
  for (const CatalogModel& row : build_catalog_rows(temp / "models", default_settings())) {
    SCOPED_TRACE(row.id);
    std::string answer = address_or_error(catalog, row.id);
    if (row.id == "local-rules") {
      EXPECT_EQ(answer, "error: Unknown model license.");
    } else {
      EXPECT_TRUE(answer.starts_with("https://")) << answer;
    }
  }
  EXPECT_EQ(address_or_error(catalog, "moonshine-medium"),
            "https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE");
  // Ids are compared exactly: neither an empty one nor one with a capital letter finds an entry.
  EXPECT_EQ(address_or_error(catalog, ""), "error: Unknown model license.");
  EXPECT_EQ(address_or_error(catalog, "Moonshine-medium"), "error: Unknown model license.");
}

TEST(ModelLicenses, RefusesEntriesWithoutAPlainHttpsAddressOrALicenceName) {
  // The document parses as a whole although four entries are unusable: the first address is not
  // https, the second carries a user name and password, the third has no host, and the fourth
  // entry has only blanks for a licence name. Each is refused when its id is looked up, so one bad
  // entry does not cost the others.
  auto catalog = parse_model_license_catalog(R"({"components": [
      {"catalogIds": ["plain"], "kind": "model", "license": "MIT", "licenseUrl": "http://example.com/LICENSE"},
      {"catalogIds": ["credentials"], "kind": "model", "license": "MIT", "licenseUrl": "https://u:p@example.com/L"},
      {"catalogIds": ["relative"], "kind": "model", "license": "MIT", "licenseUrl": "/LICENSE"},
      {"catalogIds": ["blank"], "kind": "model", "license": "  ", "licenseUrl": "https://example.com/L"},
      {"catalogIds": ["tool"], "kind": "runtime", "license": "MIT", "licenseUrl": "https://example.com/R"},
      {"catalogIds": ["tool", "good"], "kind": "model", "license": "MIT", "licenseUrl": "https://example.com/M"}
  ]})");
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  // Holds a pointer into catalog, which must stay alive and in place for as long as loaded is
  // used.
  const Result<const ModelLicenseCatalog*> loaded = &*catalog;
  for (std::string_view id : {"plain", "credentials", "relative", "blank"}) {
    EXPECT_EQ(address_or_error(loaded, id), "error: Invalid model license URL.") << id;
  }
  // Only model entries count; the first one that lists the id wins.
  EXPECT_EQ(address_or_error(loaded, "tool"), "https://example.com/M");
}

TEST(ModelLicenses, PunctuationPackagesOpenTheCreativeCommonsPageWithoutTheCatalog) {
  // A lone opening brace is an incomplete document and yields a real parse error to hand on.
  auto parsed = parse_model_license_catalog("{");
  ASSERT_FALSE(parsed.has_value());
  const Result<const ModelLicenseCatalog*> unreadable = std::unexpected(parsed.error());
  EXPECT_TRUE(unreadable.error().message.starts_with("Cannot read the model license catalog: "));
  EXPECT_EQ(address_or_error(unreadable, "murmlet-punct-v2"),
            "https://creativecommons.org/licenses/by-sa/4.0/legalcode.en");
  // An id that needs the catalog gets the parse error itself, not the text for an unknown licence.
  EXPECT_EQ(address_or_error(unreadable, "whisper-small-metal"), "error: " + unreadable.error().message);

  FakeUrlOpener opener;
  ASSERT_TRUE(open_model_license("murmlet-punct-v1").has_value());
  ASSERT_TRUE(open_model_license("moonshine-small").has_value());
  // The refused id starts nothing, so the opener ends up with exactly the two addresses opened
  // before it, in the order of the calls.
  auto unknown = open_model_license("local-rules");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown model license.");
  EXPECT_EQ(opener.wait_for_calls(2), (std::vector<std::vector<std::string>>{
                                          {"https://creativecommons.org/licenses/by-sa/4.0/legalcode.en"},
                                          {"https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE"}}));
}

// A punctuation package as an install leaves it: its three files and a manifest of their sizes
// and digests, computed here.
void place_punctuation_package(const std::filesystem::path& models, PunctuationModelId id) {
  const std::filesystem::path folder = punctuation_model_dir(id, models);
  std::string files;
  // V1 uses seeds 1 to 3 and V2 seeds 10 to 12, so the two ranges do not meet when both packages
  // are installed.
  unsigned seed = id == PunctuationModelId::V1 ? 1 : 10;
  for (std::string_view name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    FilePin pin = testing::write_model_file(folder / name, testing::model_bytes(96, seed++));
    if (!files.empty()) files += ",";
    // Doubled braces are fmt's escape for single ones. Size and digest come from the file just
    // written, so the manifest holds true until a test alters a file.
    files += fmt::format(R"({{"name":"{}","bytes":{},"sha256":"{}"}})", name, pin.size_bytes, pin.sha256);
  }
  testing::write_file(folder / "manifest.json",
                      fmt::format(R"({{"schema":1,"id":"{}","files":[{}]}})", punctuation_model_id_text(id), files));
}

TEST(PunctuationModelPage, OpensThePageOfTheNamedOrUsablePackageOnThePinnedHub) {
  // The installation's own ONNX Runtime serves the packages; the hub host comes from the pins.
  ModelPins pins = built_in_model_pins();
  pins.hosts.hub = "hub.test";
  testing::ScopedModelPins scoped(pins);
  const std::string v1_page = "https://hub.test/Murmlet/murmlet-punct-v1";
  const std::string v2_page = "https://hub.test/Murmlet/murmlet-punct-v2";
  enum class Installed { None, V1, Both, BrokenV1 };
  struct Case {
    const char* what;
    Installed installed;
    std::optional<std::string> id;
    std::string expected;  // the page opened, or "error: " and the text
  };
  // Without an id, v1 is chosen only where it is the one usable package; with none, both or a
  // broken v1 the answer is v2. A named id wins over what is installed and need not be installed
  // itself, but it must match exactly.
  const Case cases[] = {
      {"no package", Installed::None, std::nullopt, v2_page},
      {"only v1, verified", Installed::V1, std::nullopt, v1_page},
      {"both", Installed::Both, std::nullopt, v2_page},
      {"v1 failing its verification", Installed::BrokenV1, std::nullopt, v2_page},
      {"v1 named although v2 is usable", Installed::Both, "murmlet-punct-v1", v1_page},
      {"v2 named with nothing installed", Installed::None, "murmlet-punct-v2", v2_page},
      {"an id of no package", Installed::Both, "murmlet-punct-v3", "error: Unknown punctuation package."},
      {"an id in another case", Installed::None, "Murmlet-Punct-V1", "error: Unknown punctuation package."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    testing::TempDir models;
    if (test.installed != Installed::None) place_punctuation_package(models.path(), PunctuationModelId::V1);
    if (test.installed == Installed::Both) place_punctuation_package(models.path(), PunctuationModelId::V2);
    if (test.installed == Installed::BrokenV1) {
      // The manifest still records 96 bytes and the old digest, so the two bytes written here make
      // v1 fail its check.
      testing::write_file(punctuation_model_dir(PunctuationModelId::V1, models.path()) / "tokenizer.json", "{}");
    }
    FakeUrlOpener opener;
    auto opened = open_punctuation_model_page(models.path(), test.id);
    if (test.expected.starts_with("error: ")) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ("error: " + opened.error().message, test.expected);
      // Nothing was started for the refusal: the next start is the only one recorded.
      ASSERT_TRUE(open_punctuation_model_page(models.path(), "murmlet-punct-v1").has_value());
      EXPECT_EQ(opener.wait_for_calls(1), (std::vector<std::vector<std::string>>{{v1_page}}));
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      EXPECT_EQ(opener.wait_for_calls(1), (std::vector<std::vector<std::string>>{{test.expected}}));
    }
  }
}

TEST(PunctuationModelPage, AnswersTheOpenersFailures) {
  testing::TempDir folder;
  {
    // Nothing exists at this path, so the start fails and the system's reason reaches the caller.
    // The block ends this opener before the fake one is set up.
    testing::ScopedUrlOpener missing(folder / "no-opener");
    auto opened = open_punctuation_model_page(folder / "models", std::nullopt);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "Cannot open the model page: No such file or directory");
  }
  ModelPins pins = built_in_model_pins();
  // The user name before the host makes the address invalid, and it is refused although the opener
  // would work.
  pins.hosts.hub = "someone@hub.test";
  testing::ScopedModelPins scoped(pins);
  FakeUrlOpener opener;
  auto refused = open_punctuation_model_page(folder / "models", "murmlet-punct-v2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid web address.");
}

}  // namespace
}  // namespace murmlet
