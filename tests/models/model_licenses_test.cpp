#include "models/model_licenses.h"

#include <gtest/gtest.h>

#include "install/model_catalog.h"
#include "store/settings.h"
#include "support/fake_url_opener.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::FakeUrlOpener;

std::string address_or_error(const Result<const ModelLicenseCatalog*>& catalog, std::string_view id) {
  auto address = model_license_address(catalog, id);
  return address ? *address : "error: " + address.error().message;
}

TEST(ModelLicenses, EveryCatalogModelButTheRulesHasAPinnedHttpsLicence) {
  auto catalog = model_license_catalog();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  testing::TempDir temp;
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
  EXPECT_EQ(address_or_error(catalog, ""), "error: Unknown model license.");
  EXPECT_EQ(address_or_error(catalog, "Moonshine-medium"), "error: Unknown model license.");
}

TEST(ModelLicenses, RefusesEntriesWithoutAPlainHttpsAddressOrALicenceName) {
  auto catalog = parse_model_license_catalog(R"({"components": [
      {"catalogIds": ["plain"], "kind": "model", "license": "MIT", "licenseUrl": "http://example.com/LICENSE"},
      {"catalogIds": ["credentials"], "kind": "model", "license": "MIT", "licenseUrl": "https://u:p@example.com/L"},
      {"catalogIds": ["relative"], "kind": "model", "license": "MIT", "licenseUrl": "/LICENSE"},
      {"catalogIds": ["blank"], "kind": "model", "license": "  ", "licenseUrl": "https://example.com/L"},
      {"catalogIds": ["tool"], "kind": "runtime", "license": "MIT", "licenseUrl": "https://example.com/R"},
      {"catalogIds": ["tool", "good"], "kind": "model", "license": "MIT", "licenseUrl": "https://example.com/M"}
  ]})");
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const Result<const ModelLicenseCatalog*> loaded = &*catalog;
  for (std::string_view id : {"plain", "credentials", "relative", "blank"}) {
    EXPECT_EQ(address_or_error(loaded, id), "error: Invalid model license URL.") << id;
  }
  // Only model entries count; the first one that lists the id wins.
  EXPECT_EQ(address_or_error(loaded, "tool"), "https://example.com/M");
}

TEST(ModelLicenses, PunctuationPackagesOpenTheCreativeCommonsPageWithoutTheCatalog) {
  auto parsed = parse_model_license_catalog("{");
  ASSERT_FALSE(parsed.has_value());
  const Result<const ModelLicenseCatalog*> unreadable = std::unexpected(parsed.error());
  EXPECT_TRUE(unreadable.error().message.starts_with("Cannot read the model license catalog: "));
  EXPECT_EQ(address_or_error(unreadable, "murmlet-punct-v2"),
            "https://creativecommons.org/licenses/by-sa/4.0/legalcode.en");
  EXPECT_EQ(address_or_error(unreadable, "whisper-small-metal"), "error: " + unreadable.error().message);

  FakeUrlOpener opener;
  ASSERT_TRUE(open_model_license("murmlet-punct-v1").has_value());
  ASSERT_TRUE(open_model_license("moonshine-small").has_value());
  auto unknown = open_model_license("local-rules");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown model license.");
  EXPECT_EQ(opener.wait_for_calls(2), (std::vector<std::vector<std::string>>{
                                          {"https://creativecommons.org/licenses/by-sa/4.0/legalcode.en"},
                                          {"https://raw.githubusercontent.com/moonshine-ai/moonshine/main/LICENSE"}}));
}

}  // namespace
}  // namespace murmlet
