#pragma once
// Building and taking apart web addresses with libcurl's URL parser: query pairs appended in the
// form encoding, path segments appended percent-encoded as single segments, and the raw pieces
// of an address. The form decoding of a query is here too, beside its encoder.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmlet::platform {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `address` with each pair appended to its query in order, names and values form-encoded (a
// space as "+", everything but letters, digits and "-._~" as %XX). Nothing when `address` does
// not parse as an absolute URL.
std::optional<std::string> append_query_pairs(const std::string& address, const QueryPairs& pairs);

// `address` with each segment appended to its path as one segment, percent-encoded by the
// WHATWG path-segment rules (controls, space, non-ASCII and " # < > ? ` { } / %), so a "/" inside
// a segment becomes %2F. Dot segments are not refused here. Nothing when `address` does not parse as an absolute URL.
std::optional<std::string> append_path_segments(const std::string& address, const std::vector<std::string>& segments);

// The pieces of an absolute URL as they stand in it, not decoded; the scheme and host in lower
// case. Dot segments of the path are removed, as a browser would.
struct UrlComponents {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};
std::optional<UrlComponents> parse_url_components(const std::string& address);

// The pairs of a form-encoded query, in order: split at "&", each at its first "=" (a piece
// without one is a name with an empty value), "+" read as a space and %XX as its byte; a "%" not
// followed by two hexadecimal digits stays as it is. Empty pieces are skipped.
QueryPairs decode_form_query(std::string_view query);

}  // namespace murmlet::platform
