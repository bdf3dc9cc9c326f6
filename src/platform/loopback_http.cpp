/*
 * Runs one HTTP exchange at a time through libcurl's multi interface on the calling thread, and
 * separately reserves free loopback ports. A request resets the client's easy handle, configures
 * it, attaches it to the multi handle and alternates between transferring, asking the interrupt
 * and polling. Meanwhile two callbacks record the status, the body and any reason to stop in an
 * Exchange on the caller's stack. Those records are judged before libcurl's result code, because a
 * transfer stopped by a callback looks to libcurl like a plain write error.
 */
#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <mutex>
#include <string_view>

#include "platform/curl_shared.h"

namespace murmlet::platform {

// The easy handle and the multi handle that runs it are made once per client and reused by its
// requests: making a multi handle costs a socket pair and four more system calls, as many as the
// rest of a loopback exchange. They hold no connection between requests of a client that keeps
// none.
struct LoopbackClientHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Kept here because each request starts by resetting the easy handle, which forgets its
  // settings.
  LoopbackClientOptions options;
};

void LoopbackClientHandleDeleter::operator()(LoopbackClientHandle* handle) const {
  if (handle == nullptr) return;
  // The multi handle is null when make_loopback_client could not make it and drops the client. No
  // transfer is attached by now, since loopback_request detaches the easy handle before it
  // returns.
  if (handle->multi != nullptr) curl_multi_cleanup(handle->multi);
  if (handle->easy != nullptr) curl_easy_cleanup(handle->easy);
  delete handle;
}

namespace {

// What one request has seen; the callbacks run on the calling thread.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t max_reply_bytes = 0;
  const std::function<void(int)>* on_status = nullptr;
  // Set once the final head is complete, so its presence later tells a reply that broke off from
  // one that never began.
  std::optional<int> status;
  bool refused_status = false;  // a non-2xx head: the body is not read
  bool too_large = false;
  std::string body;
};

// libcurl calls this once for each header line. The blank line that ends a head is the one acted
// on, because by then the status and the announced length are both known.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  long code = 0;
  curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return bytes;  // an informational head; the real one follows
  exchange->status = static_cast<int>(code);
  if (exchange->on_status && *exchange->on_status) (*exchange->on_status)(static_cast<int>(code));
  if (code > 299) {
    exchange->refused_status = true;
    // A return value other than the byte count makes libcurl stop the transfer, which is how the
    // body is left unread.
    return 0;
  }
  // Stays negative when the server announces no length, as with a chunked reply; on_body_bytes
  // then enforces the limit alone.
  curl_off_t announced = -1;
  curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<std::uint64_t>(announced) > exchange->max_reply_bytes) {
    exchange->too_large = true;
    return 0;
  }
  return bytes;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, 2 more are accepted and 3 stop the transfer. A limit of 0 admits only an empty
  // body.
  if (exchange->body.size() + bytes > exchange->max_reply_bytes) {
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

// The easy handle's membership of its client's multi handle for one request.
struct AddedHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // `easy` is filled in only after the handle was added, so a failed add removes nothing. On an
  // interrupted request the removal also abandons the transfer, and it leaves the easy handle free
  // for the next one.
  ~AddedHandle() {
    if (easy != nullptr) curl_multi_remove_handle(multi, easy);
  }
};

std::unexpected<LoopbackFailure> failure(LoopbackFailureKind kind, std::string text, std::optional<int> status = {}) {
  return std::unexpected(LoopbackFailure{kind, std::move(text), status});
}

}  // namespace

SystemResult<ReservedLoopbackPort> reserve_loopback_port() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return std::unexpected(SystemError{errno});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the choice. The socket is bound
  // but not listening, so it holds the port without taking connections.
  address.sin_port = 0;
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(SystemError{errno});
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return ReservedLoopbackPort{std::move(socket), ntohs(address.sin_port)};
}

std::expected<LoopbackClient, std::string> make_loopback_client(const LoopbackClientOptions& options) {
  if (CURLcode init = initialise_curl_once(); init != CURLE_OK) return std::unexpected(curl_easy_strerror(init));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(std::string("The HTTP client could not be created."));
  LoopbackClient client;
  // From here the client owns the easy handle, so the failure return below releases it through the
  // deleter.
  client.handle.reset(new LoopbackClientHandle{easy, nullptr, options});
  client.handle->multi = curl_multi_init();
  if (client.handle->multi == nullptr) return std::unexpected(std::string("The HTTP client could not be created."));
  return client;
}

std::expected<LoopbackReply, LoopbackFailure> loopback_request(LoopbackClient& client, const LoopbackRequest& request,
                                                               const LoopbackInterrupt& interrupt,
                                                               std::chrono::milliseconds check_every,
                                                               const std::function<void(int)>& on_status) {
  if (!client.handle || client.handle->easy == nullptr) {
    return failure(LoopbackFailureKind::Prepare, "The HTTP client is not usable.");
  }
  if (!request.url.starts_with("http://"))
    return failure(LoopbackFailureKind::Prepare, "Only http addresses are used.");
  CURL* easy = client.handle->easy;
  const LoopbackClientOptions& options = client.handle->options;
  // Clears what the previous request set, including pointers to its Exchange, headers and body,
  // which are gone by now. Live connections survive a reset, so a client that keeps them can still
  // reuse them.
  curl_easy_reset(easy);

  Exchange exchange{.easy = easy, .max_reply_bytes = request.max_reply_bytes, .on_status = &on_status};
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) {
    // A failed append returns null and leaves the old list intact, so the result goes into `next`
    // first and the old list can still be freed.
    curl_slist* next = curl_slist_append(headers, header.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return failure(LoopbackFailureKind::Prepare, "The request headers could not be prepared.");
    }
    headers = next;
  }
  if (request.body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl keeps only a pointer to the list, so it has to live until the transfer is detached.
  struct HeaderList {
    curl_slist* list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_list{headers};

  // The first option refused ends the chain, and the request is not started. The "*" bypasses
  // every proxy, including one named in the environment. NOSIGNAL keeps libcurl from using
  // signals, which would affect the whole process.
  bool prepared = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                   static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
  // The first option refuses an existing connection, the second closes the new one after use.
  if (prepared && options.keep_no_connections) {
    prepared = curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  }
  if (prepared && request.body) {
    // The explicit size lets the body contain zero bytes, where libcurl would otherwise measure it
    // as a C string. The bytes are not copied, so `request.body` must stay unchanged until the
    // transfer ends. Setting the fields also turns the request into a POST.
    prepared = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
                   CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
  } else if (prepared && request.post) {
    prepared = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "") == CURLE_OK;
  }
  // The request's own limit wins over the client's. With neither, no overall limit is set, and a
  // server that connects but stays silent is waited for until the interrupt gives a reason.
  const auto timeout = request.timeout ? request.timeout : options.default_timeout;
  if (prepared && timeout) {
    // libcurl reads 0 as "no limit"; a request with no time left still times out.
    prepared =
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout->count()))) == CURLE_OK;
  }
  if (!prepared) return failure(LoopbackFailureKind::Prepare, "The request could not be prepared.");

  // Declared after the Exchange and the header list, so it is destroyed first: the transfer is
  // detached while everything it points to still exists.
  AddedHandle multi{.multi = client.handle->multi};
  if (multi.multi == nullptr || curl_multi_add_handle(multi.multi, easy) != CURLM_OK) {
    return failure(LoopbackFailureKind::Start, "The request could not be started.");
  }
  multi.easy = easy;
  CURLcode outcome = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.multi, &running) != CURLM_OK) {
      return failure(LoopbackFailureKind::Send, "The request could not be sent.");
    }
    // No running transfer means it ended, well or badly; the message tells which. Its result is
    // copied out, as the message belongs to the multi handle.
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi.multi, &queued);
      outcome = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
      break;
    }
    // Asked after each round that leaves the transfer unfinished; a request that completes in its
    // first round never asks.
    if (interrupt) {
      if (auto reason = interrupt())
        return failure(LoopbackFailureKind::Interrupted, std::move(*reason), exchange.status);
    }
    // Socket activity ends the poll early, so `check_every` is the longest wait and not a fixed
    // beat.
    curl_multi_poll(multi.multi, nullptr, 0, static_cast<int>(check_every.count()), nullptr);
  }

  // Comes first because the stop in on_header_line leaves a write error in `outcome`, though a
  // non-2xx answer is a valid reply. The status was stored before the flag was raised, so it is
  // present.
  if (exchange.refused_status) return LoopbackReply{*exchange.status, {}};
  if (exchange.too_large)
    return failure(LoopbackFailureKind::TooLarge, "The reply exceeds its size limit.", exchange.status);
  // libcurl gives this same code when the connect limit runs out, so a slow connect is a Timeout
  // too, without a status.
  if (outcome == CURLE_OPERATION_TIMEDOUT)
    return failure(LoopbackFailureKind::Timeout, curl_easy_strerror(outcome), exchange.status);
  if (outcome != CURLE_OK) {
    return failure(exchange.status ? LoopbackFailureKind::Read : LoopbackFailureKind::Send, curl_easy_strerror(outcome),
                   exchange.status);
  }
  if (!exchange.status) return failure(LoopbackFailureKind::Send, "The server sent no answer.");
  return LoopbackReply{*exchange.status, std::move(exchange.body)};
}

}  // namespace murmlet::platform
