/*
 * Turns a request path into the bytes, content type and policy header that answer it.
 * resolve_web_asset tries a few table keys in turn, and get_web_asset looks each one up and
 * decompresses it. For an HTML answer, csp_hashes gathers the digests and policy_with_hashes
 * merges them into the caller's policy. No state is kept between calls, so each request
 * decompresses its asset again.
 */
#include "shell/web_assets.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <memory>
#include <utility>

namespace murmlet {
namespace {

// Gives the plain bytes only when the stream ends exactly where the input does; a stream that is
// short, damaged or followed by extra bytes gives nothing, and the part already decoded is
// dropped.
std::optional<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string plain;
  std::array<uint8_t, 65536> chunk;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  for (;;) {
    uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    // The decoder moves next_in and available_in forward itself, so they live outside the loop,
    // while the output window is reset to the whole chunk each round.
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, because the final round can bring bytes together
    // with SUCCESS. A file of 70,000 bytes can arrive as 65,536 and then 4,464.
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build stored.
        if (available_in != 0) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A directive without sources is its own name: find gives npos and substr then takes the whole
// text.
std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

std::string_view directive_of(CspHashKind kind) {
  switch (kind) {
    case CspHashKind::Script: return "script-src";
    case CspHashKind::Style: return "style-src";
  }
  return "script-src";
}

}  // namespace

std::optional<std::string> get_web_asset(const WebAssetTable& table, std::string_view path) {
  // A linear search: the front end has about a dozen files.
  auto found = std::ranges::find(table.assets, path, &WebAsset::path);
  if (found == table.assets.end()) return std::nullopt;
  return brotli_decompress(found->compressed);
}

std::vector<CspHash> csp_hashes(const WebAssetTable& table, std::string_view path) {
  std::vector<CspHash> hashes(table.global_hashes.begin(), table.global_hashes.end());
  auto own = std::ranges::find(table.html_hashes, path, &HtmlCspHashes::path);
  if (own != table.html_hashes.end()) hashes.insert(hashes.end(), own->hashes.begin(), own->hashes.end());
  return hashes;
}

std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::vector<std::string> directives;
  // A start equal to the size is still a valid substr position and yields an empty piece. For
  // "a;b" the pieces start at 0 and 2, then start becomes 4 and the loop ends.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view directive = trim(policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  // A directive appended for one hash is found again by the next hash of that kind, so two style
  // hashes missing their directive share a single new style-src.
  for (const CspHash& hash : hashes) {
    std::string_view name = directive_of(hash.kind);
    auto found = std::ranges::find_if(directives,
                                      [&](const std::string& directive) { return directive_name(directive) == name; });
    if (found == directives.end()) {
      directives.push_back(std::string(name) + " " + std::string(hash.source));
    } else {
      *found += " ";
      *found += hash.source;
    }
  }
  std::string joined;
  for (const std::string& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

std::string_view web_asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".webp", "image/webp"},     {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},    {".json", "application/json"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<WebAssetResponse> resolve_web_asset(const WebAssetTable& table, std::string_view policy,
                                           std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // Only one slash is dropped: "/settings/" becomes "/settings", and "/" becomes empty and so
  // index.html.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) path = "index.html";

  const auto key_of = [](std::string candidate) { return candidate.starts_with('/') ? candidate : "/" + candidate; };
  const std::string plain_path(path);
  // For "/settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". The order decides which entry wins.
  const std::string candidates[] = {key_of(plain_path), key_of(plain_path + ".html"),
                                    key_of(plain_path + "/index.html"), "/index.html"};
  for (const std::string& candidate : candidates) {
    auto bytes = get_web_asset(table, candidate);
    // An entry that is present but does not decompress counts as missing, and the next key is
    // tried.
    if (!bytes) continue;
    // The type follows the entry that answered, so "/settings" served from "/settings.html" is
    // text/html.
    WebAssetResponse response{candidate, std::move(*bytes), web_asset_content_type(candidate), {}};
    if (candidate.ends_with(".html")) {
      response.content_security_policy = policy_with_hashes(policy, csp_hashes(table, candidate));
    }
    return response;
  }
  // Reached only when "/index.html" itself gave nothing.
  return fail("asset not found: " + plain_path);
}

}  // namespace murmlet
