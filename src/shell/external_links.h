#pragma once
// Pages outside the application (legal pages, OpenRouter's privacy settings, model licences,
// the issue tracker), opened in the user's default browser. Every address opened here is fixed
// in the program or checked against an allow-list: a command argument never becomes an
// arbitrary address to open.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

// The trademark policy and the privacy policy on the product's web site, in that order; the
// site's origin is a setting of the build.
const std::array<std::string, 2>& legal_link_addresses();

// The privacy settings page on OpenRouter's web site.
const std::string& openrouter_privacy_address();

// Opens `address` in the default browser when it parses as a URL whose scheme is https, with a
// host and neither user name nor password ("Invalid web address." otherwise). `description`
// names the page in the failure to start the opener: "Cannot open the {description}: {reason}".
// Blocking (it starts a process): callers run it on the blocking pool. A started opener that
// fails later is not noticed.
Result<void> open_https_url(std::string_view address, std::string_view description);

// Command `open_legal_link`: opens `url` when it is exactly one of legal_link_addresses() (no
// trimming, no case folding), else fails with "Unknown legal link." and starts nothing.
// Blocking, like open_https_url.
Result<void> open_legal_link(std::string_view url);

// Command `open_openrouter_privacy`, of the front end and the control socket alike. Blocking.
Result<void> open_openrouter_privacy();

}  // namespace murmlet
