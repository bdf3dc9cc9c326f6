#pragma once
// An HTTPS server on 127.0.0.1 for download tests, with a certificate authority made for the
// test. Every answer is scripted byte for byte, so a test can send what a real server library
// would refuse to: a wrong Content-Length, a body one byte short or long, a connection that ends
// in the middle of a body, a body that trickles in forever.
//
//   TestCertificates certificates = make_test_certificates(temp.path(), {"hub.test"});
//   HttpsTestServer server(certificates);
//   server.route("/file", file_response("contents"));
//   // a client trusts certificates.authority_file and resolves hub.test:<port> to 127.0.0.1
//
// It also speaks plain HTTP, and stands in for OpenRouter: routes by method and path, answers
// computed from the recorded request (body included), a head that never comes, and a listener
// whose connections never complete TLS.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murmlet::testing {

// A certificate authority made for one test and a server certificate it signed for `host_names`
// (and 127.0.0.1). Failures of the TLS library throw std::runtime_error.
struct TestCertificates {
  std::filesystem::path authority_file;  // the authority's certificate (PEM), for clients to trust
  std::string server_certificate_pem;
  std::string server_key_pem;
};

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& host_names);

// One scripted answer: the head as given, then the body, paced and cut as asked.
struct ScriptedResponse {
  std::string head;  // the status line and header lines, each ending in "\r\n"; the empty line is added
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool chunked = false;                         // send the body in chunks (the head says so itself)
  std::size_t piece_bytes = 256 * 1024;         // bytes per write (and per chunk)
  std::chrono::milliseconds pause{0};           // between pieces
  bool endless = false;                         // send the body again and again until the client leaves
  std::optional<std::size_t> drop_after_bytes;  // end the connection after this many body bytes
  bool hang_before_head = false;                // send nothing and wait until the client leaves
  // Send this many body bytes, then nothing more until the client leaves.
  std::optional<std::size_t> stall_after_bytes;
};

// 200 with a Content-Length (or `content_length` in its place, as written).
ScriptedResponse file_response(std::string body, std::optional<std::string> content_length = std::nullopt);
// 200 with a chunked body and no length.
ScriptedResponse chunked_response(std::string body);
ScriptedResponse status_response(int status, std::string_view reason);
// A redirect with the given Location, or none.
ScriptedResponse redirect_response(int status, std::optional<std::string> location);
// A JSON answer with the given status and a Content-Length.
ScriptedResponse json_response(int status, std::string body);
// The head never comes.
ScriptedResponse hanging_response();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as long as its Content-Length said
};

using ResponseFunction = std::function<ScriptedResponse(const RecordedRequest&)>;

enum class TlsHandshake { completed, withheld };

// The same server speaking plain HTTP, for a client whose address says "http".
struct PlainHttp {};

class HttpsTestServer {
 public:
  // With the handshake withheld, connections are accepted and then left silent.
  explicit HttpsTestServer(const TestCertificates& certificates, TlsHandshake handshake = TlsHandshake::completed);
  explicit HttpsTestServer(PlainHttp);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers requests for `target` (the path as the request line gives it) with `response`;
  // other targets get 404.
  void route(std::string target, ScriptedResponse response);
  // Answers `method` requests for `target` only; these come before the routes of any method.
  void route(std::string method, std::string target, ScriptedResponse response);
  void route(std::string method, std::string target, ResponseFunction respond);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far, and those that have ended (the client left or the answer ended).
  std::size_t accepted_connections() const;
  std::size_t ended_connections() const;

  // Ends every connection and joins the server's threads. Idempotent; the destructor calls it.
  void stop();

 private:
  struct Connection {
    int fd = -1;  // closed and set to -1 by its own thread, under mutex_
    std::thread thread;
  };

  void accept_connections();
  void serve_connection(Connection& connection);
  std::optional<ScriptedResponse> find_route(const RecordedRequest& request) const;
  void wait_for_client_to_leave(int fd, void* tls);
  void listen_on_loopback();

  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  TlsHandshake handshake_ = TlsHandshake::completed;
  std::map<std::string, ScriptedResponse> routes_;
  std::map<std::pair<std::string, std::string>, ResponseFunction> method_routes_;
  std::size_t accepted_ = 0;
  std::size_t ended_ = 0;
  std::vector<RecordedRequest> requests_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace murmlet::testing
