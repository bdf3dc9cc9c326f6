#include "commands/cli_server.h"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error_code.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <list>
#include <thread>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "json/json_decode.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/unix_socket.h"

namespace murmlet {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

constexpr std::string_view kEncodeFailureReply = R"({"ok":false,"error":"Cannot encode the reply."})";

fs::path cli_socket_path() {
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path();
  return base / "Library" / "Application Support" / "Murmlet" / "cli.sock";
}

namespace {

std::string not_valid_json(std::string_view reason, std::size_t line, std::size_t column) {
  return fmt::format("The request is not valid JSON: {} at line {} column {}", reason, line, column);
}

json::Decoded<CliRequest> decode_request_object(const json::Value& value) {
  CliRequest request;
  json::ObjectReader reader(value);
  reader.required("version", request.version);
  reader.required("command", request.command);
  reader.optional("detach", request.detach);
  if (auto error = reader.finish()) return std::unexpected(*error);
  if (auto args = value.find("args"); args != value.end()) request.args = *args;
  return request;
}

json::Decoded<CliRequest> decode_request_array(const json::Value& value) {
  if (value.size() < 2 || value.size() > 4) {
    return std::unexpected(json::DecodeError{json::Pointer(), fmt::format("invalid length {}, expected 2 to 4 "
                                                                          "elements of struct CliRequest",
                                                                          value.size())});
  }
  CliRequest request;
  auto version = json::decode_integer<std::uint32_t>(value[0]);
  if (!version) return std::unexpected(json::DecodeError{json::Pointer("/0"), version.error().reason});
  auto command = json::decode_string(value[1]);
  if (!command) return std::unexpected(json::DecodeError{json::Pointer("/1"), command.error().reason});
  request.version = *version;
  request.command = std::move(*command);
  if (value.size() > 2) request.args = value[2];
  if (value.size() > 3 && !value[3].is_null()) {
    auto detach = json::decode_bool(value[3]);
    if (!detach) return std::unexpected(json::DecodeError{json::Pointer("/3"), detach.error().reason});
    request.detach = *detach;
  }
  return request;
}

}  // namespace

Result<CliRequest> parse_cli_request(std::string_view line) {
  auto value = json::parse_document(line, json::DuplicateKeys::Refuse);
  if (!value) return fail(not_valid_json(value.error().reason, value.error().line, value.error().column));
  json::Decoded<CliRequest> request = value->is_array() ? decode_request_array(*value) : decode_request_object(*value);
  if (!request) {
    json::ParseFailure place = json::locate_nearest_value(line, request.error().at);
    return fail(not_valid_json(json::describe(request.error()), place.line, place.column));
  }
  return std::move(*request);
}

std::string encode_cli_response(const Result<CliResult>& outcome) {
  if (outcome) {
    if (const auto* written = std::get_if<WrittenResult>(&*outcome)) {
      if (!written->compact) return std::string(kEncodeFailureReply);
      // What the record below gives for the same value: "ok" first, then "result".
      constexpr std::string_view kHead = R"({"ok":true,"result":)";
      std::string reply;
      reply.reserve(kHead.size() + written->compact->size() + 1);
      reply.append(kHead).append(*written->compact).push_back('}');
      return reply;
    }
  }
  json::Record reply;
  reply["ok"] = outcome.has_value();
  if (outcome) {
    reply["result"] = std::get<json::Value>(*outcome);
  } else {
    reply["error"] = outcome.error().message;
  }
  auto text = json::write_compact(reply);
  return text ? std::move(*text) : std::string(kEncodeFailureReply);
}

std::string answer_cli_line(const CliRequestHandlers& handlers, std::string_view line) {
  if (!is_valid_utf8(line))
    return encode_cli_response(fail("Cannot read the request: stream did not contain valid UTF-8"));
  auto request = parse_cli_request(line);
  if (!request) return encode_cli_response(std::unexpected(request.error()));
  if (request->version != kCliProtocolVersion) {
    return encode_cli_response(fail(fmt::format(
        "This Murmlet speaks CLI protocol {}, but the CLI sent {}. Use the murmlet-cli installed with the app.",
        kCliProtocolVersion, request->version)));
  }
  if (request->detach) {
    if (!handlers.is_allowed(request->command)) {
      return encode_cli_response(
          fail(fmt::format("Unknown command `{}`. Run `murmlet-cli commands` for the list.", request->command)));
    }
    auto started = handlers.start_detached(std::move(request->command), std::move(request->args));
    if (!started) return encode_cli_response(std::unexpected(std::move(started.error())));
    return encode_cli_response(json::Value{{"started", true}});
  }
  return encode_cli_response(handlers.dispatch(request->command, request->args));
}

// A connection still reading its request line, with the way to end that read as timed out.
struct ReadingConnection {
  std::function<void()> end_read;
  bool ended = false;
};

// The accept loop, the connections and their handlers live in `io` and reach the server through a
// plain pointer: a shared one held there would keep the server, and with it the io_context and
// those very handlers, alive for ever once the loop has stopped. The owner holds the server; the
// loop is stopped and joined before the owner lets it go.
struct CliServer {
  // Oldest first; touched only on the server thread. Declared before the context, so that it is
  // still there while the context destroys what it holds.
  std::list<ReadingConnection> reading;
  asio::io_context io;
  stream_protocol::acceptor acceptor{io};
  CliServerHooks hooks;
  CliServerLimits limits;
  std::atomic<std::size_t> active_connections = 0;     // open, in any state
  std::atomic<std::size_t> answering_connections = 0;  // whole line read, not yet closed
  asio::steady_timer slot_freed{io};
  std::atomic<bool> trim_pending = false;
  std::thread thread;
  std::atomic<bool> stopped = false;
  // For work handed to the blocking pool, which must keep the io_context alive until it has
  // posted its result, even past a stop.
  std::weak_ptr<CliServer> self;
};

namespace {

// Whether the connecting process runs as our own user; one that cannot be told is not.
bool peer_is_same_user(stream_protocol::socket& socket) {
  return platform::peer_is_current_user(socket.native_handle()).value_or(false);
}

// Answers the request line on the blocking pool and completes on the server thread with the
// reply. The initiation is a plain function (not a coroutine), so nothing lives in a coroutine
// frame while another thread uses it.
template <class Token>
auto async_answer_line(CliServer* server, std::string line, Token&& token) {
  return asio::async_initiate<Token, void(std::string)>(
      [](auto handler, std::shared_ptr<CliServer> server, std::string line) {
        auto work = asio::make_work_guard(server->io);
        server->hooks.run_blocking([server, line = std::move(line), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
          std::string reply = answer_cli_line(server->hooks.handlers, line);
          std::string().swap(line);  // an 8 MiB line goes now, not whenever the task is dropped
          asio::post(server->io,
                     [handler = std::move(handler), reply = std::move(reply)]() mutable { handler(std::move(reply)); });
        });
      },
      token, server->self.lock(), std::move(line));
}

// Reads up to the first newline, or to the end of stream, or to the cap.
asio::awaitable<std::string> read_request_line(stream_protocol::socket& socket) {
  std::string line;
  char buffer[8192];
  while (line.size() < kCliRequestCapBytes) {
    std::size_t want = std::min(sizeof buffer, kCliRequestCapBytes - line.size());
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(buffer, want), asio::experimental::as_tuple(asio::use_awaitable));
    std::string_view piece(buffer, got);
    if (auto newline = piece.find('\n'); newline != std::string_view::npos) {
      line.append(piece.substr(0, newline + 1));
      break;
    }
    line.append(piece);
    if (error) break;  // end of stream (or a reset): serve what arrived
  }
  co_return line;
}

// Hands the heap's free pages back to the system on the blocking pool, once at a time: glibc
// keeps what large requests freed, and a burst of them would otherwise leave the process at its
// peak size.
void return_memory_after_large_message(CliServer* server) {
  if (server->trim_pending.exchange(true)) return;
  server->hooks.run_blocking([weak = server->self] {
    if (auto server = weak.lock()) server->trim_pending = false;
    platform::return_free_heap_memory();
  });
}

// When as many connections as the limit allows are reading, ends the read of the one that has
// waited longest for its line.
void make_room_for_a_reader(CliServer& server) {
  std::size_t still_reading = 0;
  for (const ReadingConnection& connection : server.reading) still_reading += connection.ended ? 0 : 1;
  if (still_reading < server.limits.max_reading_connections) return;
  for (ReadingConnection& connection : server.reading) {
    if (connection.ended) continue;
    connection.ended = true;
    connection.end_read();
    return;
  }
}

asio::awaitable<void> serve_connection(CliServer* server, stream_protocol::socket socket) {
  std::string reply;
  std::size_t line_bytes = 0;
  bool answering = false;
  if (!peer_is_same_user(socket)) {
    reply = encode_cli_response(fail("Murmlet accepts requests only from the user who runs it."));
  } else {
    asio::steady_timer deadline(server->io, std::chrono::milliseconds(server->limits.request_timeout_ms));
    bool timed_out = false;
    auto end_read = [&] {
      timed_out = true;
      asio::error_code ignored;
      socket.shutdown(stream_protocol::socket::shutdown_receive, ignored);
      socket.cancel(ignored);
    };
    bool read_done = false;
    auto entry = server->reading.insert(server->reading.end(), ReadingConnection{end_read});
    deadline.async_wait([&, entry](const asio::error_code& error) {
      // Until the read is done, the entry is still in the list.
      if (error || read_done || timed_out) return;
      entry->ended = true;
      end_read();
    });
    std::string line = co_await read_request_line(socket);
    read_done = true;
    deadline.cancel();
    server->reading.erase(entry);
    line_bytes = line.size();
    if (timed_out) {
      reply = encode_cli_response(fail("The request did not arrive in time."));
    } else {
      ++server->answering_connections;
      answering = true;
      reply = co_await async_answer_line(server, std::move(line), asio::use_awaitable);
    }
  }
  reply += '\n';
  co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
  asio::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (answering) {
    --server->answering_connections;
    server->slot_freed.cancel();
  }
  if (line_bytes >= kCliLargeMessageBytes || reply.size() >= kCliLargeMessageBytes) {
    std::string().swap(reply);
    return_memory_after_large_message(server);
  }
}

asio::awaitable<void> accept_connections(CliServer* server) {
  for (;;) {
    // Only connections with a whole request count here: silent ones give way to new ones.
    while (server->answering_connections >= server->limits.max_connections) {
      server->slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await server->slot_freed.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (server->stopped) co_return;
    }
    auto [error, socket] = co_await server->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      if (!server->stopped && server->hooks.on_stopped) server->hooks.on_stopped(error.message());
      co_return;
    }
    make_room_for_a_reader(*server);
    ++server->active_connections;
    asio::co_spawn(server->io, serve_connection(server, std::move(socket)), [server](std::exception_ptr) {
      --server->active_connections;
      server->slot_freed.cancel();
    });
  }
}

// Listens on the socket at `path`, replacing a socket left by an earlier run. Anything else at
// the path is left alone, and the listener then cannot bind.
Result<void> listen_on_control_socket(stream_protocol::acceptor& acceptor, const fs::path& path) {
  if (auto existing = platform::file_status(path, platform::FollowLinks::No);
      existing && existing->kind == platform::FileKind::Socket) {
    if (auto removed = platform::remove_file(path); !removed) {
      return fail("Cannot remove the old control socket: " + platform::error_text(removed.error()));
    }
  }
  if (path.has_parent_path()) {
    if (auto created = platform::create_folders(path.parent_path(), 0700); !created) {
      return fail("Cannot create the control socket folder: " + platform::error_text(created.error()));
    }
  }
  auto listener = platform::listen_on_socket_path(path, 0600, platform::SocketBlocking::NonBlocking);
  if (!listener) return fail("Cannot listen on the control socket: " + platform::error_text(listener.error()));
  asio::error_code error;
  acceptor.assign(stream_protocol(), listener->fd, error);
  if (error) return fail("Cannot listen on the control socket: " + error.message());
  listener->fd = -1;  // the acceptor owns it now
  return ok();
}

// The server's event loop, or why the system would not give one.
Result<std::shared_ptr<CliServer>> make_cli_server() {
  // Asio reports a failure to create its reactor (out of descriptors) only by throwing.
  try {
    return std::make_shared<CliServer>();
  } catch (const std::system_error& error) {
    return fail(std::string("Cannot listen on the control socket: ") + error.code().message());
  }
}

}  // namespace

Result<std::shared_ptr<CliServer>> start_cli_server(const fs::path& socket_path, CliServerHooks hooks,
                                                    CliServerLimits limits) {
  auto stopped = [&hooks](const Error& error) {
    if (hooks.on_stopped) hooks.on_stopped(error.message);
    return std::unexpected(error);
  };
  auto made = make_cli_server();
  if (!made) return stopped(made.error());
  std::shared_ptr<CliServer> server = std::move(*made);
  server->self = server;
  if (auto listening = listen_on_control_socket(server->acceptor, socket_path); !listening) {
    return stopped(listening.error());
  }
  // The thread holds the server only through the io_context it runs; the owner joins it. Until
  // the accept loop is in the context, the guard keeps the thread from finding nothing to do.
  auto keep_running = asio::make_work_guard(server->io);
  auto thread = spawn_named_thread("cli-server", [raw = server.get()] { raw->io.run(); });
  if (!thread) return stopped(Error{"Cannot serve the control socket: " + thread.error().message});
  server->thread = std::move(*thread);
  server->hooks = std::move(hooks);
  server->limits = limits;
  asio::co_spawn(server->io, accept_connections(server.get()), asio::detached);
  return server;
}

void stop_cli_server(CliServer& server) {
  if (server.stopped.exchange(true)) return;
  asio::post(server.io, [&server] {
    asio::error_code ignored;
    server.acceptor.close(ignored);
    server.slot_freed.cancel();
  });
  // Replies already under way (the answer to a quit request among them) get a moment to go out.
  for (int waited_ms = 0; server.active_connections.load() > 0 && waited_ms < 2000; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.io.stop();
  if (server.thread.joinable() && server.thread.get_id() != std::this_thread::get_id()) server.thread.join();
}

}  // namespace murmlet
