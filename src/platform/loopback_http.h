#pragma once
// Plain-HTTP requests to servers of our own on the loopback address (libcurl underneath): no
// proxy, no redirect, bounded replies, and an interrupt check that runs while the request waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace murmlet::platform {

// A TCP socket bound to 127.0.0.1 on a port the system chose, held open so that no one else
// takes the port until the socket is closed.
struct ReservedLoopbackPort {
  UniqueFd socket;
  std::uint16_t port = 0;
};
SystemResult<ReservedLoopbackPort> reserve_loopback_port();

struct LoopbackClientOptions {
  std::chrono::milliseconds connect_timeout{100};
  // The whole request when the request names none.
  std::optional<std::chrono::milliseconds> default_timeout;
  // A fresh connection for every request, closed after it.
  bool keep_no_connections = true;
};

struct LoopbackClientHandle;
struct LoopbackClientHandleDeleter {
  void operator()(LoopbackClientHandle* handle) const;
};

// One connection set; requests of one client run one at a time. A client is worth keeping for
// more than one request: its handles are made once.
struct LoopbackClient {
  std::unique_ptr<LoopbackClientHandle, LoopbackClientHandleDeleter> handle;
};

// The error is libcurl's description.
std::expected<LoopbackClient, std::string> make_loopback_client(const LoopbackClientOptions& options);

struct LoopbackRequest {
  std::string url;                   // "http://127.0.0.1:<port>/…"; other schemes are refused
  std::vector<std::string> headers;  // "Name: value"; never logged
  std::optional<std::string> body;   // POSTed as application/json when present, else GET
  bool post = false;                 // POST even without a body
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_reply_bytes = 0;
};

struct LoopbackReply {
  int status = 0;
  std::string body;  // empty unless the status is 2xx
};

enum class LoopbackFailureKind {
  Prepare,      // the request could not be set up
  Start,        // the machinery that runs the request could not be made
  Timeout,      // the request's time ran out
  Send,         // no answer's head arrived (connection refused, reset, …)
  Read,         // the body broke off after the head
  TooLarge,     // the announced length or the bytes received exceed max_reply_bytes
  Interrupted,  // the interrupt check answered a reason
};

struct LoopbackFailure {
  LoopbackFailureKind kind = LoopbackFailureKind::Send;
  std::string text;           // libcurl's words, or the interrupt's reason
  std::optional<int> status;  // the answer's status when its head had arrived
};

// Answers a reason to give up, or nothing to go on.
using LoopbackInterrupt = std::function<std::optional<std::string>()>;

// Sends the request and waits for the whole reply. `interrupt`, when given, runs every
// `check_every` while the request waits. A non-2xx answer is returned as soon as its head is in,
// without its body. `on_status` is told the status as soon as it is known.
std::expected<LoopbackReply, LoopbackFailure> loopback_request(
    LoopbackClient& client, const LoopbackRequest& request, const LoopbackInterrupt& interrupt = {},
    std::chrono::milliseconds check_every = std::chrono::milliseconds(25),
    const std::function<void(int)>& on_status = {});

}  // namespace murmlet::platform
