#pragma once
// A blocking HTTPS client for single requests (libcurl underneath).
//
// It never follows a redirect by itself and never asks for a compressed body: the caller sees
// the head of every answer as it arrives, decides whether the body is wanted, and receives the
// body's bytes as they came off the wire, in pieces. One client is one set of connections: the
// requests of one client may reuse a connection, two clients never share one.
//
//   auto client = make_http_client({.user_agent = "Murmlet/1.0"});
//   auto end = http_get(*client, url, {"Accept: application/octet-stream"},
//                       {.on_head = ..., .on_body_piece = ...});

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet::platform {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole request, from the connection to the last body byte.
  std::chrono::milliseconds request_timeout{std::chrono::hours(1)};
  // The most bytes one body piece carries.
  std::size_t max_piece_bytes = 256 * 1024;
  // A PEM file of the certificate authorities to trust; empty: the system's trust store.
  std::string certificate_authority_file;
  // "host:port:address:port" entries that send connections for a host (and port; empty: any)
  // to another address instead, keeping the host's name for TLS; with them no proxy is used.
  // They let a test send the configured host names to its server on 127.0.0.1.
  std::vector<std::string> connect_overrides;
  // The schemes fetched, comma-separated in libcurl's words; a developer's endpoint setting may
  // add "http".
  std::string schemes = "https";
};

struct HttpHeader {
  std::string name;   // lower case
  std::string value;  // without the white space around it
};

// The head of an answer that is not informational (status 1xx answers are skipped).
struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;
};

// The first value of the header named `lower_case_name`, or nullptr.
const std::string* find_header(const HttpResponseHead& head, std::string_view lower_case_name);

enum class HttpNext { read_on, stop };

struct HttpGetHandlers {
  // Called once per request, when the head is complete and before any body byte.
  std::function<HttpNext(const HttpResponseHead&)> on_head;
  // Called with each piece of the body, in order, never empty.
  std::function<HttpNext(std::string_view piece)> on_body_piece;
};

enum class HttpGetEnd { complete, stopped_by_handler };

struct HttpFailure {
  std::string text;            // what went wrong, in libcurl's words
  bool head_received = false;  // whether the failure came after the answer's head
  bool timed_out = false;      // the connect or the request time-out ran out
};

struct HttpClientHandle;
struct HttpClientHandleDeleter {
  void operator()(HttpClientHandle* handle) const;
};

struct HttpClient {
  std::unique_ptr<HttpClientHandle, HttpClientHandleDeleter> handle;
};

// Only addresses of `options.schemes` are fetched. The error is libcurl's description.
std::expected<HttpClient, std::string> make_http_client(const HttpClientOptions& options);

// GETs `url` with the extra `request_headers` ("Name: value"). A handler that answers stop ends
// the request at once (the connection is closed) and the result is stopped_by_handler.
std::expected<HttpGetEnd, HttpFailure> http_get(HttpClient& client, const std::string& url,
                                                const std::vector<std::string>& request_headers,
                                                const HttpGetHandlers& handlers);

// The machinery that runs one request at a time on the calling thread while it waits in bounded
// sleeps, so that a caller's check runs at every wake-up. Made per operation; never shared.
struct HttpDriveHandle;
struct HttpDriveHandleDeleter {
  void operator()(HttpDriveHandle* handle) const;
};
struct HttpDrive {
  std::unique_ptr<HttpDriveHandle, HttpDriveHandleDeleter> handle;
};

// The error is libcurl's description.
std::expected<HttpDrive, std::string> make_http_drive();

enum class HttpMethod { get, post };

struct HttpSendRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; never logged
  std::string body;                  // sent with a POST
  // Sends the path exactly as the address writes it: no "." or ".." segment is removed, so a
  // path built from segments cannot leave the folder it was built under.
  bool path_as_is = false;
};

// Answers true to abandon the request (its connection is closed).
using HttpAbandonCheck = std::function<bool()>;

enum class HttpSendEnd { complete, stopped_by_handler, abandoned };

// Sends `request` with `client`, driven by `drive`. `abandon` runs before the request starts and
// then at every wake-up, at least once per `wake_every` while the network is silent.
std::expected<HttpSendEnd, HttpFailure> http_send(HttpDrive& drive, HttpClient& client, const HttpSendRequest& request,
                                                  const HttpGetHandlers& handlers, const HttpAbandonCheck& abandon,
                                                  std::chrono::milliseconds wake_every);

// The scheme and host of an absolute URL, both in lower case (an international host name in its
// ASCII form), or nothing when the text is not an absolute URL with a host.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(const std::string& url);

// `reference` (absolute, or relative such as "/a/b" or "../c") resolved against `base_url`.
std::optional<std::string> resolve_url_reference(const std::string& base_url, const std::string& reference);

}  // namespace murmlet::platform
