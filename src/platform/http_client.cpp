/*
 * Runs HTTP requests on libcurl and passes each answer to the caller's handlers as it arrives.
 * make_http_client sets the options that hold for the life of a client; http_get then blocks until
 * the transfer ends, while http_send drives the same client through a multi handle so that it can
 * be abandoned midway. Both use the same header and body callbacks, which record in a
 * RequestProgress whether the head was delivered and whether a handler stopped the transfer.
 * Redirects and error statuses are ordinary answers here. Two helpers take URLs apart and resolve
 * references.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <curl/curl.h>
#include <mutex>

#include "base/text_utf8.h"
#include "platform/curl_shared.h"

namespace murmlet::platform {

// libcurl keeps the address of error_detail, so this object must not move while the transfer
// handle lives; a client therefore owns it through a pointer.
struct HttpClientHandle {
  CURL* curl = nullptr;
  curl_slist* connect_to = nullptr;  // libcurl reads it for the life of the handle
  std::array<char, CURL_ERROR_SIZE> error_detail{};

  ~HttpClientHandle() {
    // The transfer handle goes first, since it still refers to the list freed below.
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(connect_to);
  }
};

// Defined where HttpClientHandle is complete, so that the delete runs its destructor.
void HttpClientHandleDeleter::operator()(HttpClientHandle* handle) const { delete handle; }

struct HttpDriveHandle {
  // Transfers have to be taken out of the set before it is cleaned up; http_send does so before it
  // returns.
  CURLM* multi = nullptr;
  ~HttpDriveHandle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

void HttpDriveHandleDeleter::operator()(HttpDriveHandle* handle) const { delete handle; }

// libcurl's global state is set up once, before the first handle; later calls are free.
CURLcode initialise_curl_once() {
  static std::once_flag once;
  // The first result is kept, so a failed set-up is reported to every later caller and not tried
  // again.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also loses CR and LF, because libcurl passes each header line with its line ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one request has seen so far; the callbacks run on the calling thread inside
// curl_easy_perform.
struct RequestProgress {
  const HttpGetHandlers* handlers = nullptr;
  HttpResponseHead head;
  // Set once a final head is complete. It marks later lines as trailers and tells the caller of a
  // failed request whether the handlers had already seen a head.
  bool head_delivered = false;
  // Tells a stop asked for by a handler from a real failure, since libcurl reports both as errors.
  bool stopped = false;
};

// Every head line arrives here: the status line, the header lines and the empty line that ends
// the head. Informational heads (1xx) are dropped; lines after the delivered head are trailers
// of a chunked body and are ignored.
size_t receive_header_line(char* data, size_t size, size_t count, void* context) {
  auto& request = *static_cast<RequestProgress*>(context);
  const size_t bytes = size * count;
  if (request.head_delivered) return bytes;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line starts afresh, so headers of an earlier informational answer do not leak
    // into the final one.
    request.head = HttpResponseHead{};
    size_t space = line.find(' ');
    // Three digits must follow the space: in "HTTP/1.1 200" the space is at 8 and the line needs
    // at least 12 characters. The reason text may be missing, as in HTTP/2.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      if (std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
        request.head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return bytes;
  }
  std::string_view content = trim_white_space(line);
  if (content.empty()) {
    // After a 103, for instance, the head is not delivered, and the next status line clears it.
    if (request.head.status >= 100 && request.head.status < 200) return bytes;
    // Set before the handler runs, so the head counts as delivered even when the handler stops
    // there.
    request.head_delivered = true;
    if (request.handlers->on_head && request.handlers->on_head(request.head) == HttpNext::stop) {
      request.stopped = true;
      return 0;  // anything but `bytes` makes libcurl end the transfer
    }
    return bytes;
  }
  // Looks at the raw line, as trimming has removed the leading space from `content`. After "X: a",
  // a line " b" makes the value "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !request.head.headers.empty()) {
    // A folded continuation of the previous header's value.
    std::string& value = request.head.headers.back().value;
    value += ' ';
    value += content;
    return bytes;
  }
  // Splits at the first colon, so "Host: a:80" gives the name "host" and the value "a:80". A line
  // without a colon is skipped.
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return bytes;
  request.head.headers.push_back(HttpHeader{ascii_lowercase(trim_white_space(content.substr(0, colon))),
                                            std::string(trim_white_space(content.substr(colon + 1)))});
  return bytes;
}

size_t receive_body_piece(char* data, size_t size, size_t count, void* context) {
  auto& request = *static_cast<RequestProgress*>(context);
  const size_t bytes = size * count;
  // Returning the full count tells libcurl that the piece was taken, so a body without a handler
  // is read and dropped.
  if (bytes == 0 || !request.handlers->on_body_piece) return bytes;
  if (request.handlers->on_body_piece(std::string_view(data, bytes)) == HttpNext::stop) {
    request.stopped = true;
    return 0;
  }
  return bytes;
}

std::string describe(CURLcode code, const HttpClientHandle& handle) {
  // The buffer's text is more specific than the general wording. Each request clears its first
  // byte beforehand, or an earlier request's message could appear here.
  if (handle.error_detail[0] != '\0') return std::string(handle.error_detail.data());
  return curl_easy_strerror(code);
}

template <class Value>
CURLcode set_option(CURL* curl, CURLoption option, Value value) {
  // curl_easy_setopt takes variable arguments and converts nothing, so a numeric option needs an
  // exact long, hence 1L and the casts at the callers.
  return curl_easy_setopt(curl, option, value);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  // A part that the URL does not have is an error for curl_url_get and becomes an empty optional.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  // The text was allocated by libcurl and must go back through curl_free, once it has been copied.
  curl_free(text);
  return value;
}

}  // namespace

const std::string* find_header(const HttpResponseHead& head, std::string_view lower_case_name) {
  // The comparison is exact, which works because received names are stored in lower case. Of
  // repeated headers the first is returned, and the pointer lasts only as long as `head` is
  // unchanged.
  for (const HttpHeader& header : head.headers) {
    if (header.name == lower_case_name) return &header.value;
  }
  return nullptr;
}

std::expected<HttpClient, std::string> make_http_client(const HttpClientOptions& options) {
  if (CURLcode code = initialise_curl_once(); code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  // Owned from the start, so each early return below frees whatever has been set up.
  HttpClient client{std::unique_ptr<HttpClientHandle, HttpClientHandleDeleter>(new HttpClientHandle)};
  HttpClientHandle& handle = *client.handle;
  handle.curl = curl_easy_init();
  if (handle.curl == nullptr) return std::unexpected(std::string("libcurl could not create a transfer."));
  CURL* curl = handle.curl;

  for (const std::string& entry : options.connect_overrides) {
    // On failure the append returns null and leaves the old list as it was, still owned by the
    // handle; assigning the result directly would lose it.
    curl_slist* extended = curl_slist_append(handle.connect_to, entry.c_str());
    if (extended == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    handle.connect_to = extended;
  }

  // Keeps the size within what libcurl accepts: 100 becomes 1024.
  const long piece_bytes =
      static_cast<long>(std::clamp<std::size_t>(options.max_piece_bytes, 1024, CURL_MAX_READ_SIZE));
  // libcurl copies the string options, but keeps only pointers to the error buffer and the connect
  // list. NOSIGNAL keeps timeouts from using signals, which threads could not bear. With connect
  // overrides, the "*" turns off any proxy from the environment, which would otherwise make the
  // connection itself. A request timeout of 0 means no limit.
  const CURLcode codes[] = {
      set_option(curl, CURLOPT_ERRORBUFFER, handle.error_detail.data()),
      set_option(curl, CURLOPT_NOSIGNAL, 1L),
      // Verbose output would print request headers, an Authorization header among them.
      set_option(curl, CURLOPT_VERBOSE, 0L),
      set_option(curl, CURLOPT_PROTOCOLS_STR, options.schemes.c_str()),
      set_option(curl, CURLOPT_FOLLOWLOCATION, 0L),
      set_option(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      set_option(curl, CURLOPT_USERAGENT, options.user_agent.c_str()),
      set_option(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())),
      set_option(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count())),
      set_option(curl, CURLOPT_BUFFERSIZE, piece_bytes),
      set_option(curl, CURLOPT_HEADERFUNCTION, &receive_header_line),
      set_option(curl, CURLOPT_WRITEFUNCTION, &receive_body_piece),
      options.certificate_authority_file.empty()
          ? CURLE_OK
          : set_option(curl, CURLOPT_CAINFO, options.certificate_authority_file.c_str()),
      handle.connect_to == nullptr ? CURLE_OK : set_option(curl, CURLOPT_CONNECT_TO, handle.connect_to),
      handle.connect_to == nullptr ? CURLE_OK : set_option(curl, CURLOPT_NOPROXY, "*"),
  };
  // Every option has been tried by now; the first failure in list order is reported.
  for (CURLcode code : codes) {
    if (code != CURLE_OK) return std::unexpected(describe(code, handle));
  }
  return client;
}

std::expected<HttpGetEnd, HttpFailure> http_get(HttpClient& client, const std::string& url,
                                                const std::vector<std::string>& request_headers,
                                                const HttpGetHandlers& handlers) {
  HttpClientHandle& handle = *client.handle;
  CURL* curl = handle.curl;
  curl_slist* list = nullptr;
  for (const std::string& line : request_headers) {
    curl_slist* extended = curl_slist_append(list, line.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(HttpFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY), false});
    }
    list = extended;
  }
  // Takes over the finished list, so it is freed on every return from here on.
  UniqueSlist headers(list);

  // Lives on this call's stack, so its address has to be set anew for each request.
  RequestProgress request{.handlers = &handlers};
  handle.error_detail[0] = '\0';
  const CURLcode setup[] = {
      set_option(curl, CURLOPT_URL, url.c_str()),          set_option(curl, CURLOPT_HTTPGET, 1L),
      set_option(curl, CURLOPT_HTTPHEADER, headers.get()), set_option(curl, CURLOPT_HEADERDATA, &request),
      set_option(curl, CURLOPT_WRITEDATA, &request),
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) return std::unexpected(HttpFailure{describe(code, handle), false});
  }
  // Blocks until the transfer ends; the handlers run inside this call. One client can serve only
  // one request at a time.
  CURLcode code = curl_easy_perform(curl);
  // The header list must not outlive its use by the handle.
  set_option(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  // Must come before the check of `code`: a stop makes the callback return 0, which libcurl
  // reports as a write error.
  if (request.stopped) return HttpGetEnd::stopped_by_handler;
  if (code != CURLE_OK) return std::unexpected(HttpFailure{describe(code, handle), request.head_delivered});
  // A transfer can succeed without a final head, and the handlers have then seen no status.
  if (!request.head_delivered) return std::unexpected(HttpFailure{"The server's answer had no head.", false});
  return HttpGetEnd::complete;
}

std::expected<HttpDrive, std::string> make_http_drive() {
  if (CURLcode code = initialise_curl_once(); code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  HttpDrive drive{std::unique_ptr<HttpDriveHandle, HttpDriveHandleDeleter>(new HttpDriveHandle)};
  // The set keeps the connections of its transfers, so using one drive for several requests lets
  // them be reused.
  drive.handle->multi = curl_multi_init();
  if (drive.handle->multi == nullptr) return std::unexpected(std::string("libcurl could not create a transfer set."));
  return drive;
}

std::expected<HttpSendEnd, HttpFailure> http_send(HttpDrive& drive, HttpClient& client, const HttpSendRequest& request,
                                                  const HttpGetHandlers& handlers, const HttpAbandonCheck& abandon,
                                                  std::chrono::milliseconds wake_every) {
  // A request given up beforehand touches neither the client nor the network.
  if (abandon && abandon()) return HttpSendEnd::abandoned;
  HttpClientHandle& handle = *client.handle;
  CURL* curl = handle.curl;
  curl_slist* list = nullptr;
  // Copied, because a line may be added and the caller's request is const.
  std::vector<std::string> lines = request.headers;
  // libcurl would otherwise hold a larger body back waiting for a "100 Continue".
  if (request.method == HttpMethod::post) lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(list, line.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(HttpFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
    }
    list = extended;
  }
  UniqueSlist headers(list);

  RequestProgress progress{.handlers = &handlers};
  handle.error_detail[0] = '\0';
  const bool post = request.method == HttpMethod::post;
  // The path option is set both ways, so a value from an earlier request does not linger. The
  // body's size is given explicitly because it may contain zero bytes, and libcurl reads the body
  // in place without copying it.
  const CURLcode setup[] = {
      set_option(curl, CURLOPT_URL, request.url.c_str()),
      set_option(curl, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L),
      post ? set_option(curl, CURLOPT_POST, 1L) : set_option(curl, CURLOPT_HTTPGET, 1L),
      post ? set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) : CURLE_OK,
      post ? set_option(curl, CURLOPT_POSTFIELDS, request.body.data()) : CURLE_OK,
      set_option(curl, CURLOPT_HTTPHEADER, headers.get()),
      set_option(curl, CURLOPT_HEADERDATA, &progress),
      set_option(curl, CURLOPT_WRITEDATA, &progress),
  };
  // Has to run on each way out once the options are set, as the list is freed when this function
  // returns and the body belongs to the caller.
  auto forget_request = [&] {
    // Neither the header list nor the body may outlive the request inside the handle.
    set_option(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (post) set_option(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) {
      forget_request();
      return std::unexpected(HttpFailure{describe(code, handle)});
    }
  }

  CURLM* multi = drive.handle->multi;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    forget_request();
    return std::unexpected(HttpFailure{"libcurl could not start the transfer."});
  }
  // Takes the transfer out of the set on every exit, also when the abandon check throws. Left
  // inside, it would keep the client from being used again.
  struct Added {
    CURLM* multi;
    CURL* curl;
    ~Added() { curl_multi_remove_handle(multi, curl); }
  };
  // Optional, so that the removal can happen early, before forget_request changes the handle's
  // options.
  std::optional<Added> added;
  added.emplace(multi, curl);
  // At least 1 ms, since a wait of 0 would turn the loop into a busy spin.
  const int wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, wake_every.count()));
  CURLcode outcome = CURLE_OK;
  bool abandoned = false;
  for (;;) {
    int running = 0;
    // Moves the transfer on without blocking; the handlers run inside this call.
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      added.reset();
      forget_request();
      return std::unexpected(HttpFailure{curl_multi_strerror(code), progress.head_delivered});
    }
    // No transfer is left running. This is tested before the abandon check, so an answer that has
    // fully arrived is not thrown away.
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = nullptr;
      while ((message = curl_multi_info_read(multi, &queued)) != nullptr) {
        // The transfer's own result arrives only through this queue; curl_multi_perform reports
        // just the state of the set.
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) outcome = message->data.result;
      }
      break;
    }
    if (abandon && abandon()) {
      abandoned = true;
      break;
    }
    // Returns early when the connection has activity, so `wait_ms` limits only how long an abandon
    // request goes unnoticed, not how fast data flows.
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    // Asked again after the wait, so no further handler runs once the caller has given up.
    if (abandon && abandon()) {
      abandoned = true;
      break;
    }
  }
  // Removing an unfinished transfer from the set closes its connection.
  added.reset();
  forget_request();
  // The order matters: neither an abandoned nor a stopped request is a failure, so both are
  // answered before `outcome` is looked at.
  if (abandoned) return HttpSendEnd::abandoned;
  if (progress.stopped) return HttpSendEnd::stopped_by_handler;
  if (outcome != CURLE_OK) {
    return std::unexpected(
        HttpFailure{describe(outcome, handle), progress.head_delivered, outcome == CURLE_OPERATION_TIMEDOUT});
  }
  if (!progress.head_delivered) return std::unexpected(HttpFailure{"The server's answer had no head."});
  return HttpSendEnd::complete;
}

std::optional<UrlParts> parse_url(const std::string& url) {
  UniqueUrl handle(curl_url());
  // The flag lets schemes that libcurl cannot transfer parse as well, so the caller can judge the
  // scheme itself.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  // An international name comes back in its ASCII form, so one host has one spelling.
  std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  // A URL without a host, such as a file path, is refused.
  if (!scheme || !host || host->empty()) return std::nullopt;
  // In lower case the parts can be compared directly: "HTTPS" and "Example.COM" give "https" and
  // "example.com".
  return UrlParts{ascii_lowercase(*scheme), ascii_lowercase(*host)};
}

std::optional<std::string> resolve_url_reference(const std::string& base_url, const std::string& reference) {
  UniqueUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a URL already in the handle, a relative reference is resolved against it.
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a base path of /a/b, the reference "c" gives /a/c; an absolute reference replaces the
  // base altogether.
  return url_part(handle.get(), CURLUPART_URL, 0);
}

}  // namespace murmlet::platform
