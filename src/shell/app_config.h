#pragma once
// The compiled-in application configuration from which the desktop shell is built: identity,
// package information, the front end's security policy and locations, the shell services'
// settings, the embedded front end and the windows' grants. Every value is fixed at build
// time; nothing is read from disk, the environment or the user settings.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/semantic_version.h"
#include "json/json.h"
#include "shell/grants.h"
#include "shell/web_assets.h"

namespace murmlet {

// The policy every served page runs under; the served header adds the script digests of the
// embedded front end to `script-src` (resolve_web_asset).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src ipc: http://ipc.localhost; "
    "script-src 'self'";

// The bundle identifier of the application package. The login item and the meeting-audio
// device are named from "studio.hollowmere.murmlet" instead.
inline constexpr std::string_view kBundleIdentifier = "studio.hollowmere.lanternwick.next";

struct AppIdentity {
  std::string product_name;
  std::string main_binary_name;  // the command-line tool looks for this name beside itself
  std::string version;
  std::string identifier;
  std::string description;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "/" at least
};

// The context declares no windows, no status-bar item, no global script object, no isolation
// layer, no extra headers and no files for the pages: the shell's owners create all of those
// at run time, and pages reach the core only through the call bridge.
struct FrontEndSettings {
  HttpUrl development_url;    // where development builds load their pages from
  std::string frontend_dist;  // the built front end, relative to the project configuration
  std::string content_security_policy;
};

struct ApplicationContext {
  AppIdentity identity;
  PackageInfo package;
  FrontEndSettings front_end;
  // Shell service name to that service's settings; exactly one entry, "updater".
  std::unordered_map<std::string, json::Value> service_settings;
  WebAssetTable assets;
  // Which window's pages may call which shell operation, resolved once here.
  shell::ResolvedGrants grants;
};

// The updater's settings as the build configured them: the HTTPS address of the release
// manifest (its path ends in /latest.json) and the 152 characters of base64 of the minisign
// public-key file that verifies the packages.
std::string_view configured_update_endpoint();
std::string_view configured_update_public_key();

// Assembles the configuration from compiled-in constants. There is no error result: a constant
// that does not parse is a build defect and faults (throws) inside this module, which
// build_context_on_startup_thread turns into the end of the process.
ApplicationContext build_generated_context(WebAssetTable assets);

inline constexpr std::size_t kConfigurationThreadStackBytes = 8'388'608;  // 8 MiB
// The exit status of a process whose configuration could not be built.
inline constexpr int kConfigurationFaultStatus = 101;

// Runs `build` on a thread of its own with an 8 MiB stack, waits for it and returns what it
// built. When `build` faults, writes one line to standard error and exits with status 101;
// when the thread cannot be created, exits the same way with "unable to create thread with
// 8MiB stack". The application never starts without its configuration.
ApplicationContext build_context_on_startup_thread(std::move_only_function<ApplicationContext()> build);

}  // namespace murmlet
