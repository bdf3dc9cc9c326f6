#pragma once
// Web addresses read by the WHATWG URL rules, as far as this program checks them: scheme,
// credentials, host and port of an absolute address of a special scheme. The path, query and
// fragment never make such an address fail to parse, so they are not kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmlet {

struct WebAddress {
  std::string scheme;    // lower case: "ftp", "http", "https", "ws" or "wss"
  std::string username;  // percent-encoded as the rules encode it; empty when there is none
  std::string password;
  std::string host;                   // serialised: a lower-case ASCII domain, a dotted IPv4 address or [IPv6]
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
};

// Parses `text` as an absolute URL without a base. Nothing when it does not parse, and also
// for "file" and the schemes that are not special (mailto:, data:, …): nothing here opens those.
std::optional<WebAddress> parse_web_address(std::string_view text);

}  // namespace murmlet
