/*
 * Takes web addresses apart and extends them, with libcurl's URL parser doing the parsing. The
 * functions that take an address load it into a handle of their own, read or change its parts
 * there and give nothing back when libcurl refuses a step, so no half-changed address gets out.
 * Path segments are the exception to building inside the handle: they are encoded here and joined
 * as text. Decoding a query needs no handle and cannot fail on malformed input.
 */
#include "platform/url_parts.h"

#include <curl/curl.h>
#include <memory>

#include "base/text_utf8.h"
#include "platform/curl_shared.h"

namespace murmlet::platform {

namespace {

// Null stands both for a failed allocation and for an address that does not parse.
// CURLU_NON_SUPPORT_SCHEME lets through schemes that libcurl itself cannot transfer.
UniqueUrl parse_into_handle(const std::string& address) {
  UniqueUrl handle(curl_url());
  if (!handle) return nullptr;
  if (curl_url_set(handle.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

// An absent part and a failed read both come back as nullopt. libcurl allocates the text, so it is
// copied and then released with curl_free. Without flags the part keeps its percent-encoding.
std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  CURLUcode code = curl_url_get(url, part, &text, flags);
  if (code != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The path-segment set of the WHATWG URL rules: controls, space, non-ASCII and the bytes that
// would end or split the segment.
bool encodes_in_segment(unsigned char c) {
  // The percent sign is in the set, so a segment counts as raw text: "50%" becomes "50%25", and an
  // already encoded "%20" becomes "%2520".
  return c <= 0x20 || c >= 0x7F || std::string_view("\"#<>?`{}/%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The digit's value from 0 to 15, or -1 for any other character, which form_decode uses to
// recognise a broken escape.
int url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: the bytes C3
// A9 give "%C3%A9". The bytes are read as unsigned because a negative value would index kHex out
// of range.
std::string percent_encode(std::string_view text, bool (*keeps)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (keeps(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

std::string form_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && url_hex_value(text[i + 1]) >= 0 && url_hex_value(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(url_hex_value(text[i + 1]) * 16 + url_hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::string> append_query_pairs(const std::string& address, const QueryPairs& pairs) {
  UniqueUrl handle = parse_into_handle(address);
  if (!handle) return std::nullopt;
  for (const auto& [name, value] : pairs) {
    // libcurl encodes all but the first "=", which separates the pair; the name is encoded here
    // so that an "=" inside it cannot become that separator.
    std::string pair = percent_encode(name, is_unreserved) + "=" + value;
    // CURLU_APPENDQUERY keeps the existing query and puts the "&" between pairs, so the pairs
    // follow it in their given order.
    if (curl_url_set(handle.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  return part_of(handle.get(), CURLUPART_URL);
}

std::optional<std::string> append_path_segments(const std::string& address, const std::vector<std::string>& segments) {
  UniqueUrl handle = parse_into_handle(address);
  if (!handle) return std::nullopt;
  // Both are read before the handle is cleared of them below, and are put back at the end.
  std::optional<std::string> query = part_of(handle.get(), CURLUPART_QUERY);
  std::optional<std::string> fragment = part_of(handle.get(), CURLUPART_FRAGMENT);
  // The address without its query and fragment ends with its path. The segments are appended to
  // that text, as libcurl would rewrite the percent-encoding of a path set through its parser.
  if (curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> built = part_of(handle.get(), CURLUPART_URL);
  std::optional<std::string> path = part_of(handle.get(), CURLUPART_PATH);
  // Appending to the text is right only if the path is really its tail.
  if (!built || !path || !built->ends_with(*path)) return std::nullopt;
  if (built->empty() || built->back() != '/') built->push_back('/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) built->push_back('/');
    built->append(percent_encode(segments[i], [](unsigned char c) { return !encodes_in_segment(c); }));
  }
  // libcurl returns these parts without their "?" and "#", so the delimiters are added again.
  if (query) built->append("?" + *query);
  if (fragment) built->append("#" + *fragment);
  return built;
}

std::optional<UrlComponents> parse_url_components(const std::string& address) {
  UniqueUrl handle = parse_into_handle(address);
  if (!handle) return std::nullopt;
  std::optional<std::string> scheme = part_of(handle.get(), CURLUPART_SCHEME);
  // An international host name is converted to its ASCII form; if that fails, the whole address is
  // refused.
  std::optional<std::string> host = part_of(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  std::optional<std::string> path = part_of(handle.get(), CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !path) return std::nullopt;
  return UrlComponents{
      .scheme = ascii_lowercase(*scheme),
      .host = ascii_lowercase(*host),
      .path = std::move(*path),
      .query = part_of(handle.get(), CURLUPART_QUERY),
      .fragment = part_of(handle.get(), CURLUPART_FRAGMENT),
  };
}

// Splits before decoding, so an encoded "&" or "=" stays data. "a=1&&b=x%3Dy+z&c" gives (a, 1),
// (b, "x=y z") and (c, empty): the empty piece is skipped, and a name without "=" gets an empty
// value. Repeated names are kept, in order.
QueryPairs decode_form_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

}  // namespace murmlet::platform
