/*
 * Runs a scripted web server on a loopback port, over TLS with certificates made for the test or
 * as plain HTTP, and records the requests it gets. One thread accepts connections and starts
 * another for each; that one reads a request, records it, looks up its route, sends the scripted
 * answer and goes on with the next request on the same connection. Routes, records and counters
 * share one mutex. Stopping shuts the sockets down to wake blocked threads, joins them and only
 * then closes the listener.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

#include "base/threads.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

namespace {

// Reports the earliest entry in the calling thread's OpenSSL error queue, so it has to run on the
// thread where the call failed.
[[noreturn]] void throw_tls_error(std::string_view what) {
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error(fmt::format("{}: {}", what, detail));
}

// OpenSSL objects must be released by their own functions, so each owning pointer below gets a
// deleter that calls the matching one.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using UniqueCertificate = std::unique_ptr<X509, CertificateDeleter>;
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

UniqueKey make_key() {
  UniqueKey key(EVP_EC_gen("P-256"));
  if (!key) throw_tls_error("EVP_EC_gen");
  return key;
}

// Parses `value` in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension as critical. The context supplies what some values are computed from: "hash" needs the
// certificate's public key to be set already, and "keyid" reads the issuer's subject key
// identifier.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw_tls_error("X509V3_EXT_conf_nid");
  // The certificate stores its own copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, named `common_name`, valid from an hour ago for two days. With no
// issuer it is self-signed.
UniqueCertificate make_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  UniqueCertificate certificate(X509_new());
  if (!certificate) throw_tls_error("X509_new");
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // A start in the past makes the certificate valid from the moment it is made, even if the two
  // sides' clocks differ a little.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The issuer name and the signature are left to the caller, which adds the extensions first,
  // because the signature covers them.
  return certificate;
}

template <class Write>
std::string to_pem(Write write) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw_tls_error("PEM write");
  // The bytes belong to the BIO, so they are copied into the result before it is freed.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

UniqueBio memory_bio(const std::string& text) {
  // The BIO reads the text in place without copying it, so `text` must outlive the BIO.
  UniqueBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw_tls_error("BIO_new_mem_buf");
  return bio;
}

// Writes to a closed connection fail with EPIPE instead of ending the test process: SIGPIPE
// from a write is sent to the writing thread, and it stays pending while blocked there.
void block_broken_pipe_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  // The mask applies to the calling thread alone, so the threads that handle sockets each call
  // this at their start.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
  }
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

RecordedRequest parse_request_head(std::string_view head) {
  RecordedRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3 - 1 =
  // 2 characters long.
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // The head comes without its closing blank line, so the last header has no line break after it:
  // the search then gives npos, the line runs to the end of the head and the loop stops.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case so that a lookup such as "content-length" works however the
    // client spelled it.
    request.headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& host_names) {
  UniqueKey authority_key = make_key();
  UniqueCertificate authority = make_certificate(authority_key.get(), "Murmlet test authority", 1);
  // Issuer and subject are the same and the certificate is signed with its own key, which makes it
  // a self-signed root.
  X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
  add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(authority.get(), authority_key.get(), EVP_sha256()) == 0) throw_tls_error("X509_sign");

  UniqueKey server_key = make_key();
  UniqueCertificate server =
      make_certificate(server_key.get(), host_names.empty() ? "localhost" : host_names.front(), 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
  std::string names = "IP:127.0.0.1";
  for (const std::string& host : host_names) names += ",DNS:" + host;
  add_extension(server.get(), authority.get(), NID_subject_alt_name, names);
  add_extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), authority.get(), NID_subject_key_identifier, "hash");
  // Copies the authority's subject key identifier, so that extension must already be on the
  // authority; "always" turns its absence into an error.
  add_extension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(server.get(), authority_key.get(), EVP_sha256()) == 0) throw_tls_error("X509_sign");

  TestCertificates certificates;
  certificates.authority_file = folder / "test-authority.pem";
  // The authority's certificate goes to a file for clients to load as their root. Its private key
  // is freed when this function returns, so nothing more can be signed with it.
  write_file(certificates.authority_file, to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); }));
  certificates.server_certificate_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  certificates.server_key_pem = to_pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return certificates;
}

// A given content_length is sent as it stands, without comparing it with the body, so a test can
// announce more or fewer bytes than are sent.
ScriptedResponse file_response(std::string body, std::optional<std::string> content_length) {
  ScriptedResponse response;
  response.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n",
                              content_length.value_or(std::to_string(body.size())));
  // The body is shared, so copying a response out of the route table does not copy what may be a
  // large string.
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

ScriptedResponse chunked_response(std::string body) {
  ScriptedResponse response;
  response.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n";
  response.body = std::make_shared<const std::string>(std::move(body));
  // The body holds the plain bytes; serve_connection adds the chunk framing while sending.
  response.chunked = true;
  return response;
}

ScriptedResponse status_response(int status, std::string_view reason) {
  ScriptedResponse response;
  std::string body = fmt::format("{} {}\n", status, reason);
  response.head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n", status, reason, body.size());
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

ScriptedResponse redirect_response(int status, std::optional<std::string> location) {
  ScriptedResponse response;
  response.head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  // Without a location the header is left out altogether, which gives a redirect that leads
  // nowhere.
  if (location) response.head += fmt::format("Location: {}\r\n", *location);
  response.head += "Content-Length: 0\r\n";
  return response;
}

ScriptedResponse json_response(int status, std::string body) {
  ScriptedResponse response;
  response.head = fmt::format("HTTP/1.1 {} Status\r\nContent-Type: application/json\r\nContent-Length: {}\r\n", status,
                              body.size());
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

ScriptedResponse hanging_response() {
  ScriptedResponse response;
  // This flag is looked at before the head or the body is used, so neither needs to be filled in.
  response.hang_before_head = true;
  return response;
}

struct HttpsTestServer::TlsContext {
  SSL_CTX* context = nullptr;
  // SSL_CTX_free ignores null, which covers the case where creating the context failed and the
  // constructor threw.
  ~TlsContext() { SSL_CTX_free(context); }
};

HttpsTestServer::HttpsTestServer(const TestCertificates& certificates, TlsHandshake handshake)
    : tls_(std::make_unique<TlsContext>()), handshake_(handshake) {
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (tls_->context == nullptr) throw_tls_error("SSL_CTX_new");
  UniqueBio certificate_bio = memory_bio(certificates.server_certificate_pem);
  UniqueCertificate certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
  UniqueBio key_bio = memory_bio(certificates.server_key_pem);
  UniqueKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references to the certificate and the key, so the local owners can
  // release theirs at the end of the constructor.
  if (!certificate || !key || SSL_CTX_use_certificate(tls_->context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context, key.get()) != 1) {
    throw_tls_error("server certificate");
  }
  // Must come last: it starts the thread whose connections use the context.
  listen_on_loopback();
}

// Leaves tls_ null, which serve_connection takes as the sign to speak plain HTTP.
HttpsTestServer::HttpsTestServer(PlainHttp) { listen_on_loopback(); }

void HttpsTestServer::listen_on_loopback() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname then reads the chosen port back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The socket is already listening and port_ is set, so a client may connect as soon as the
  // constructor returns, even before the thread reaches its first accept.
  acceptor_ = spawn_named_thread("https-test-accept", [this] { accept_connections(); }).value();
}

HttpsTestServer::~HttpsTestServer() { stop(); }

// Answers the target for whatever method has no entry of its own. Setting the same target again
// replaces the earlier response.
void HttpsTestServer::route(std::string target, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[std::move(target)] = std::move(response);
}

void HttpsTestServer::route(std::string method, std::string target, ScriptedResponse response) {
  // The function keeps its own copy of the response and returns a fresh one for each request.
  route(std::move(method), std::move(target), [response](const RecordedRequest&) { return response; });
}

void HttpsTestServer::route(std::string method, std::string target, ResponseFunction respond) {
  std::lock_guard lock(mutex_);
  method_routes_[{std::move(method), std::move(target)}] = std::move(respond);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsTestServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t HttpsTestServer::ended_connections() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// An entry for method and target wins over one for the target alone: with POST /a in the first
// table and /a in the second, a POST gets the first and a GET the second. No match gives nothing,
// which the caller turns into a 404.
std::optional<ScriptedResponse> HttpsTestServer::find_route(const RecordedRequest& request) const {
  ResponseFunction respond;
  {
    std::lock_guard lock(mutex_);
    auto by_method = method_routes_.find({request.method, request.target});
    if (by_method != method_routes_.end()) {
      respond = by_method->second;
    } else {
      auto found = routes_.find(request.target);
      if (found == routes_.end()) return std::nullopt;
      return found->second;
    }
  }
  // Outside the lock: the function may ask the server what it has recorded.
  return respond(request);
}

// Blocks until the client closes the connection (or the server stops, which shuts it down).
void HttpsTestServer::wait_for_client_to_leave(int fd, void* tls) {
  char buffer[4096];
  for (;;) {
    long count =
        tls != nullptr ? SSL_read(static_cast<SSL*>(tls), buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
    // Covers the end of the stream, an error and the shutdown done by stop(). Bytes the client
    // still sends are read and thrown away.
    if (count <= 0) return;
  }
}

void HttpsTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns at once, so a test may stop the server itself and leave the destructor
    // nothing to do.
    if (stopping_) return;
    stopping_ = true;
    // Wakes the accept call and every connection blocked in a read or a write.
    ::shutdown(listener_, SHUT_RDWR);
    for (Connection& connection : connections_) {
      // A finished connection has -1 here; its old descriptor number may already belong to
      // something else in the process.
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  // The joins happen without the mutex, because the threads need it once more before they can end.
  if (acceptor_.joinable()) acceptor_.join();
  // No connection is added after the acceptor has ended.
  for (Connection& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  ::close(listener_);
}

void HttpsTestServer::accept_connections() {
  block_broken_pipe_signal();
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop flag is checked under the same lock that adds the connection, so a new socket is
    // either in the list when stop() walks it or closed right here. Otherwise stop() could wait
    // for a connection it never woke.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A failed accept, for instance of a connection the client has already given up, does not end
    // the server.
    if (fd < 0) continue;
    // Heads and bodies go out in separate writes; without this each answer would wait for the
    // client's delayed acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++accepted_;
    // The thread keeps a reference to this element, so connections_ has to be a container that
    // leaves its elements in place as it grows.
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread =
        spawn_named_thread("https-test-connection", [this, &connection] { serve_connection(connection); }).value();
  }
}

void HttpsTestServer::serve_connection(Connection& connection) {
  block_broken_pipe_signal();
  // The TCP connection is taken but the client's handshake is never answered, so the client waits
  // until it gives up or the server stops.
  if (handshake_ == TlsHandshake::withheld) {
    wait_for_client_to_leave(connection.fd, nullptr);
    std::lock_guard lock(mutex_);
    ::close(connection.fd);
    // Closing and marking happen under one lock, so stop() cannot shut down a number the kernel
    // has since given to another socket.
    connection.fd = -1;
    ++ended_;
    return;
  }
  // Without a TLS context the server speaks plain HTTP on the socket itself.
  SSL* tls = tls_ ? SSL_new(tls_->context) : nullptr;
  if (tls != nullptr) {
    std::lock_guard lock(mutex_);
    SSL_set_fd(tls, connection.fd);
  }
  const int fd = connection.fd;
  auto send = [&](std::string_view bytes) {
    // SSL_write must not be called with zero bytes, so empty text counts as sent. On a blocking
    // socket, with partial writes not enabled, it returns success only when everything is written;
    // a plain send may take less and needs the loop.
    if (tls != nullptr) return bytes.empty() || SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) > 0;
    while (!bytes.empty()) {
      long count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  };
  auto receive = [&](char* buffer, std::size_t size) -> long {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  };

  // Lives across requests: bytes read past the end of one request are the start of the next.
  std::string received;
  // After a failed handshake the loop is skipped and only the cleanup at the end runs.
  bool open = tls == nullptr || SSL_accept(tls) == 1;
  while (open) {
    std::size_t head_end;
    // Searches everything received so far, so a blank line split between two reads is still found.
    // If 64 KiB arrive without one, the connection ends with no answer.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos && received.size() < 64 * 1024) {
      char buffer[4096];
      long count = receive(buffer, sizeof buffer);
      if (count <= 0) {
        open = false;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    if (!open || head_end == std::string::npos) break;
    RecordedRequest request = parse_request_head(std::string_view(received).substr(0, head_end));
    received.erase(0, head_end + 4);
    // Stays 0 without a Content-Length header, and the request is then taken to have no body.
    std::size_t body_bytes = 0;
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
      body_bytes = std::stoul(length->second);
    }
    while (received.size() < body_bytes) {
      char buffer[16384];
      long count = receive(buffer, sizeof buffer);
      if (count <= 0) {
        open = false;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    if (!open) break;
    request.body = received.substr(0, body_bytes);
    received.erase(0, body_bytes);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its answer can count on finding
      // the request in requests().
      requests_.push_back(request);
    }
    ScriptedResponse response = find_route(request).value_or(status_response(404, "Not Found"));
    if (response.hang_before_head) {
      wait_for_client_to_leave(fd, tls);
      break;
    }
    // Scripted heads end after their last header line; the line break added here makes the blank
    // line that closes the head.
    if (!send(response.head + "\r\n")) break;

    const std::string& body = *response.body;
    std::size_t sent = 0;  // body bytes, framing not counted
    bool dropped = false;
    // Runs once for an ordinary body and repeats it for an endless one. An empty body ends the
    // loop even then, since it would send nothing on each round.
    do {
      for (std::size_t offset = 0; offset < body.size() && open && !dropped;) {
        // A piece size of 0 is raised to 1, as the offset would otherwise never move.
        std::size_t piece = std::min(std::max<std::size_t>(response.piece_bytes, 1), body.size() - offset);
        // Cuts the piece so that sending stops exactly at the limit: a body of 10 bytes in pieces
        // of 4 with a limit of 6 goes out as 4 and 2. The limit counts from the first round, so it
        // also works for an endless body.
        if (response.drop_after_bytes) piece = std::min(piece, *response.drop_after_bytes - sent);
        if (response.stall_after_bytes) piece = std::min(piece, *response.stall_after_bytes - sent);
        std::string_view bytes(body.data() + offset, piece);
        // A chunk is its size in hexadecimal, a line break, the bytes and another line break: 26
        // bytes are announced as "1a".
        bool written =
            response.chunked ? send(fmt::format("{:x}\r\n", piece)) && send(bytes) && send("\r\n") : send(bytes);
        if (!written) open = false;
        offset += piece;
        sent += piece;
        if (response.drop_after_bytes && sent >= *response.drop_after_bytes) dropped = true;
        if (response.stall_after_bytes && sent >= *response.stall_after_bytes && open) {
          // Keeps the connection open but silent. By the time this returns the client has left or
          // the server is stopping, so the rest is dropped.
          wait_for_client_to_leave(fd, tls);
          dropped = true;
        }
        if (open && !dropped && response.pause.count() > 0) std::this_thread::sleep_for(response.pause);
      }
      std::lock_guard lock(mutex_);
      // Looked at after each round, so an endless body also ends when the server stops.
      if (stopping_) open = false;
    } while (response.endless && open && !dropped && !body.empty());
    // Leaving here skips the closing chunk below, which lets the client see that a chunked body
    // was cut short.
    if (dropped || !open) break;
    if (response.chunked && !send("0\r\n\r\n")) break;
  }

  // A dropped connection ends without TLS's closing message, as a cut cable would.
  SSL_free(tls);
  std::lock_guard lock(mutex_);
  ::close(connection.fd);
  connection.fd = -1;
  // Counted after the socket is closed, so ended_connections() never includes one that is still
  // open.
  ++ended_;
}

}  // namespace murmlet::testing
