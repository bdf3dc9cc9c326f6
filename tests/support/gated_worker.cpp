/*
 * Holds a worker program back until a test lets it go, and plays the foreign client that connects
 * in the meantime. The generated script publishes its last argument in the endpoint file, polls
 * for the gate file and then turns into the real program; endpoint() waits for the first file and
 * open() creates the second. A connection made by connect_stranger can then be given to
 * closed_by_owner, which relies on the short receive timeout set while connecting.
 */
#include "support/gated_worker.h"

#include <cerrno>
#include <chrono>
#include <fstream>

#include "platform/loopback_tcp.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A path inside single quotes for the shell.
std::string quoted(const fs::path& path) {
  std::string text = "'";
  for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

std::optional<std::string> GatedWorker::endpoint() const {
  if (!eventually([&] { return fs::exists(endpoint_file); }, 1min)) return std::nullopt;
  std::ifstream file(endpoint_file);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  return line;
}

void GatedWorker::open() const { write_file(gate, "open"); }

// The script's empty for loop walks the arguments and leaves the last one in `last`. Its exec
// keeps the process id, so the worker is still the direct child of whoever started the script.
GatedWorker write_gated_worker(const fs::path& folder, const fs::path& program) {
  GatedWorker worker{.script = folder / "gated-worker", .endpoint_file = folder / "endpoint", .gate = folder / "gate"};
  const std::string endpoint = quoted(worker.endpoint_file);
  // The endpoint file appears whole (written beside it, then renamed), so a reader never sees
  // half a line.
  write_file(worker.script,
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "printf '%s\\n' \"$last\" > " +
                 endpoint +
                 ".part\n"
                 "mv " +
                 endpoint + ".part " + endpoint +
                 "\n"
                 "while [ ! -e " +
                 quoted(worker.gate) +
                 " ]; do sleep 0.01; done\n"
                 "exec " +
                 quoted(program) + " \"$@\"\n");
  fs::permissions(worker.script, fs::perms::owner_all);
  return worker;
}

std::vector<std::string> hostile_first_sends() {
  return {std::string(20, 'a'), std::string(20, 'b'), std::string(32, '0'),
          std::string(32, 'f'), std::string(32, 'z'), std::string()};
}

platform::UniqueFd connect_stranger(std::string_view endpoint, std::string_view bytes) {
  auto parsed = platform::parse_tcp_endpoint(endpoint);
  if (!parsed) return {};
  auto connection = platform::connect_tcp(parsed->address, parsed->port);
  // Without the 50 ms limit on receiving, closed_by_owner would block for as long as the other end
  // stays silent.
  if (!connection || !platform::set_socket_timeouts(*connection, 50ms, 10s)) return {};
  while (!bytes.empty()) {
    auto sent = platform::send_some(*connection, bytes);
    if (!sent || *sent == 0) return {};
    // One send may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(*sent);
  }
  return std::move(*connection);
}

bool closed_by_owner(const platform::UniqueFd& connection) {
  char byte = 0;
  auto got = platform::receive_once(connection, &byte, 1);
  if (got) return *got == 0;
  // A receive that timed out or was interrupted says nothing about the other end, so the
  // connection counts as open; other errors, such as a reset, count as closed.
  return got.error().code != EAGAIN && got.error().code != EWOULDBLOCK && got.error().code != EINTR;
}

}  // namespace murmlet::testing
