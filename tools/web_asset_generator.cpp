// Build step: turns the built web front end into the C++ source of the embedded asset table.
//
//   web_asset_generator <built front-end folder> <output .cpp>
//
// Every regular file of the folder becomes one entry, keyed by its place in the folder with one
// leading "/", stored Brotli-compressed. The SHA-256 digest of every script file becomes a
// content-security-policy source, so that the pages may run exactly the application's own
// scripts. HTML files get no hashes of their own: inline scripts are meant not to run.
//
// The output depends only on the folder's contents: entries are sorted by path.

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct SourceFile {
  std::string key;  // "/assets/index-abc.js"
  fs::path path;
};

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

std::optional<std::string> brotli_compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

// "'sha256-<standard base64 of the digest>'", the form a content security policy accepts.
std::optional<std::string> sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    return std::nullopt;
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// The key as it may stand in a line comment: a control character or a final backslash there
// would end or extend the comment.
std::string comment_text(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') c = '_';
  }
  return out;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// A C++ string literal holding exactly `bytes`. Octal escapes always take three digits, so a
// following digit can never be read as part of the escape.
std::string string_literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line_length = 0;
  for (unsigned char c : bytes) {
    if (line_length >= 100) {
      out += "\"\n    \"";
      line_length = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line_length += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      line_length += 4;
    }
  }
  out += "\"";
  return out;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "web_asset_generator: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: web_asset_generator <built front-end folder> <output .cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code error;
  std::vector<SourceFile> files;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    files.push_back({"/" + fs::relative(it->path(), root).generic_string(), it->path()});
  }
  if (error) return fail("cannot list " + root.string() + ": " + error.message());
  std::ranges::sort(files, {}, &SourceFile::key);
  if (std::ranges::find(files, std::string("/index.html"), &SourceFile::key) == files.end()) {
    return fail(root.string() + " has no index.html");
  }

  std::string assets;
  std::string entries;
  std::string script_hashes;
  std::string html_entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceFile& file = files[i];
    auto plain = read_bytes(file.path);
    if (!plain) return fail("cannot read " + file.path.string());
    auto compressed = brotli_compress(*plain);
    if (!compressed) return fail("cannot compress " + file.path.string());
    std::string name = "kAsset" + std::to_string(i);
    assets += "// " + comment_text(file.key) + ": " + std::to_string(plain->size()) + " bytes, " +
              std::to_string(compressed->size()) + " compressed\n";
    assets += "constexpr char " + name + "[] =\n    " + string_literal(*compressed) + ";\n";
    entries += "    {" + string_literal(file.key) + ", std::string_view(" + name + ", sizeof " + name + " - 1)},\n";
    if (is_script(file.key)) {
      auto source = sha256_source(*plain);
      if (!source) return fail("cannot hash " + file.path.string());
      script_hashes += "    {CspHashKind::Script, " + string_literal(*source) + "},\n";
    }
    if (file.key.ends_with(".html")) {
      html_entries += "    {" + string_literal(file.key) + ", {}},\n";
    }
  }
  if (script_hashes.empty()) return fail(root.string() + " has no script file");

  std::string text;
  text += "// Generated by tools/web_asset_generator.cpp from the built front end. Do not edit.\n";
  text += "#include \"shell/web_assets.h\"\n\nnamespace murmlet {\nnamespace {\n\n";
  text += assets;
  text += "\nconstexpr WebAsset kAssets[] = {\n" + entries + "};\n";
  text += "\nconstexpr CspHash kScriptHashes[] = {\n" + script_hashes + "};\n";
  text += "\nconstexpr HtmlCspHashes kHtmlHashes[] = {\n" + html_entries + "};\n";
  text += "\n}  // namespace\n\n";
  text += "const WebAssetTable& embedded_web_assets() {\n";
  text += "  static constexpr WebAssetTable table{kAssets, kScriptHashes, kHtmlHashes};\n";
  text += "  return table;\n}\n\n}  // namespace murmlet\n";

  fs::create_directories(output.parent_path(), error);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail("cannot write " + output.string());
  return 0;
}
