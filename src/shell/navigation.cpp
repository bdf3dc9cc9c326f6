/*
 * Sorts addresses by their text alone into pages of the application, https links and everything
 * else, then carries the decision out for a window. The decision and its effects run together on
 * the main thread: an allowed page changes the window's record, and an external link is passed to
 * the opener stored in the core.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <cctype>

#include "shell/async_runtime.h"
#include "shell/core.h"

namespace murmlet::shell {
namespace {

// The casts to unsigned char are required, because std::tolower is undefined for negative char
// values, which non-ASCII bytes can be.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Only the text before the first colon counts. "index.html?t=a:b" has no scheme, since '?' is not
// allowed there, and stays a relative address.
bool has_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::ranges::all_of(url.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool is_app_page_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  // After the host only a path may follow: not a port, a longer host name or credentials.
  return rest.empty() || rest.front() == '/';
}

// All leading slashes are dropped before one is put back, so "index.html" and "//index.html" give
// the same address, and an empty string gives the origin followed by "/".
std::string resolve_app_url(std::string_view url) {
  if (has_scheme(url)) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

NavigationDecision decide_navigation(std::string_view url) {
  if (is_app_page_url(url)) return NavigationDecision::Allow;
  // The opener checks the address in full (host, no credentials) before it starts a browser.
  if (starts_with_ignoring_case(url, "https://")) return NavigationDecision::OpenExternally;
  return NavigationDecision::Refuse;
}

NavigationDecision handle_navigation_request(const Window& window, std::string url) {
  auto decided = run_on_main_and_wait(window.app, [window, url = std::move(url)]() mutable {
    detail::ShellCore& core = detail::core_of(window.app);
    NavigationDecision decision = decide_navigation(url);
    switch (decision) {
      case NavigationDecision::Allow: {
        std::scoped_lock hold(core.mutex);
        // The window may have closed before this ran; the record is then left out, but the
        // decision is still Allow.
        if (detail::WindowRecord* record = detail::find_record(core, window.id)) {
          record->state.url = std::move(url);
          // The listeners belonged to the page that is being left.
          record->page_listeners.clear();
        }
        break;
      }
      case NavigationDecision::OpenExternally:
        if (core.external_link_opener) {
          (void)spawn_blocking(window.app, [opener = core.external_link_opener, url = std::move(url)] { opener(url); });
        }
        break;
      case NavigationDecision::Refuse: break;
    }
    return decision;
  });
  // When the hop to the main thread fails, nothing was decided, and the web view must stay where
  // it is.
  return decided.value_or(NavigationDecision::Refuse);
}

}  // namespace murmlet::shell
