#pragma once
// A worker program behind a gate, for tests that must reach the owner's listener before the
// worker does: a script started in the worker's place notes the endpoint it was given, waits for
// the gate to open, then becomes the worker with the same arguments and environment. With it,
// the connections a hostile local process would make first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace murmlet::testing {

struct GatedWorker {
  std::filesystem::path script;         // the program to start in the worker's place
  std::filesystem::path endpoint_file;  // the last argument the script was given
  std::filesystem::path gate;           // the worker goes on once this file exists

  // The endpoint the started script was given, waiting up to a minute for it to start; nothing
  // when it did not.
  std::optional<std::string> endpoint() const;
  void open() const;
};

// Writes the script into `folder`; it runs `program` once the gate is open.
GatedWorker write_gated_worker(const std::filesystem::path& folder, const std::filesystem::path& program);

// What a hostile local process that reaches a worker's listener first sends on each of its
// connections: two stop short after 20 bytes, three send 32 bytes that are not the token, one
// sends nothing.
std::vector<std::string> hostile_first_sends();

// A connection to `endpoint` ("127.0.0.1:PORT") that has sent `bytes`; closed when it could not
// be made.
platform::UniqueFd connect_stranger(std::string_view endpoint, std::string_view bytes);

// Whether the other end has closed the connection: a read finds the end of the stream (or a
// reset) within 50 ms.
bool closed_by_owner(const platform::UniqueFd& connection);

}  // namespace murmlet::testing
