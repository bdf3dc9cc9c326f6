#pragma once
// The embedded web front end: every file of the built front end, Brotli-compressed and compiled
// into the program by a build step (tools/web_asset_generator.cpp), with the script digests
// that its content security policy must allow. Every window loads index.html from this table;
// nothing of the front end is read from disk or the network at run time.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

enum class CspHashKind { Script, Style };

// One content-security-policy source, "'sha256-<44 characters of base64>'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
};

struct WebAsset {
  std::string_view path;        // the file's place in the built front end: "/index.html", "/assets/…"
  std::string_view compressed;  // Brotli stream of the file's bytes
};

struct HtmlCspHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

// Static data: the spans point into constants of the generated table (or of a test).
struct WebAssetTable {
  std::span<const WebAsset> assets;        // paths compared byte for byte, no aliases
  std::span<const CspHash> global_hashes;  // apply to every HTML file
  std::span<const HtmlCspHashes> html_hashes;
};

// The table the build generated from the built front end (web/).
const WebAssetTable& embedded_web_assets();

// The plain bytes of the asset at exactly `path`, decompressed into a fresh buffer on every
// call. Nothing when no entry has that path or its stream does not decompress cleanly.
std::optional<std::string> get_web_asset(const WebAssetTable& table, std::string_view path);

// The global hashes followed by those of the HTML file at `path`.
std::vector<CspHash> csp_hashes(const WebAssetTable& table, std::string_view path);

// `policy` with each hash added to the end of its directive (`script-src` or `style-src`); a
// directive the policy lacks is appended.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

// "text/html", "text/javascript", …; "application/octet-stream" for a kind not listed.
std::string_view web_asset_content_type(std::string_view path);

struct WebAssetResponse {
  std::string path;  // the table entry that answered
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> content_security_policy;  // the header, sent with HTML only
};

// What the application's URL scheme answers for `request_path` (a query string or fragment
// still attached is ignored): the path itself, then with ".html", then with "/index.html",
// then the page "/index.html", so that a stale or mistyped link shows the front end.
Result<WebAssetResponse> resolve_web_asset(const WebAssetTable& table, std::string_view policy,
                                           std::string_view request_path);

}  // namespace murmlet
