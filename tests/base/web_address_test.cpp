#include "base/web_address.h"

#include <gtest/gtest.h>

namespace murmlet {
namespace {

struct Parsed {
  std::string_view text;
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

TEST(WebAddress, ParsesSpecialSchemesAsTheUrlRulesDo) {
  const Parsed cases[] = {
      {"https://example.com", "https", "", "", "example.com", std::nullopt},
      {"HTTPS://Example.COM:443/Path?q#f", "https", "", "", "example.com", std::nullopt},
      {"https://example.com:8443", "https", "", "", "example.com", 8443},
      {"https://example.com:0080/", "https", "", "", "example.com", 80},
      {"http://example.com:80", "http", "", "", "example.com", std::nullopt},
      {"https://example.com:", "https", "", "", "example.com", std::nullopt},
      // Around and inside the text: spaces and controls at the ends, tabs and newlines anywhere.
      {" \x01https://exa\tmple.com/\n ", "https", "", "", "example.com", std::nullopt},
      // Any run of slashes or backslashes after the scheme.
      {"https:example.com", "https", "", "", "example.com", std::nullopt},
      {"https:\\\\example.com\\x", "https", "", "", "example.com", std::nullopt},
      {"https:////example.com", "https", "", "", "example.com", std::nullopt},
      // Credentials end at the last "@"; the first ":" splits them.
      {"https://user:pass@example.com", "https", "user", "pass", "example.com", std::nullopt},
      {"https://:secret@example.com", "https", "", "secret", "example.com", std::nullopt},
      {"https://user:@example.com", "https", "user", "", "example.com", std::nullopt},
      {"https://@example.com", "https", "", "", "example.com", std::nullopt},
      {"https://a@b:c:d@example.com", "https", "a%40b", "c%3Ad", "example.com", std::nullopt},
      // Hosts: percent-decoded, mapped to ASCII, numbers read as IPv4, brackets as IPv6.
      {"https://ex%61mple.com", "https", "", "", "example.com", std::nullopt},
      {"https://B\xc3\xbc"
       "cher.de",
       "https", "", "", "xn--bcher-kva.de", std::nullopt},
      {"https://xn--bcher-kva.de", "https", "", "", "xn--bcher-kva.de", std::nullopt},
      {"https://EXAMPLE.com.", "https", "", "", "example.com.", std::nullopt},
      {"https://a..b", "https", "", "", "a..b", std::nullopt},
      {"https://-a-.com", "https", "", "", "-a-.com", std::nullopt},
      {"https://192.168.0.1", "https", "", "", "192.168.0.1", std::nullopt},
      {"https://0x7f.1", "https", "", "", "127.0.0.1", std::nullopt},
      {"https://017700000001.", "https", "", "", "127.0.0.1", std::nullopt},
      {"https://[::1]:8443", "https", "", "", "[::1]", 8443},
      {"https://[1:0:0:0:0:0:0:1]", "https", "", "", "[1::1]", std::nullopt},
      {"https://[1:0:0:2:0:0:0:3]", "https", "", "", "[1:0:0:2::3]", std::nullopt},
      {"https://[::ffff:192.0.2.1]", "https", "", "", "[::ffff:c000:201]", std::nullopt},
      // Nothing in the path, query or fragment makes an address fail.
      {"https://example.com/a b/%zz?c d<>#e`f", "https", "", "", "example.com", std::nullopt},
      {"wss://example.com", "wss", "", "", "example.com", std::nullopt},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_web_address(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(WebAddress, RefusesWhatTheUrlRulesRefuseAndSchemesItDoesNotOpen) {
  const std::string_view refused[] = {
      "",
      "example.com",
      "//example.com",
      "1https://example.com",
      "ht tps://example.com",
      "https",
      "https:",
      "https://",
      "https:///",
      "https://user@",
      "https://user:pass@/path",
      "https://:443",
      "https://example.com:65536",
      "https://example.com:8a",
      "https://example.com:-1",
      "https://exa mple.com",
      "https://exa<mple.com",
      "https://ex%25ample.com",
      "https://ex%00ample.com",
      "https://example.com%2F",
      "https://xn--a.com",
      "https://a\xe2\x80\x8d"
      "b.com",  // joiner outside its context
      "https://\xff.com",
      "https://%C2%AD",  // maps to nothing
      "https://1.2.3.256",
      "https://1.2.3.4.5",
      "https://999999999999",
      "https://0x100000000",
      "https://1.2.3.08",
      "https://09",
      "https://[::1",
      "https://[zz::1]",
      "https://[1:2:3:4:5:6:7:8:9]",
      "https://[::1.2.3]",
      "https://[1::2::3]",
      "https://[]",
      // Parsed by the rules, but not an address of a special scheme.
      "mailto:someone@example.com",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/plain,x",
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_web_address(text), std::nullopt);
  }
}

}  // namespace
}  // namespace murmlet
