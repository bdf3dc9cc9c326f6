#pragma once
// The check half of the self-update: asks the release feed for its manifest and says whether it
// offers this machine a newer version, and where its package and signature are.
//
//   ReleaseFeedConfig feed = configured_release_feed();
//   auto offer = check_release_feed(feed, update_target());  // a release, none, or an error

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

struct ReleaseFeedConfig {
  std::string endpoint;    // https, its path ending in /latest.json
  std::string public_key;  // base64 of the minisign public-key file that verifies the packages
  std::string current_version;
  // A PEM file of authorities trusted instead of the system's (a test's own); empty: the system's.
  // Peer and host verification stay on either way.
  std::string certificate_authority_file;
  // "host:port:address:port" entries sending the feed's host to another address (a test's server).
  std::vector<std::string> connect_overrides;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The feed of this build, for the version this build is.
ReleaseFeedConfig configured_release_feed();

// The manifest's key for this machine: "linux-" and the kernel's machine word ("linux-x86_64").
// Nothing when the kernel does not name the machine.
std::optional<std::string> update_target();

// A newer release the feed offers for one target.
struct ReleaseHandle {
  std::string version;
  std::optional<std::string> notes;
  std::string raw_manifest;  // the manifest's JSON text as the feed sent it
  std::string target;
  std::string download_url;
  std::string signature;  // minisign signature of the package, base64
  std::chrono::seconds download_timeout{std::chrono::seconds(30)};
};

inline constexpr std::size_t kMaxReleaseManifestBytes = 4 * 1024 * 1024;
inline constexpr int kMaxReleaseFeedRedirects = 5;

// Fetches the manifest (https only, at most five redirects, each to https; at most 4 MiB;
// within the configured time) and reads it: a release when its `version` is newer than the
// running one, none when it is not. An error for a failed request, a status outside 2xx, a body
// that is not a JSON object, a version that is not a semantic version, `platforms` that is not an
// object, or no entry for `target` with a `url` and a `signature`.
Result<std::optional<ReleaseHandle>> check_release_feed(const ReleaseFeedConfig& config, std::string_view target);

}  // namespace murmlet
