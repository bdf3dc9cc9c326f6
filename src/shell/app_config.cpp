/*
 * Assembles the application's configuration from constants fixed at compile time, on a thread of
 * its own. Static assertions reject some malformed constants during compilation; the version, the
 * development address and the grants are checked at run time, where a refused result becomes an
 * exception. build_context_on_startup_thread catches that exception on the new thread, hands its
 * text back to the calling thread and ends the process from there, so callers see either a
 * complete context or no return at all.
 */
#include "shell/app_config.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/fatal.h"
#include "platform/stack_thread.h"

// The release host's feed and the public half of the release signing key come from the build
// (CMake cache variables MURMLET_UPDATER_ENDPOINT and MURMLET_UPDATER_PUBKEY).
#ifndef MURMLET_UPDATER_ENDPOINT
#error "MURMLET_UPDATER_ENDPOINT must be defined by the build"
#endif
#ifndef MURMLET_UPDATER_PUBKEY
#error "MURMLET_UPDATER_PUBKEY must be defined by the build"
#endif

namespace murmlet {
namespace {

constexpr std::string_view kVersion = MURMLET_VERSION;
constexpr std::string_view kUpdaterEndpoint = MURMLET_UPDATER_ENDPOINT;
// Base64 of a minisign public-key file: its comment line and its key line.
constexpr std::string_view kUpdaterPublicKey = MURMLET_UPDATER_PUBKEY;
constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

// Pins the length of the policy: an edit that changes it stops compiling until this number is
// changed too, while an edit of equal length passes unnoticed.
static_assert(kContentSecurityPolicy.size() == 179);
static_assert(kUpdaterEndpoint.starts_with("https://") && kUpdaterEndpoint.ends_with("/latest.json"),
              "the update feed is an HTTPS address whose path is /latest.json");
// Only the length is checked here: 152 characters of base64 are 38 groups of four, so at most 114
// bytes.
static_assert(kUpdaterPublicKey.size() == 152, "a minisign public-key file is 152 characters of base64");

// A fault of the configuration build: a constant above that does not parse. Thrown and caught
// only inside this file.
struct ConfigurationFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns an error result into an exception, so that the context can be filled in as one expression
// per member. The result is taken by value, which lets its content be moved out.
template <class T>
T value_or_fault(Result<T> result) {
  if (!result) throw ConfigurationFault(result.error().message);
  return std::move(*result);
}

// Enough of a URL parser for the constant development address: scheme, host, optional port,
// path.
Result<HttpUrl> parse_http_url(std::string_view text) {
  const auto refuse = [&] { return fail("The address " + std::string(text) + " is not a valid URL."); };
  HttpUrl url;
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refuse();
  url.scheme = text.substr(0, scheme_end);
  if (url.scheme != "http" && url.scheme != "https") return refuse();
  std::string_view rest = text.substr(scheme_end + 3);
  // Without a slash, find gives npos and min cuts it to the full length, making everything the
  // authority. For "localhost:1420/" the slash is at 14, the authority is "localhost:1420" and the
  // path "/".
  std::size_t authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  url.path = authority_end < rest.size() ? std::string(rest.substr(authority_end)) : "/";
  // The scheme's default goes in first and stays when the authority has no colon.
  url.port = url.scheme == "https" ? 443 : 80;
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), url.port);
    // The whole text after the colon must be a number that fits 16 bits: "70000" overflows, and
    // "14a0" stops at the "a", so both are refused.
    if (port.empty() || error != std::errc() || end != port.data() + port.size()) return refuse();
    authority = authority.substr(0, colon);
  }
  // Tested after the port is cut off, so ":1420" counts as having no host.
  if (authority.empty()) return refuse();
  url.host = authority;
  return url;
}

}  // namespace

std::string_view configured_update_endpoint() { return kUpdaterEndpoint; }
std::string_view configured_update_public_key() { return kUpdaterPublicKey; }

namespace {

json::Value updater_settings() {
  return json::Value{
      {"endpoints", json::Value::array({std::string(kUpdaterEndpoint)})},
      {"pubkey", std::string(kUpdaterPublicKey)},
      {"windows", json::Value{{"installMode", "passive"}}},
  };
}

// One line, whatever the fault's text holds.
std::string single_line(std::string text) {
  // Each character is replaced on its own, so a CR LF pair becomes two spaces and the length stays
  // the same.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

ApplicationContext build_generated_context(WebAssetTable assets) {
  ApplicationContext context;
  context.identity = AppIdentity{
      .product_name = "Murmlet",
      .main_binary_name = "Murmlet",
      .version = std::string(kVersion),
      .identifier = std::string(kBundleIdentifier),
      .description = "Private local dictation and meetings",
  };
  context.package = PackageInfo{
      .name = "Murmlet",
      .version = value_or_fault(parse_semantic_version(kVersion)),
      .authors = "Hollowmere Studio",
      .description = "Private local dictation and meetings",
      .package_name = "murmlet",
  };
  context.front_end = FrontEndSettings{
      .development_url = value_or_fault(parse_http_url(kDevelopmentUrl)),
      .frontend_dist = "../dist",
      .content_security_policy = std::string(kContentSecurityPolicy),
  };
  context.service_settings.emplace("updater", updater_settings());
  context.assets = assets;
  const auto permission_sets = shell::application_permission_sets();
  context.grants = value_or_fault(shell::resolve_grants(permission_sets));
  return context;
}

ApplicationContext build_context_on_startup_thread(std::move_only_function<ApplicationContext()> build) {
  std::optional<ApplicationContext> built;
  std::optional<std::string> fault;
  // The thread writes to these locals by reference, which relies on the call returning only after
  // the thread has finished.
  auto started = platform::run_thread_with_stack("generated-configuration", kConfigurationThreadStackBytes, [&] {
    // Exceptions are this module's way of faulting; none may leave the thread.
    try {
      built = build();
    } catch (const std::exception& error) {
      fault = error.what();
    } catch (...) {
      fault = "unknown fault";
    }
  });
  // Must come first: without a thread neither `built` nor `fault` is set.
  if (!started) {
    end_process_after_fault("unable to create thread with 8MiB stack: " + platform::error_text(started.error()),
                            kConfigurationFaultStatus);
  }
  if (fault) {
    end_process_after_fault("Creating the generated application configuration failed: " + single_line(*fault),
                            kConfigurationFaultStatus);
  }
  // Dereferencing is valid here because a build that did not fault has filled `built`.
  return std::move(*built);
}

}  // namespace murmlet
