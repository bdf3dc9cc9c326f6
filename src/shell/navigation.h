#pragma once
// The application's own origin, and where a web view may go.
//
// Every window shows the embedded front end from the application's own scheme. A page never
// leaves that origin: a link to an https address is handed to the external-link opener (the
// user's browser), and any other address is refused, so a page that the shell shows, and that
// may call commands, is always one of the application's own.

#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet::shell {

// The scheme from which the shell serves the embedded front end.
inline constexpr std::string_view kAppScheme = "murmlet";
inline constexpr std::string_view kAppOrigin = "murmlet://localhost";

// Whether `url` is a page of the application's own origin: exactly the origin, or the origin
// followed by a path ("murmlet://localhost/index.html?page=setup"). No other port, user, host
// or letter case counts.
bool is_app_page_url(std::string_view url);

// An address relative to the origin's root made absolute ("index.html" gives
// "murmlet://localhost/index.html"); an absolute address is returned unchanged.
std::string resolve_app_url(std::string_view url);

enum class NavigationDecision {
  Allow,           // a page of the application's own origin
  OpenExternally,  // an https address: the browser opens it, the web view stays where it is
  Refuse,          // anything else
};

NavigationDecision decide_navigation(std::string_view url);

// What a web view does when its page asks to go to `url`: on Allow the window shows the new page
// (the old page's event listeners end with it); on OpenExternally the address goes to the
// external-link opener on the blocking pool; on Refuse nothing happens. Backends call this from
// their navigation hook; it runs on the main thread.
NavigationDecision handle_navigation_request(const Window& window, std::string url);

}  // namespace murmlet::shell
