/*
 * Both commands end in open_https_url, which checks the address before it starts the opener, so
 * even a fixed address fails when the build sets an origin that is not https.
 */
#include "shell/external_links.h"

#include <algorithm>

#include "base/web_address.h"
#include "platform/url_opener.h"

namespace murmlet {

const std::array<std::string, 2>& legal_link_addresses() {
  static const std::array<std::string, 2> addresses = {
      std::string(MURMLET_WEBSITE_ORIGIN) + "/trademarks",
      std::string(MURMLET_WEBSITE_ORIGIN) + "/privacy",
  };
  return addresses;
}

const std::string& openrouter_privacy_address() {
  static const std::string address = std::string(MURMLET_OPENROUTER_WEB_ORIGIN) + "/settings/privacy";
  return address;
}

Result<void> open_https_url(std::string_view address, std::string_view description) {
  auto parsed = parse_web_address(address);
  // Parsing alone is not enough: an https address with a user name before its host parses, yet is
  // refused here.
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return fail("Invalid web address.");
  }
  if (auto started = platform::start_url_opener(address); !started) {
    return fail("Cannot open the " + std::string(description) + ": " + platform::error_text(started.error()));
  }
  return ok();
}

Result<void> open_legal_link(std::string_view url) {
  const auto& allowed = legal_link_addresses();
  // The whole string must match: the site's origin plus "/privacy" passes, while "/privacy/" with
  // a trailing slash fails before any opener starts.
  if (std::find(allowed.begin(), allowed.end(), url) == allowed.end()) return fail("Unknown legal link.");
  return open_https_url(url, "legal page");
}

Result<void> open_openrouter_privacy() {
  return open_https_url(openrouter_privacy_address(), "OpenRouter privacy settings");
}

}  // namespace murmlet
