#pragma once
// A stand-in for the application's control socket: it listens on a Unix socket, reads one
// request line per connection, records it, and answers from a table keyed by command name.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "json/json.h"

namespace murmlet::testing {

// Reply lines as the application writes them.
inline std::string ok_reply(const json::Value& result) { return "{\"ok\":true,\"result\":" + result.dump() + "}\n"; }
inline std::string error_reply(const std::string& message) {
  return "{\"ok\":false,\"error\":" + json::Value(message).dump() + "}\n";
}

class FakeCliServer {
 public:
  // `replies` maps a command name to the bytes written back (sent as they are, newline and
  // all). Other commands get the application's unknown-command error. After `connection_limit`
  // connections the server goes away: the socket file is removed before the last reply is sent.
  FakeCliServer(const std::filesystem::path& socket_path, std::map<std::string, std::string> replies,
                std::size_t connection_limit = SIZE_MAX)
      : replies_(std::move(replies)), socket_path_(socket_path), connection_limit_(connection_limit) {
    std::filesystem::create_directories(socket_path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& bytes = socket_path.native();
    if (listener_ < 0 || bytes.size() >= sizeof address.sun_path) throw std::runtime_error("fake server: socket");
    std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
    }
    thread_ = spawn_named_thread("fake-cli-server", [this] { serve(); }).value();
  }

  ~FakeCliServer() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  FakeCliServer(const FakeCliServer&) = delete;
  FakeCliServer& operator=(const FakeCliServer&) = delete;

  // The request lines received, newline included, one per connection.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

  // The command names of the requests received.
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const std::string& line : requests()) {
      auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
      names.push_back(parsed && parsed->contains("command") ? (*parsed)["command"].get<std::string>() : "?");
    }
    return names;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      bool last = ++connections_ >= connection_limit_;
      answer(connection, last);
      ::close(connection);
      if (last) return;
    }
  }

  void answer(int connection, bool last) {
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    std::string command;
    if (auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
        parsed && parsed->is_object() && (*parsed)["command"].is_string()) {
      command = (*parsed)["command"].get<std::string>();
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(line);
    }
    auto found = replies_.find(command);
    std::string reply =
        found != replies_.end()
            ? found->second
            : error_reply("Unknown command `" + command + "`. Run `murmlet-cli commands` for the list.");
    if (last) std::filesystem::remove(socket_path_);
    std::string_view rest = reply;
    while (!rest.empty()) {
      ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;  // the client stopped reading; as the application, ignore it
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  std::map<std::string, std::string> replies_;
  std::filesystem::path socket_path_;
  std::size_t connection_limit_;
  std::size_t connections_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace murmlet::testing
