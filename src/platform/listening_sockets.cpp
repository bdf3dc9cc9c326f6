/*
 * Answers whether one process listens on a loopback port by joining two views that /proc gives of
 * it. The socket table yields the inodes of matching listeners, and the links in the descriptor
 * folder show whether the process holds one of them. The table is read first, and when it has no
 * match the descriptor folder is not opened. The two reads happen one after the other, so the
 * answer describes a moment and can be outdated by the time the caller uses it.
 */
#include "platform/listening_sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace murmlet::platform {
namespace {

// The table prints the state in hexadecimal: TCP_LISTEN is 10.
constexpr std::string_view kListenState = "0A";
// 127.0.0.1 as the kernel prints it: the address in host byte order on little-endian machines.
constexpr std::string_view kLoopbackAddress = "0100007F";

// The inodes of the sockets listening on 127.0.0.1:port in a /proc/<pid>/net/tcp table.
SystemResult<std::set<std::uint64_t>> listening_inodes(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  // Any failure to open is reported as ENOENT, whatever its cause.
  if (!table) return std::unexpected(SystemError{ENOENT});
  std::set<std::uint64_t> inodes;
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (state != kListenState || colon == std::string::npos || local.substr(0, colon) != kLoopbackAddress) continue;
    unsigned listening_port = 0;
    const std::string_view port_text = std::string_view(local).substr(colon + 1);
    // The port is hexadecimal: "1F90" reads as 8080.
    auto [port_end, port_error] = std::from_chars(port_text.begin(), port_text.end(), listening_port, 16);
    if (port_error != std::errc() || port_end != port_text.end() || listening_port != port) continue;
    std::uint64_t number = 0;
    auto [inode_end, inode_error] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (inode_error == std::errc() && inode_end == inode.data() + inode.size() && number != 0) inodes.insert(number);
  }
  return inodes;
}

}  // namespace

SystemResult<bool> process_listens_on_loopback_port(pid_t pid, std::uint16_t port) {
  auto inodes = listening_inodes(pid, port);
  if (!inodes) return std::unexpected(inodes.error());
  if (inodes->empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = ::opendir(folder.c_str());
  if (descriptors == nullptr) return std::unexpected(SystemError{errno});
  bool held = false;
  while (dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink writes no terminating zero, so the text is bounded by the returned length. A
    // descriptor closed since it was listed fails here and is skipped.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(length));
    // A socket descriptor reads "socket:[<inode>]".
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    // The prefix takes 8 characters and the bracket one: "socket:[12345]" has 14, which leaves the
    // 5 digits from position 8.
    const std::string_view digits = text.substr(8, text.size() - 9);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.begin(), digits.end(), number);
    if (error == std::errc() && end == digits.end() && inodes->contains(number)) {
      held = true;
      break;
    }
  }
  ::closedir(descriptors);
  return held;
}

}  // namespace murmlet::platform
