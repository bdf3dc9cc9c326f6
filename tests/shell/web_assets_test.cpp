/*
 * Compares the table of compressed front-end files built into the program with the same files read
 * from the build's output folder, then checks how a requested path becomes a response. The helpers
 * work out the expected bytes, script digests and paths from disk, so the tests do not depend on
 * the file names a build produces. Later tests use a small hand-made table to reach a damaged
 * stream and a missing page, and check the policy and content-type functions on plain strings.
 */
#include "shell/web_assets.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>

#include "shell/app_config.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

// The built front end as the build found it: asset path to plain bytes.
std::map<std::string, std::string> built_front_end() {
  // The map sorts by path, and script_sources() passes that order on. The digest test compares
  // whole lists, so the table's digests must come in path order too.
  std::map<std::string, std::string> files;
  const std::filesystem::path root = MURMLET_WEB_DIST;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files["/" + std::filesystem::relative(entry.path(), root).generic_string()] = testing::read_file(entry.path());
    }
  }
  return files;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // A SHA-256 digest of 32 bytes encodes to 44 characters and EVP_EncodeBlock adds a terminating
  // zero, so 64 is room enough. Its return value leaves out that zero, and the resize cuts the
  // string to the 44.
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size))));
  return "'sha256-" + base64 + "'";
}

std::vector<std::string> script_sources() {
  std::vector<std::string> sources;
  for (const auto& [path, bytes] : built_front_end()) {
    if (path.ends_with(".js")) sources.push_back(sha256_source(bytes));
  }
  return sources;
}

// Gives the first script in path order, or an empty string if there is none. The test that takes
// substr(1) of it needs at least one built script, since substr(1) throws on an empty string.
std::string script_path() {
  for (const auto& [path, bytes] : built_front_end()) {
    if (path.ends_with(".js")) return path;
  }
  return {};
}

std::vector<std::string> sources_of(const std::vector<CspHash>& hashes) {
  std::vector<std::string> sources;
  for (const CspHash& hash : hashes) sources.emplace_back(hash.source);
  return sources;
}

TEST(EmbeddedWebAssets, HoldEveryBuiltFileCompressed) {
  const WebAssetTable& table = embedded_web_assets();
  const auto files = built_front_end();
  ASSERT_TRUE(files.contains("/index.html"));
  // Equal counts, together with finding each distinct disk path below, also rule out extra entries
  // in the table.
  EXPECT_EQ(table.assets.size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get_web_asset(table, path), bytes);
    auto stored = std::ranges::find(table.assets, path, &WebAsset::path);
    ASSERT_NE(stored, table.assets.end());
    EXPECT_NE(stored->compressed, bytes);
  }
  // Keys are exact: no case folding, no missing leading slash, no directories.
  for (std::string_view miss : {"index.html", "/INDEX.HTML", "/assets", "/assets/", "/index.html/"}) {
    EXPECT_EQ(get_web_asset(table, miss), std::nullopt) << miss;
  }
}

TEST(EmbeddedWebAssets, CarryTheDigestOfEveryScriptForThePolicy) {
  const WebAssetTable& table = embedded_web_assets();
  const std::vector<std::string> expected = script_sources();
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> global;
  for (const CspHash& hash : table.global_hashes) {
    EXPECT_EQ(hash.kind, CspHashKind::Script);
    // Two quotes, the seven characters of "sha256-" and 44 of base64 make 53.
    EXPECT_EQ(hash.source.size(), 53u);
    global.emplace_back(hash.source);
  }
  EXPECT_EQ(global, expected);
  // The page has no inline script, so it adds nothing of its own; other paths have no list.
  EXPECT_EQ(sources_of(csp_hashes(table, "/index.html")), expected);
  EXPECT_EQ(sources_of(csp_hashes(table, script_path())), expected);
}

TEST(ResolveWebAsset, AnswersThePageForItsAddressesAndEveryUnknownPath) {
  const WebAssetTable& table = embedded_web_assets();
  const auto files = built_front_end();
  // Plain appending gives the right policy only while script-src is the last directive of
  // kContentSecurityPolicy, with no semicolon after it; policy_with_hashes() adds to the directive
  // wherever it stands.
  std::string expected_policy(kContentSecurityPolicy);
  for (const std::string& source : script_sources()) expected_policy += " " + source;

  std::string wrong_hash = script_path();
  // Overwrites up to eight characters after the last hyphen; replace() stops at the end of the
  // string if fewer remain.
  wrong_hash.replace(wrong_hash.rfind('-') + 1, 8, "AAAAAAAA");
  const std::string requests[] = {"index.html",
                                  "/index.html",
                                  "/index.html/",
                                  "",
                                  "/",
                                  "/meetings",
                                  wrong_hash,
                                  "index.html?page=setup",
                                  "index.html?view=permission&kind=microphone",
                                  "/index.html?view=overlay&presentation=menubar"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto response = resolve_web_asset(table, kContentSecurityPolicy, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->path, "/index.html");
    EXPECT_EQ(response->bytes, files.at("/index.html"));
    EXPECT_EQ(response->content_type, "text/html");
    EXPECT_EQ(response->content_security_policy, expected_policy);
  }
}

TEST(ResolveWebAsset, ServesOtherFilesWithTheirTypeAndWithoutThePolicy) {
  const WebAssetTable& table = embedded_web_assets();
  const std::string script = script_path();
  for (const std::string& request : {script, script + "/", script.substr(1)}) {
    auto response = resolve_web_asset(table, kContentSecurityPolicy, request);
    ASSERT_TRUE(response.has_value()) << request;
    EXPECT_EQ(response->path, script);
    EXPECT_EQ(response->bytes, built_front_end().at(script));
    EXPECT_EQ(response->content_type, "text/javascript");
    EXPECT_EQ(response->content_security_policy, std::nullopt);
  }
}

// A table of our own, borrowing the embedded streams as contents.
struct LookupTable {
  // Members are initialised in declaration order, so the two streams come before assets, which
  // uses them, and table comes last because it is built from assets and html.
  std::string_view page = std::ranges::find(embedded_web_assets().assets, "/index.html", &WebAsset::path)->compressed;
  std::string_view script = std::ranges::find_if(embedded_web_assets().assets, [](const WebAsset& a) {
                              return a.path.ends_with(".js");
                            })->compressed;
  // The streams only have to decompress. A script's stream under an .html name will do, because
  // the tests on this table look at the path found and not at the bytes.
  WebAsset assets[5] = {
      {"/guide.html", script},      {"/guide/index.html", page},
      {"/docs/index.html", script}, {"/broken.html", script.substr(0, script.size() - 1)},
      {"/index.html", page},
  };
  CspHash style[1] = {{CspHashKind::Style, "'sha256-style'"}};
  HtmlCspHashes html[1] = {{"/docs/index.html", style}};
  WebAssetTable table{assets, {}, html};
};

// A request loses its trailing slash, then is tried as it is, with .html, with /index.html, and at
// last gives way to the page. "docs" misses /docs and /docs.html and ends at /docs/index.html.
// "/broken" reaches /broken.html, cannot decompress it, and goes on to the page.
TEST(ResolveWebAsset, TriesThePathThenHtmlThenIndexThenThePage) {
  LookupTable lookup;
  const std::pair<std::string, std::string> cases[] = {
      {"/guide", "/guide.html"},  // before /guide/index.html
      {"/guide/", "/guide.html"},      {"/guide/index.html", "/guide/index.html"},
      {"docs", "/docs/index.html"},    {"/broken", "/index.html"},  // a stream cut short counts as missing
      {"/broken.html", "/index.html"}, {"/unknown/deeper", "/index.html"},
  };
  for (const auto& [request, found] : cases) {
    auto response = resolve_web_asset(lookup.table, "script-src 'self'", request);
    ASSERT_TRUE(response.has_value()) << request;
    EXPECT_EQ(response->path, found) << request;
  }
  EXPECT_EQ(get_web_asset(lookup.table, "/broken.html"), std::nullopt);
  EXPECT_EQ(resolve_web_asset(lookup.table, "script-src 'self'", "/docs")->content_security_policy,
            "script-src 'self'; style-src 'sha256-style'");

  // The first two entries are the guide files, so the last fallback finds no /index.html. The
  // error names the path without its trailing slash.
  WebAssetTable without_page{std::span(lookup.assets, 2), {}, {}};
  auto missing = resolve_web_asset(without_page, "", "/nothing/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "asset not found: /nothing");
}

// A digest goes to the end of the directive of its kind, wherever that stands in the policy. If
// there is no such directive, a new one is added at the end. A trailing semicolon is dropped.
TEST(PolicyWithHashes, AddsEachHashToItsDirective) {
  const CspHash script{CspHashKind::Script, "'sha256-s'"};
  const CspHash style{CspHashKind::Style, "'sha256-c'"};
  const CspHash both[] = {script, style};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", both),
            "default-src 'self'; script-src 'self' 'sha256-s'; style-src 'sha256-c'");
  EXPECT_EQ(policy_with_hashes("style-src 'self' 'unsafe-inline'; script-src 'self';", both),
            "style-src 'self' 'unsafe-inline' 'sha256-c'; script-src 'self' 'sha256-s'");
  EXPECT_EQ(policy_with_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

// The part after the last dot decides: the font's name has ".ttf" in the middle and is still
// woff2. An unknown or absent extension gives application/octet-stream.
TEST(WebAssetContentType, FollowsTheFileKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-ab12CD_-.js", "text/javascript"},
      {"/assets/index-ab12CD_-.css", "text/css"},
      {"/assets/logo-ab12CD_-.svg", "image/svg+xml"},
      {"/assets/paper-ab12CD_-.png", "image/png"},
      {"/assets/density-ab12CD_-.webp", "image/webp"},
      {"/assets/favicon-ab12CD_-.ico", "image/vnd.microsoft.icon"},
      {"/assets/SourceSerif4Variable-Roman.ttf-ab12CD_-.woff2", "font/woff2"},
      {"/assets/notes.txt", "application/octet-stream"},
      {"/assets/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(web_asset_content_type(path), type) << path;
}

}  // namespace
}  // namespace murmlet
