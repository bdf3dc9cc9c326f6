// Serves this build's embedded front end on 127.0.0.1 for the browser tests, as the application's
// URL scheme answers its windows: every request through resolve_web_asset, with the application's
// content security policy on the page.
//
//   web_asset_server
//
// Prints "port <n>" once it listens and serves until SIGTERM or SIGINT. Only GET and HEAD; one
// request per connection.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.h"
#include "shell/web_assets.h"

namespace {

// Set in the signal handler and polled by the accept loop, so joining and closing happen in main
// and not inside the handler.
std::atomic<bool> stopping{false};

void on_signal(int) { stopping = true; }

// One send may take only part of the bytes, so the loop goes on from what was sent and retries
// after an interrupting signal. MSG_NOSIGNAL turns a client that has gone away into a false
// result; without it SIGPIPE would end the whole server.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Content-Length gives the body's size even when with_body is false, so a HEAD answer states the
// length that GET would send. The blank line that ends the head follows extra_headers directly, so
// that text must be empty or end in CRLF.
void answer(int fd, int status, std::string_view reason, std::string_view content_type, const std::string& body,
            const std::string& extra_headers, bool with_body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n" + extra_headers + "\r\n";
  if (send_all(fd, head) && with_body) send_all(fd, body);
}

// Runs on a thread of its own and owns fd, which it closes on both ways out.
void serve_connection(int fd) {
  // Each recv waits at most five seconds. After that it fails, the read loop ends, and a silent
  // client cannot keep main waiting in its final join.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[8192];
  // The end of the headers may be split over two reads, so the whole text so far is searched. The
  // size limit is tested before a read, so the last read may go past it by less than one buffer.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t method_end = request.find(' ');
  // For "GET / HTTP/1.1" the spaces are at 3 and 5, which makes the target the one character at 4.
  // A missing first space carries npos on to the check below.
  const std::size_t target_end = method_end == std::string::npos ? method_end : request.find(' ', method_end + 1);
  if (target_end == std::string::npos) {
    ::close(fd);
    return;
  }
  const std::string method = request.substr(0, method_end);
  const std::string target = request.substr(method_end + 1, target_end - method_end - 1);
  if (method != "GET" && method != "HEAD") {
    answer(fd, 405, "Method Not Allowed", "text/plain", "", "", false);
  } else {
    auto response = murmlet::resolve_web_asset(murmlet::embedded_web_assets(), murmlet::kContentSecurityPolicy, target);
    if (!response) {
      answer(fd, 404, "Not Found", "text/plain", response.error().message, "", method == "GET");
    } else {
      std::string headers;
      if (response->content_security_policy) {
        headers = "Content-Security-Policy: " + *response->content_security_policy + "\r\n";
      }
      answer(fd, 200, "OK", response->content_type, response->bytes, headers, method == "GET");
    }
  }
  ::close(fd);
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
  // address for the line printed below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "web_asset_server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  // Output to a pipe is buffered in full, so without the flush a parent process would not see the
  // port while the server runs.
  std::fflush(stdout);

  std::vector<std::thread> connections;
  while (!stopping) {
    pollfd ready{listener, POLLIN, 0};
    // The 100 ms limit bounds how long a stop can go unnoticed when the signal does not interrupt
    // this poll.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.emplace_back(serve_connection, fd);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listener);
  return 0;
}
