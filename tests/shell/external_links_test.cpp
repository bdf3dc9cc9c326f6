#include "shell/external_links.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "support/fake_url_opener.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::FakeUrlOpener;

using Calls = std::vector<std::vector<std::string>>;

Calls sorted_calls(Calls calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST(ExternalLinks, OpensOnlyHttpsAddressesWithAHostAndNoCredentials) {
  FakeUrlOpener fake;
  const std::string accepted[] = {
      "https://example.com/licence", "HTTPS://Example.com", "https://example.com:8443/p?q=1#f", "https://[::1]/",
      "https://@example.com/",  // empty credentials are none
  };
  const std::string refused[] = {
      "http://example.com/",
      "mailto:someone@example.com",
      "ftp://example.com/",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "https://user@example.com/",
      "https://:secret@example.com/",
      "https://user:secret@example.com/",
      "not a web address",
      "example.com",
      "",
      "https://",
      "https://exa mple.com/",
  };
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    auto opened = open_https_url(address, "model license");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "Invalid web address.");
  }
  Calls expected;
  for (const std::string& address : accepted) {
    EXPECT_TRUE(open_https_url(address, "model license").has_value()) << address;
    expected.push_back({address});  // the address as given, not a rewritten form
  }
  // The refused addresses came first: had any started the opener, it would be among these.
  EXPECT_EQ(fake.wait_for_calls(std::size(accepted)), sorted_calls(expected));
}

TEST(ExternalLinks, LegalLinksAreExactlyTheTwoAllowListedPages) {
  const auto& legal = legal_link_addresses();
  EXPECT_TRUE(legal[0].starts_with("https://") && legal[0].ends_with("/trademarks")) << legal[0];
  EXPECT_TRUE(legal[1].starts_with("https://") && legal[1].ends_with("/privacy")) << legal[1];
  const std::string privacy = legal[1];

  FakeUrlOpener fake;
  std::string upper = privacy;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string unknown[] = {
      privacy + "/",
      upper,
      privacy + "?lang=en",
      privacy + "#top",
      " " + privacy,
      privacy + "\n",
      "https://example.com/privacy",
      "http" + privacy.substr(5),
      openrouter_privacy_address(),
      "",
  };
  for (const std::string& url : unknown) {
    SCOPED_TRACE(url);
    auto opened = open_legal_link(url);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "Unknown legal link.");
  }
  EXPECT_TRUE(open_legal_link(privacy).has_value());
  EXPECT_TRUE(open_legal_link(legal[0]).has_value());
  EXPECT_EQ(fake.wait_for_calls(2), sorted_calls({{legal[0]}, {privacy}}));
}

TEST(ExternalLinks, OpensOpenRouterPrivacySettings) {
  EXPECT_TRUE(openrouter_privacy_address().starts_with("https://"));
  EXPECT_TRUE(openrouter_privacy_address().ends_with("/settings/privacy"));
  FakeUrlOpener fake;
  EXPECT_TRUE(open_openrouter_privacy().has_value());
  EXPECT_EQ(fake.wait_for_calls(1), Calls{{openrouter_privacy_address()}});
}

TEST(ExternalLinks, AnOpenerThatCannotStartNamesThePage) {
  testing::TempDir folder;
  testing::ScopedUrlOpener missing(folder / "missing-opener");
  auto privacy = open_openrouter_privacy();
  auto legal = open_legal_link(legal_link_addresses()[0]);
  auto model = open_https_url("https://example.com/model", "model page");

  ASSERT_FALSE(privacy.has_value());
  EXPECT_EQ(privacy.error().message, "Cannot open the OpenRouter privacy settings: No such file or directory");
  ASSERT_FALSE(legal.has_value());
  EXPECT_EQ(legal.error().message, "Cannot open the legal page: No such file or directory");
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message, "Cannot open the model page: No such file or directory");
}

}  // namespace
}  // namespace murmlet
